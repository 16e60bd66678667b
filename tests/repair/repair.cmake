if(NOT TARGET repair)
  return()
endif()

qw_add_gtest(NAME repair_byteio_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/byteio_test.cpp
  LIBS repair
  LABELS repair)

# Fixtures are made with ffmpeg and checked with flvmeta and yamdi.
qw_add_gtest(NAME repair_flv_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flv_repair_test.cpp
  LIBS repair
  LABELS repair
  TIMEOUT 120)

qw_add_gtest(NAME repair_cli_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mendwell_cli_test.cpp
  LABELS repair
  TIMEOUT 120)
add_dependencies(repair_cli_test Mendwell)
target_compile_definitions(repair_cli_test PRIVATE MENDWELL_PROGRAM="$<TARGET_FILE:Mendwell>")
