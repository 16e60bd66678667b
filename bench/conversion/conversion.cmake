# A plain program: it loads the profile store and runs whole converter
# processes, and prints its figures and ratios.
add_executable(conversion_bench ${CMAKE_CURRENT_LIST_DIR}/conversion_bench.cpp)
target_link_libraries(conversion_bench PRIVATE conversion)
target_include_directories(conversion_bench PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(conversion_bench PRIVATE QW_BIN_DIR="${QW_BIN_DIR}" QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  FAKE_CONVERTER="${CMAKE_BINARY_DIR}/tests/fake_converter")
set_target_properties(conversion_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(conversion_bench Tessaly)
if(TARGET fake_converter)
  add_dependencies(conversion_bench fake_converter)
endif()
