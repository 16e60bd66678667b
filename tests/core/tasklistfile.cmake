qw_add_gtest(NAME core_tasklistfile_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasklistfile_test.cpp ${CMAKE_CURRENT_LIST_DIR}/TaskListFixtures.h
  LIBS core
  LABELS core)
