qw_add_gtest(NAME common_fourcc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fourcc_test.cpp
  LIBS common)
