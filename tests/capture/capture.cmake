qw_add_gtest(NAME capture_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp ${CMAKE_CURRENT_LIST_DIR}/../sniffer/NetHarness.cpp
  LIBS NetscoopCore Netscoop platform
  LABELS unit e2e-loopback
  TIMEOUT 120)
