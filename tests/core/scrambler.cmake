qw_add_gtest(NAME core_scrambler_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scrambler_test.cpp
  LIBS core)
# The descrambler's bad-input rows once more under the sanitizers.
qw_add_gtest(NAME core_descramble_san_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/descramble_san_test.cpp ${PROJECT_SOURCE_DIR}/core/Scrambler.cpp)
target_compile_options(core_descramble_san_test PRIVATE -fsanitize=address,undefined -fno-sanitize-recover=all)
target_link_options(core_descramble_san_test PRIVATE -fsanitize=address,undefined)
