qw_add_gtest(NAME rtmp_units_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/amf0_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chunk_flv_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sniffer_table_test.cpp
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

# A short fuzzing run over the de-chunker, the AMF0 decoder and the sniffer,
# when clang with libFuzzer is at hand.
find_program(QW_CLANGXX NAMES clang++ clang++-16 clang++-15 clang++-14)
if(QW_CLANGXX)
  set(_probe ${CMAKE_BINARY_DIR}/rtmp_fuzz_probe.cpp)
  file(WRITE ${_probe} "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(COMMAND ${QW_CLANGXX} -fsanitize=fuzzer,address,undefined ${_probe} -o ${CMAKE_BINARY_DIR}/rtmp_fuzz_probe
                  RESULT_VARIABLE _fuzz_ok OUTPUT_QUIET ERROR_QUIET)
  if(_fuzz_ok EQUAL 0)
    set(_fuzz_sources
      ${CMAKE_CURRENT_LIST_DIR}/fuzz_dechunk_amf0.cpp
      ${PROJECT_SOURCE_DIR}/rtmp/Chunk.cpp ${PROJECT_SOURCE_DIR}/rtmp/Amf0.cpp ${PROJECT_SOURCE_DIR}/rtmp/Base.cpp
      ${PROJECT_SOURCE_DIR}/rtmp/Text.cpp ${PROJECT_SOURCE_DIR}/rtmp/Sniffer.cpp
      ${PROJECT_SOURCE_DIR}/platform/Fd.cpp ${PROJECT_SOURCE_DIR}/platform/Socket.cpp
      ${PROJECT_SOURCE_DIR}/platform/WorkerThread.cpp)
    set(_fuzz_bin ${CMAKE_BINARY_DIR}/tests/fuzz-dechunk-amf0)
    add_custom_command(OUTPUT ${_fuzz_bin}
      COMMAND ${QW_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${PROJECT_SOURCE_DIR} ${_fuzz_sources} -o ${_fuzz_bin}
      DEPENDS ${_fuzz_sources}
      COMMENT "Building the RTMP fuzz target with clang")
    add_custom_target(rtmp_fuzz_dechunk_amf0 ALL DEPENDS ${_fuzz_bin})
    add_test(NAME RtmpFuzz.DechunkerAmf0Sniffer
             COMMAND ${_fuzz_bin} -max_total_time=15 -rss_limit_mb=1024 -timeout=10 -max_len=65536)
    set_tests_properties(RtmpFuzz.DechunkerAmf0Sniffer PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endif()

# The byte-level and scripted-server tests once more, built with AddressSanitizer
# and UBSan over the library's own sources.
get_target_property(_tp_sources TidepullCore SOURCES)
list(TRANSFORM _tp_sources PREPEND ${PROJECT_SOURCE_DIR}/rtmp/)
add_executable(rtmp_sanitized_test
  ${CMAKE_CURRENT_LIST_DIR}/amf0_test.cpp ${CMAKE_CURRENT_LIST_DIR}/chunk_flv_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp ${CMAKE_CURRENT_LIST_DIR}/sniffer_table_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp ${_tp_sources})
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
