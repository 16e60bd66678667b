qw_add_gtest(NAME core_productdata_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/productdata_test.cpp
  LIBS core)
