qw_add_bench(NAME thumbnail_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thumbnail_bench.cpp ${PROJECT_SOURCE_DIR}/core/ThumbnailMaker.cpp
  LIBS media platform)
