qw_add_gtest(NAME core_languagetexts_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/languagetexts_test.cpp
  LIBS core)
