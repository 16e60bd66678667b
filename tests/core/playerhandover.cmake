# Stands in for the player program: records its arguments.
add_executable(core_player_stub ${CMAKE_CURRENT_LIST_DIR}/player_stub.cpp)
set_target_properties(core_player_stub PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qw_add_gtest(NAME core_playerhandover_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/playerhandover_test.cpp
  LIBS core)
add_dependencies(core_playerhandover_test core_player_stub)
