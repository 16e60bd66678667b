qw_add_gtest(NAME shell_addurl_about_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/addurl_about_test.cpp
  LIBS shell Qt6::Test
  LABELS shell)
add_dependencies(shell_addurl_about_test skin appdata)
