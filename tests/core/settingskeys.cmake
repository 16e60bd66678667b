qw_add_gtest(NAME core_settingskeys_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settingskeys_test.cpp
  LIBS core)
add_dependencies(core_settingskeys_test sysdat)
