qw_add_bench(NAME seek_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/seek_bench.cpp
  LIBS player)
qw_add_bench(NAME keep_time_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keep_time_bench.cpp
  LIBS player)
