# The FLV picker's copy of the chosen files.
qw_add_gtest(NAME core_filecopy_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/filecopy_test.cpp ${CMAKE_CURRENT_LIST_DIR}/FlvFixtures.h
  LIBS core
  LABELS core
  TIMEOUT 120)
