# The detection road: sniffer front-end, prompts, hidden page browser.
add_executable(fake_sniffer ${CMAKE_CURRENT_LIST_DIR}/fake_sniffer.cpp)
target_link_libraries(fake_sniffer PRIVATE common)
set_target_properties(fake_sniffer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qw_add_gtest(NAME core_snifferurl_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snifferurl_test.cpp
  LIBS core
  LABELS core)
target_compile_definitions(core_snifferurl_test PRIVATE FAKE_SNIFFER_PATH="$<TARGET_FILE:fake_sniffer>")
add_dependencies(core_snifferurl_test fake_sniffer)

find_package(Qt6 REQUIRED COMPONENTS Test)
qw_add_gtest(NAME core_prompt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_test.cpp
  LIBS core Qt6::Test
  LABELS core)
add_dependencies(core_prompt_test skin appdata)

add_executable(browser_probe ${CMAKE_CURRENT_LIST_DIR}/browser_probe.cpp)
target_link_libraries(browser_probe PRIVATE core)
set_target_properties(browser_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qw_add_gtest(NAME core_webbrowser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/webbrowser_test.cpp
  LIBS core
  LABELS core
  TIMEOUT 120)
target_compile_definitions(core_webbrowser_test PRIVATE BROWSER_PROBE_PATH="$<TARGET_FILE:browser_probe>")
add_dependencies(core_webbrowser_test browser_probe)

# End to end with the real sniffer, in a network namespace of the test's own
# (skips itself when one cannot be made).
qw_add_gtest(NAME core_detection_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/detection_e2e_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/sniffer/NetHarness.cpp
  LIBS shell core Qt6::Test
  LABELS e2e-loopback
  TIMEOUT 180)
add_dependencies(core_detection_e2e_test skin appdata)
if(TARGET Ravelock)
  add_dependencies(core_detection_e2e_test Ravelock)
endif()

qw_add_gtest(NAME core_detectionlinks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/detectionlinks_test.cpp
  LIBS core
  LABELS core)
target_compile_definitions(core_detectionlinks_test PRIVATE FAKE_SNIFFER_PATH="$<TARGET_FILE:fake_sniffer>")
add_dependencies(core_detectionlinks_test fake_sniffer skin appdata)
