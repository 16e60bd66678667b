qw_add_gtest(NAME rtmp_units_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/amf0_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/chunk_flv_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/stream_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sniffer_table_test.cpp
  LIBS TidepullCore)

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
