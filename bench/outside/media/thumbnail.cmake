qw_add_bench(NAME thumbnail_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thumbnail_bench.cpp ${PROJECT_SOURCE_DIR}/core/ThumbnailMaker.cpp
  LIBS media platform)
# The filter library only for ffmpeg's rotate filter beside our turn.
qw_add_bench(NAME turn_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/turn_bench.cpp
  LIBS media_encoder)
