qw_add_gtest(NAME core_engines_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engines_test.cpp
  LIBS core
  LABELS core)
