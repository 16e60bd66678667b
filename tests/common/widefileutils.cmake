qw_add_gtest(NAME common_widefileutils_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/widefileutils_test.cpp
  LIBS common platform)
