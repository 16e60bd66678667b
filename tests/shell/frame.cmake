qw_add_gtest(NAME shell_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  LIBS shell)
