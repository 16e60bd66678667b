# The FLV picker's scan, browser cache readers, probe and copy, on FLV files
# made by ffmpeg and fault fixtures.
qw_add_gtest(NAME core_flvpicker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flvpicker_test.cpp
  LIBS core
  LABELS core
  TIMEOUT 120)
