qw_add_gtest(NAME conversion_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
  LIBS conversion
  LABELS conversion)
qw_add_gtest(NAME conversion_rules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rules_test.cpp
  LIBS conversion
  LABELS conversion)
add_executable(fake_converter ${CMAKE_CURRENT_LIST_DIR}/fake_converter.cpp)
target_link_libraries(fake_converter PRIVATE IPC common)
target_include_directories(fake_converter PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(fake_converter PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
qw_add_gtest(NAME conversion_launcher_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp
  LIBS conversion
  LABELS conversion
  TIMEOUT 300)
target_compile_definitions(conversion_launcher_test PRIVATE FAKE_CONVERTER="$<TARGET_FILE:fake_converter>")
add_dependencies(conversion_launcher_test fake_converter Tessaly appdata)
