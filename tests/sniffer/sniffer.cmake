qw_add_gtest(NAME sniffer_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp ${CMAKE_CURRENT_LIST_DIR}/recognise_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/httpcheck_test.cpp ${CMAKE_CURRENT_LIST_DIR}/left_behind_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/owner_test.cpp ${CMAKE_CURRENT_LIST_DIR}/NetHarness.cpp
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
  TIMEOUT 300)
add_dependencies(ravelock_e2e_test Ravelock Coldharp)

add_executable(fake_coldharp ${CMAKE_CURRENT_LIST_DIR}/fake_coldharp.cpp)
target_link_libraries(fake_coldharp PRIVATE IPC)
set_target_properties(fake_coldharp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qw_add_gtest(NAME sniffer_mms_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mms_test.cpp ${CMAKE_CURRENT_LIST_DIR}/NetHarness.cpp
  LIBS RavelockCore
  LABELS unit
  TIMEOUT 120)
add_dependencies(sniffer_mms_test fake_coldharp)

qw_add_gtest(NAME sniffer_fixtures_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fixtures_test.cpp ${CMAKE_CURRENT_LIST_DIR}/NetHarness.cpp
  LIBS RavelockCore Tidepull PkgConfig::PCAP
  LABELS replay
  TIMEOUT 60)
