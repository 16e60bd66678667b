qw_add_gtest(NAME core_convhelpers_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/convhelpers_test.cpp
  LIBS core)
# The descrambler's bad-input rows once more under the sanitizers.
qw_add_gtest(NAME core_descramble_san_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/descramble_san_test.cpp ${PROJECT_SOURCE_DIR}/core/ConvHelpers.cpp)
target_compile_options(core_descramble_san_test PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all)
target_link_options(core_descramble_san_test PRIVATE -fsanitize=address,undefined)
