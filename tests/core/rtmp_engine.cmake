qw_add_gtest(NAME core_rtmp_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtmp_engine_test.cpp
  LIBS core
  LABELS core
  TIMEOUT 120)
