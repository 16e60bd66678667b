qw_add_bench(NAME sniffer_decode_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_bench.cpp
  LIBS RavelockCore Tidepull PkgConfig::PCAP)
target_compile_definitions(sniffer_decode_bench PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

qw_add_bench(NAME sniffer_check_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/check_bench.cpp ${PROJECT_SOURCE_DIR}/tests/sniffer/NetHarness.cpp
  LIBS RavelockCore)
target_compile_definitions(sniffer_check_bench PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# Detection latency end to end (needs root for a network namespace).
qw_add_bench(NAME sniffer_latency_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/latency_bench.cpp ${PROJECT_SOURCE_DIR}/tests/sniffer/NetHarness.cpp
  LIBS RavelockCore)
add_dependencies(sniffer_latency_bench Ravelock)
target_compile_definitions(sniffer_latency_bench PRIVATE QW_BIN_DIR="${QW_BIN_DIR}")

# Ravelock's memory against floods (needs root for a network namespace).
qw_add_bench(NAME sniffer_flood_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flood_bench.cpp ${PROJECT_SOURCE_DIR}/tests/sniffer/NetHarness.cpp
  LIBS platform common)
add_dependencies(sniffer_flood_bench Ravelock)
target_compile_definitions(sniffer_flood_bench PRIVATE QW_BIN_DIR="${QW_BIN_DIR}")

# Ravelock's wake-ups while idle, against tcpdump's (needs root for a network
# namespace).
qw_add_bench(NAME sniffer_idle_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/idle_bench.cpp ${PROJECT_SOURCE_DIR}/tests/sniffer/NetHarness.cpp
  LIBS platform common)
add_dependencies(sniffer_idle_bench Ravelock)
target_compile_definitions(sniffer_idle_bench PRIVATE QW_BIN_DIR="${QW_BIN_DIR}")
