# The FLV picker's probe, on FLV files made by ffmpeg and fault fixtures.
qw_add_gtest(NAME core_flvprobe_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flvprobe_test.cpp ${CMAKE_CURRENT_LIST_DIR}/FlvFixtures.h
  LIBS core
  LABELS core
  TIMEOUT 120)
