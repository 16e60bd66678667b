# The FLV picker's scan of a folder, on FLV files made by ffmpeg and fault
# fixtures.
qw_add_gtest(NAME core_flvscan_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/flvscan_test.cpp ${CMAKE_CURRENT_LIST_DIR}/FlvFixtures.h
  LIBS core
  LABELS core
  TIMEOUT 120)
