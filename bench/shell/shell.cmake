qw_add_bench(NAME shell_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp
  LIBS shell platform)
target_compile_definitions(shell_bench PRIVATE QW_BIN_DIR="${QW_BIN_DIR}")
add_dependencies(shell_bench Quarrow)
# The same program with the libraries only, to tell the loader's share.
add_executable(shell_bench_libraries_only ${CMAKE_CURRENT_LIST_DIR}/empty_main.cpp)
target_link_libraries(shell_bench_libraries_only PRIVATE -Wl,--no-as-needed shell)
set_target_properties(shell_bench_libraries_only PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(shell_bench shell_bench_libraries_only)
target_compile_definitions(shell_bench PRIVATE
  QW_LIBRARIES_ONLY="${CMAKE_BINARY_DIR}/bench/shell_bench_libraries_only")
qw_add_bench(NAME converter_list_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/converter_list_bench.cpp
  LIBS shell)
