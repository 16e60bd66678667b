qw_add_gtest(NAME shell_mainform_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainform_test.cpp
  LIBS shell
  TIMEOUT 120)
