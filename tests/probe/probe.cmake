qw_add_gtest(NAME kestrane_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kestrane_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../sniffer/NetHarness.cpp
  LIBS Kestrane platform
  LABELS unit
  TIMEOUT 120)
