# Capture keeping up against tcpdump (needs root for a network namespace).
qw_add_bench(NAME capture_keepup_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keepup_bench.cpp ${PROJECT_SOURCE_DIR}/tests/sniffer/NetHarness.cpp
  LIBS RavelockCore NetscoopCore Tidepull platform)
