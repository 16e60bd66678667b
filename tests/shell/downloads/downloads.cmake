qw_add_gtest(NAME shell_downloadlist_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/downloadlist_test.cpp ${PROJECT_SOURCE_DIR}/tests/rtmp/Peers.cpp
  LIBS shell TidepullCore
  TIMEOUT 120)
