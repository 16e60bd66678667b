qw_add_gtest(NAME shell_converterlist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/converterlist_test.cpp
  LIBS shell Qt6::Test
  LABELS shell)
qw_add_gtest(NAME shell_converter_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/converter_e2e_test.cpp
  LIBS shell
  LABELS converter
  TIMEOUT 180)
add_dependencies(shell_converter_e2e_test Tessaly appdata)
qw_add_gtest(NAME shell_setconverter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/setconverter_test.cpp
  LIBS shell Qt6::Test
  LABELS shell)
add_dependencies(shell_setconverter_test appdata skin)
