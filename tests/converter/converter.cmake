if(TARGET Tessaly)
  qw_add_gtest(NAME tessaly_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tessaly_test.cpp
    LIBS common IPC platform
    LABELS converter
    TIMEOUT 300)
  add_dependencies(tessaly_test Tessaly appdata)
endif()
