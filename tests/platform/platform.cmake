add_executable(platform_helper ${CMAKE_CURRENT_LIST_DIR}/platform_helper.cpp)
target_link_libraries(platform_helper PRIVATE platform)
set_target_properties(platform_helper PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qw_add_gtest(NAME platform_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp ${CMAKE_CURRENT_LIST_DIR}/workerthread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/channels_test.cpp ${CMAKE_CURRENT_LIST_DIR}/regularfile_test.cpp
  LIBS platform)
target_compile_definitions(platform_test PRIVATE PLATFORM_HELPER="$<TARGET_FILE:platform_helper>")
add_dependencies(platform_test platform_helper)

find_package(Qt6 REQUIRED COMPONENTS Core)
qw_add_gtest(NAME platform_uipost_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/uipost_test.cpp
  LIBS Qt6::Core)
