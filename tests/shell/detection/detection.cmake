# The detection windows: prompts, the hidden page browser, and their links to
# the task manager (with the stand-in sniffer of tests/core).
find_package(Qt6 REQUIRED COMPONENTS Test)
qw_add_gtest(NAME shell_prompt_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/prompt_test.cpp
  LIBS shell Qt6::Test
  LABELS shell)
add_dependencies(shell_prompt_test skin appdata)

add_executable(browser_probe ${CMAKE_CURRENT_LIST_DIR}/browser_probe.cpp)
target_link_libraries(browser_probe PRIVATE shell)
set_target_properties(browser_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qw_add_gtest(NAME shell_pagebrowser_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pagebrowser_test.cpp
  LIBS shell
  LABELS shell
  TIMEOUT 120)
target_compile_definitions(shell_pagebrowser_test PRIVATE BROWSER_PROBE_PATH="$<TARGET_FILE:browser_probe>")
add_dependencies(shell_pagebrowser_test browser_probe)

# End to end with the real sniffer, in a network namespace of the test's own
# (skips itself when one cannot be made).
qw_add_gtest(NAME shell_detection_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/detection_e2e_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/sniffer/NetHarness.cpp
  LIBS shell Qt6::Test
  LABELS e2e-loopback
  TIMEOUT 180)
add_dependencies(shell_detection_e2e_test skin appdata Ravelock)

qw_add_gtest(NAME shell_detectionlinks_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/detectionlinks_test.cpp
  LIBS shell
  LABELS shell)
target_compile_definitions(shell_detectionlinks_test PRIVATE FAKE_SNIFFER_PATH="$<TARGET_FILE:fake_sniffer>")
add_dependencies(shell_detectionlinks_test fake_sniffer skin appdata)

qw_add_gtest(NAME shell_addurl_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/addurl_test.cpp
  LIBS shell Qt6::Test
  LABELS shell)
add_dependencies(shell_addurl_test skin appdata)
