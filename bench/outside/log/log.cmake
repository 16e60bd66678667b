qw_add_bench(NAME pzlog_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_bench.cpp
  LIBS PZ_Log)
