qw_add_gtest(NAME core_tasklist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tasklist_test.cpp
  LIBS core
  LABELS core)
