qw_add_gtest(NAME core_taskmanager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/taskmanager_test.cpp
  LIBS core
  LABELS core)
