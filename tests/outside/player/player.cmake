qw_add_gtest(NAME player_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/player_test.cpp
  LIBS player
  LABELS player)
qw_add_gtest(NAME vedevaru_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vedevaru_test.cpp
  LIBS playerprogram core
  LABELS player)
add_dependencies(vedevaru_test VEDevaru)
