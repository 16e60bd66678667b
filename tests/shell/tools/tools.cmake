# Tools for a developer, built with the tests but not run by them.
# screenshots <folder>: the main window, its dialogs and the settings dialog as PNG files.
add_executable(screenshots ${CMAKE_CURRENT_LIST_DIR}/screenshots.cpp)
target_link_libraries(screenshots PRIVATE shell)
target_include_directories(screenshots PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(screenshots PRIVATE QW_BIN_DIR="${QW_BIN_DIR}")
set_target_properties(screenshots PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
add_dependencies(screenshots skin appdata)
