# A plain program: it runs whole processes (the converter and ffmpeg) and
# prints their figures and ratios. Profiles come from Format.dat.
add_executable(converter_bench ${CMAKE_CURRENT_LIST_DIR}/converter_bench.cpp)
target_link_libraries(converter_bench PRIVATE common IPC platform conversion media)
target_compile_definitions(converter_bench PRIVATE QW_BIN_DIR="${QW_BIN_DIR}")
set_target_properties(converter_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
add_dependencies(converter_bench Tessaly appdata)
