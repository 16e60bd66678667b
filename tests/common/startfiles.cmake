qw_add_gtest(NAME common_startfiles_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startfiles_test.cpp
  LIBS platform
  TIMEOUT 300)
add_dependencies(common_startfiles_test Quarrow Tessaly appdata skin sysdat)
