qw_add_gtest(NAME sniffer_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp ${CMAKE_CURRENT_LIST_DIR}/recognise_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/httpcheck_test.cpp ${CMAKE_CURRENT_LIST_DIR}/NetHarness.cpp
  LIBS RavelockCore
  LABELS unit
  TIMEOUT 120)

qw_add_gtest(NAME sniffer_replay_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_test.cpp ${CMAKE_CURRENT_LIST_DIR}/NetHarness.cpp
  LIBS RavelockCore PkgConfig::PCAP
  LABELS replay
  TIMEOUT 120)

qw_add_gtest(NAME ravelock_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ravelock_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/NetHarness.cpp
  LIBS platform common
  LABELS e2e-loopback
  TIMEOUT 120)
add_dependencies(ravelock_e2e_test Ravelock Coldharp)
