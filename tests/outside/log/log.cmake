qw_add_gtest(NAME pzlog_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
  LIBS PZ_Log)
qw_add_gtest(NAME pzconfig_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS PZ_Log)
