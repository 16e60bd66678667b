qw_add_gtest(NAME shell_mainform_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mainform_test.cpp
  LIBS shell Qt6::Test
  TIMEOUT 120)
qw_add_gtest(NAME shell_smalldialogs_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/smalldialogs_test.cpp
  LIBS shell Qt6::Test
  LABELS shell)
qw_add_gtest(NAME shell_about_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/about_test.cpp
  LIBS shell Qt6::Test
  LABELS shell)
add_dependencies(shell_about_test skin appdata)
