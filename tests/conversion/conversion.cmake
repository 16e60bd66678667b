qw_add_gtest(NAME conversion_store_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_test.cpp
  LIBS conversion
  LABELS conversion)
qw_add_gtest(NAME conversion_job_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/job_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ProfileFixture.h
  LIBS conversion
  LABELS conversion)
qw_add_gtest(NAME conversion_dialogrules_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogrules_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ProfileFixture.h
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

# The launcher tests once more, built with AddressSanitizer and UBSan over the
# conversion library's own sources: a launcher freed by its own report must
# leave nothing behind that still calls it.
find_package(pugixml REQUIRED)
add_executable(conversion_launcher_sanitized_test
  ${CMAKE_CURRENT_LIST_DIR}/launcher_test.cpp ${PROJECT_SOURCE_DIR}/tests/support/gtest_main.cpp
  ${PROJECT_SOURCE_DIR}/conversion/ConverterLauncher.cpp ${PROJECT_SOURCE_DIR}/conversion/ConverterLauncher.h
  ${PROJECT_SOURCE_DIR}/conversion/ConversionJob.cpp ${PROJECT_SOURCE_DIR}/conversion/ConversionDialogRules.cpp
  ${PROJECT_SOURCE_DIR}/conversion/ConverterItem.cpp ${PROJECT_SOURCE_DIR}/conversion/ProfileStore.cpp)
set_target_properties(conversion_launcher_sanitized_test PROPERTIES AUTOMOC ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_options(conversion_launcher_sanitized_test PRIVATE -fsanitize=address,undefined
  -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
target_link_options(conversion_launcher_sanitized_test PRIVATE -fsanitize=address,undefined)
target_link_libraries(conversion_launcher_sanitized_test PRIVATE core common platform IPC media PZ_Log PZ_Language
  Qt6::Core pugixml::pugixml GTest::gtest GTest::gmock Threads::Threads)
target_include_directories(conversion_launcher_sanitized_test PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(conversion_launcher_sanitized_test PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  QW_BIN_DIR="${QW_BIN_DIR}" FAKE_CONVERTER="$<TARGET_FILE:fake_converter>")
add_dependencies(conversion_launcher_sanitized_test fake_converter Tessaly appdata)
gtest_discover_tests(conversion_launcher_sanitized_test TEST_PREFIX "sanitized."
  DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS "conversion;sanitize")

# Every shipped profile through the real converter, one CTest case per
# profile and source so they run side by side.
qw_add_gtest(NAME conversion_profiles_data_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/profiles_data_test.cpp
  LIBS conversion IPC platform pugixml::pugixml
  LABELS conversion
  TIMEOUT 180)
add_dependencies(conversion_profiles_data_test Tessaly appdata)
