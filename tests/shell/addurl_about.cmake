# Built from the dialogs' own sources and the frame they stand on, so the
# test does not wait for the rest of the shell.
qw_add_gtest(NAME shell_addurl_about_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/addurl_about_test.cpp
    ${PROJECT_SOURCE_DIR}/shell/UFrmAddUrl.cpp ${PROJECT_SOURCE_DIR}/shell/UFrmAbout.cpp
    ${PROJECT_SOURCE_DIR}/shell/FrmDib.cpp ${PROJECT_SOURCE_DIR}/shell/FrameDraw.cpp
    ${PROJECT_SOURCE_DIR}/shell/DibImage.cpp
  LIBS core Qt6::Test
  LABELS shell)
set_target_properties(shell_addurl_about_test PROPERTIES AUTOMOC ON)
add_dependencies(shell_addurl_about_test skin appdata)
