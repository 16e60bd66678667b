qw_add_gtest(NAME shell_notify_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/notify_test.cpp
  LIBS shell)
