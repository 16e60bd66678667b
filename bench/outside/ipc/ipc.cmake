qw_add_bench(NAME ipc_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_bench.cpp
  LIBS IPC)
