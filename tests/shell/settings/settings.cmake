qw_add_gtest(NAME shell_syssetting_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/syssetting_test.cpp
  LIBS shell Qt6::Test
  TIMEOUT 120)
