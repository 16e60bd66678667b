# Stands in for the player program: records its arguments.
add_executable(core_player_stub ${CMAKE_CURRENT_LIST_DIR}/player_stub.cpp)
set_target_properties(core_player_stub PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qw_add_gtest(NAME core_apputils_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/apputils_test.cpp ${CMAKE_CURRENT_LIST_DIR}/textformat_test.cpp
  LIBS core)
set_target_properties(core_apputils_test PROPERTIES AUTOMOC ON)
add_dependencies(core_apputils_test core_player_stub)
