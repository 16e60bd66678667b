qw_add_gtest(NAME core_textformat_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/textformat_test.cpp
  LIBS core)
