qw_add_gtest(NAME pzlanguage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/language_test.cpp
  LIBS PZ_Language)
