# Sys.dat: built from its readable source, the links scrambled with CodeKey2.
add_executable(sysdat_build ${CMAKE_CURRENT_LIST_DIR}/sysdat_build.cpp ${PROJECT_SOURCE_DIR}/core/Scrambler.cpp)
target_include_directories(sysdat_build PRIVATE ${PROJECT_SOURCE_DIR})
set_target_properties(sysdat_build PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
add_custom_command(OUTPUT ${QW_BIN_DIR}/Sys.dat
  COMMAND sysdat_build ${CMAKE_CURRENT_LIST_DIR}/Sys.dat.in ${QW_BIN_DIR}/Sys.dat
  DEPENDS sysdat_build ${CMAKE_CURRENT_LIST_DIR}/Sys.dat.in
  COMMENT "Writing Sys.dat")
add_custom_target(sysdat ALL DEPENDS ${QW_BIN_DIR}/Sys.dat)
