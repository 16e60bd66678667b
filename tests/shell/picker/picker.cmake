# The FLV picker, its seek bar, the file copy dialog and the import from the
# browser caches, offscreen, on FLV files made by ffmpeg.
qw_add_gtest(NAME shell_picker_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/picker_test.cpp
  LIBS shell Qt6::Test
  LABELS shell
  TIMEOUT 180)
add_dependencies(shell_picker_test skin appdata)
