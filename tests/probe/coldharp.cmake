qw_add_gtest(NAME coldharp_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/coldharp_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../sniffer/NetHarness.cpp
  LIBS IPC platform common
  LABELS unit
  TIMEOUT 180)
add_dependencies(coldharp_test Coldharp)
