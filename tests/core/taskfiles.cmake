qw_add_gtest(NAME core_taskfiles_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/taskfiles_test.cpp ${CMAKE_CURRENT_LIST_DIR}/TaskListFixtures.h
  LIBS core
  LABELS core)
