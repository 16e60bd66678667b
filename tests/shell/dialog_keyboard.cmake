qw_add_gtest(NAME shell_dialog_keyboard_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialog_keyboard_test.cpp
  LIBS shell Qt6::Test
  LABELS shell)
