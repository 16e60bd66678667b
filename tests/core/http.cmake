qw_add_gtest(NAME core_http_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
  LIBS core
  LABELS core
  TIMEOUT 120)
