qw_add_gtest(NAME core_httpdownloader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpdownloader_test.cpp
  LIBS core
  LABELS core
  TIMEOUT 120)
