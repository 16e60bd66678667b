qw_add_gtest(NAME player_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/player_test.cpp
  LIBS player
  LABELS player)
