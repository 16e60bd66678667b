add_executable(ipc_peer ${CMAKE_CURRENT_LIST_DIR}/ipc_peer.cpp)
target_link_libraries(ipc_peer PRIVATE IPC)
set_target_properties(ipc_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

qw_add_gtest(NAME ipc_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipc_test.cpp
  LIBS IPC)
target_compile_definitions(ipc_test PRIVATE
  IPC_PEER="$<TARGET_FILE:ipc_peer>"
  PYTHON_PEER="${CMAKE_CURRENT_LIST_DIR}/seqpacket_peer.py")
add_dependencies(ipc_test ipc_peer)
