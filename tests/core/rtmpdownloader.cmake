qw_add_gtest(NAME core_rtmpdownloader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtmpdownloader_test.cpp
  LIBS core
  LABELS core
  TIMEOUT 120)
