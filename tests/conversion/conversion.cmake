qw_add_gtest(NAME conversion_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
  LIBS conversion
  LABELS conversion)
qw_add_gtest(NAME conversion_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rules_test.cpp
  LIBS conversion
  LABELS conversion)
