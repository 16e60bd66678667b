qw_add_gtest(NAME core_folders_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/folders_test.cpp
  LIBS core)
