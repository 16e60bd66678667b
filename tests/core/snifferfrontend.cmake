# The sniffer front-end against a stand-in sniffer program.
add_executable(fake_sniffer ${CMAKE_CURRENT_LIST_DIR}/fake_sniffer.cpp)
target_link_libraries(fake_sniffer PRIVATE common)
set_target_properties(fake_sniffer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qw_add_gtest(NAME core_snifferfrontend_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snifferfrontend_test.cpp
  LIBS core
  LABELS core)
target_compile_definitions(core_snifferfrontend_test PRIVATE FAKE_SNIFFER_PATH="$<TARGET_FILE:fake_sniffer>")
add_dependencies(core_snifferfrontend_test fake_sniffer)
