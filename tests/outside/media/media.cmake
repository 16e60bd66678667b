qw_add_gtest(NAME media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_test.cpp
  LIBS media
  LABELS media)
qw_add_gtest(NAME media_encoder_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/encoder_test.cpp
  LIBS media
  LABELS media)
