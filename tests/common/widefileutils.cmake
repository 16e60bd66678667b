qw_add_gtest(NAME common_widefileutils_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/widefileutils_test.cpp
  LIBS common platform)
# The child the test starts with known arguments; not a test of its own.
add_executable(widefileutils_paramstr_child ${CMAKE_CURRENT_LIST_DIR}/paramstr_child.cpp)
target_link_libraries(widefileutils_paramstr_child PRIVATE common)
target_include_directories(widefileutils_paramstr_child PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(widefileutils_paramstr_child PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(common_widefileutils_test widefileutils_paramstr_child)
