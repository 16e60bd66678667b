qw_add_gtest(NAME sniffer_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp ${CMAKE_CURRENT_LIST_DIR}/recognise_test.cpp
  LIBS RavelockCore
  LABELS unit)

qw_add_gtest(NAME sniffer_replay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/NetHarness.cpp
  LIBS RavelockCore PkgConfig::PCAP
  LABELS replay
  TIMEOUT 120)
