qw_add_gtest(NAME core_syssettingrules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/syssettingrules_test.cpp
  LIBS core)
