qw_add_gtest(NAME rtmp_units_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/amf0_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chunk_flv_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sniffer_table_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp
  LIBS TidepullCore)
target_compile_definitions(rtmp_units_test PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

qw_add_gtest(NAME rtmp_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp
  LIBS TidepullCore
  TIMEOUT 120)

# Against nginx's RTMP module, published and checked with ffmpeg and flvmeta.
qw_add_gtest(NAME rtmp_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/Peers.cpp
  LIBS Tidepull
  LABELS rtmp_e2e
  TIMEOUT 180)
target_compile_definitions(rtmp_e2e_test PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

qw_add_gtest(NAME rtmp_capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  LIBS TidepullCore)
target_compile_definitions(rtmp_capture_test PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# The de-chunker's fuzz target is built and run with the others (tests/fuzz).

# The byte-level and scripted-server tests once more, built with AddressSanitizer
# and UBSan over the library's own sources.
get_target_property(_tp_sources TidepullCore SOURCES)
list(TRANSFORM _tp_sources PREPEND ${PROJECT_SOURCE_DIR}/rtmp/)
add_executable(rtmp_sanitized_test
  ${CMAKE_CURRENT_LIST_DIR}/amf0_test.cpp ${CMAKE_CURRENT_LIST_DIR}/chunk_flv_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sniffer_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp ${_tp_sources})
target_compile_options(rtmp_sanitized_test PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                       -fno-omit-frame-pointer)
target_link_options(rtmp_sanitized_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(rtmp_sanitized_test PRIVATE platform GTest::gtest GTest::gtest_main Threads::Threads)
target_include_directories(rtmp_sanitized_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(rtmp_sanitized_test PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
set_target_properties(rtmp_sanitized_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
gtest_discover_tests(rtmp_sanitized_test TEST_PREFIX "sanitized."
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS sanitize)
