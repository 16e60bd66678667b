# Built from the maker's own source so that it does not wait on the rest of core.
qw_add_gtest(NAME core_thumbnail_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thumbnail_test.cpp ${PROJECT_SOURCE_DIR}/core/ThumbnailMaker.cpp
  LIBS media platform
  LABELS core)
