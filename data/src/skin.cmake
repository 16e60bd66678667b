# The skin is drawn by a small program at build time (see skingen.cpp).
find_package(Qt6 REQUIRED COMPONENTS Gui)
add_executable(skingen ${CMAKE_CURRENT_LIST_DIR}/skingen.cpp)
target_link_libraries(skingen PRIVATE Qt6::Gui)
target_compile_definitions(skingen PRIVATE QW_VERSION_TEXT="${PROJECT_VERSION}")
set_target_properties(skingen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
set(QW_SKIN_STAMP ${CMAKE_BINARY_DIR}/tools/skin.stamp)
add_custom_command(OUTPUT ${QW_SKIN_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:skingen> ${QW_BIN_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${QW_SKIN_STAMP}
  DEPENDS skingen
  COMMENT "Drawing the skin")
add_custom_target(skin ALL DEPENDS ${QW_SKIN_STAMP})
