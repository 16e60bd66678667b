qw_add_gtest(NAME tessaly_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tessaly_test.cpp
  LIBS common IPC platform conversion
  LABELS converter
  TIMEOUT 300)
add_dependencies(tessaly_test Tessaly appdata)
qw_add_gtest(NAME converter_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/converter_unit_test.cpp
  LIBS converter
  LABELS converter)
set_tests_properties(${converter_unit_test_TESTS} PROPERTIES ENVIRONMENT QT_QPA_PLATFORM=offscreen)
