if(TARGET shell AND TARGET benchmark::benchmark)
  qw_add_bench(NAME shell_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_bench.cpp
    LIBS shell platform)
  target_compile_definitions(shell_bench PRIVATE QW_BIN_DIR="${QW_BIN_DIR}")
  if(TARGET Quarrow)
    add_dependencies(shell_bench Quarrow)
  endif()
endif()
