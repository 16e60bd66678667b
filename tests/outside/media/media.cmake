qw_add_gtest(NAME media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_test.cpp
  LIBS media
  LABELS media)
