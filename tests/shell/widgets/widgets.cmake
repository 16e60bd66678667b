# The skin, the web links, the folder dialogs and the frame drawing, on the
# offscreen platform.
qw_add_gtest(NAME shell_widgets_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/widgets_app.cpp ${CMAKE_CURRENT_LIST_DIR}/skin_test.cpp ${CMAKE_CURRENT_LIST_DIR}/openinbrowser_test.cpp ${CMAKE_CURRENT_LIST_DIR}/folderdialogs_test.cpp
  LIBS shell
  LABELS shell)
set_target_properties(shell_widgets_test PROPERTIES AUTOMOC ON)
qw_add_gtest(NAME shell_frame_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp
  LIBS shell)
