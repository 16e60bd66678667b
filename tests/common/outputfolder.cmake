qw_add_gtest(NAME common_outputfolder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/outputfolder_test.cpp
  LIBS common)
