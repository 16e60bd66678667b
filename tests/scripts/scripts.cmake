# A library the loader may be talked into loading; reports the capabilities
# of the program it ran in.
add_library(qw_loader_probe MODULE ${CMAKE_CURRENT_LIST_DIR}/loader_probe.c)
set_target_properties(qw_loader_probe PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

# The installed sniffer: root's, cap_net_raw=ep alone, and nothing a user
# can change reaches what it loads.
qw_add_gtest(NAME sniffer_install_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sniffer_install_test.cpp
  LIBS core
  LABELS scripts
  TIMEOUT 120)
add_dependencies(sniffer_install_test Ravelock qw_loader_probe)
target_compile_definitions(sniffer_install_test PRIVATE
  LOADER_PROBE="$<TARGET_FILE:qw_loader_probe>"
  INSTALL_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/install-sniffer.sh")
