qw_add_gtest(NAME shell_converterlist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/converterlist_test.cpp
  LIBS shell Qt6::Test
  LABELS shell)
