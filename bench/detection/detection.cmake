# Detection timings on loopback (report to prompt, preview against ffmpeg,
# page address to media request).
qw_add_bench(NAME detection_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/detection_bench.cpp
  LIBS shell)
target_compile_definitions(detection_bench PRIVATE QW_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QW_BIN_DIR="${QW_BIN_DIR}")
