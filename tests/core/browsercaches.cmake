# The FLV picker's readers of the browsers' disk caches, on entries built
# around FLV files made by ffmpeg.
qw_add_gtest(NAME core_browsercaches_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/browsercaches_test.cpp ${CMAKE_CURRENT_LIST_DIR}/FlvFixtures.h
  LIBS core
  LABELS core
  TIMEOUT 120)
