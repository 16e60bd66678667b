# The whole program: its start, and the application object of ProgramBody.
qw_add_gtest(NAME shell_startup_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
  LIBS platform PZ_Log
  TIMEOUT 120)
add_dependencies(shell_startup_test Quarrow)
target_compile_definitions(shell_startup_test PRIVATE RUN_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/run.sh")
qw_add_gtest(NAME shell_programbody_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/programbody_test.cpp
  LIBS shell)
