qw_add_gtest(NAME core_downloadermanager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/downloadermanager_test.cpp
  LIBS core
  LABELS core)
