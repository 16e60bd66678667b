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

# Mendwell run as a real process, also behind a live RTMP recording.
foreach(name IN ITEMS cli e2e)
  qw_add_gtest(NAME repair_${name}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/mendwell_${name}_test.cpp
    LABELS repair
    TIMEOUT 120)
  add_dependencies(repair_${name}_test Mendwell)
  target_compile_definitions(repair_${name}_test PRIVATE MENDWELL_PROGRAM="$<TARGET_FILE:Mendwell>")
endforeach()
