# Tidepull against rtmpdump on a local nginx; run by hand: build/bench/rtmp_bench [runs]
add_executable(rtmp_bench ${CMAKE_CURRENT_LIST_DIR}/rtmp_bench.cpp ${PROJECT_SOURCE_DIR}/tests/rtmp/Peers.cpp)
target_link_libraries(rtmp_bench PRIVATE Tidepull TidepullCore Threads::Threads)
set_target_properties(rtmp_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
