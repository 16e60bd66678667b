// Message pipes between two processes that keep message boundaries
// (SOCK_SEQPACKET). A server accepts one client of the same user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Runs on the pipe's own thread, once per message, with exactly its bytes.
// The data is valid only during the call. Never block on the UI thread here.
using IPCReceiveCallback = std::function<int(const void* data, std::uint32_t size)>;

struct IPCServer;
struct IPCClient;

inline constexpr std::uint32_t kIPCMaxMessage = 64 * 1024;

IPCServer* IPCCreateServer(IPCReceiveCallback callback);
// The name the client is given on its command line.
std::u16string IPCGetPipeName(IPCServer* server);
std::string IPCGetPipeNameUtf8(IPCServer* server);
// 0 on success, -1 otherwise. Waits (bounded) for a client that is connecting.
int IPCSendMessageToClient(IPCServer* server, const void* data, std::uint32_t size);
// No callback runs after this returns (unless called from the callback itself).
void IPCDestroyServer(IPCServer* server);

// Connects at once; null when the server cannot be reached or is another user's.
IPCClient* IPCCreateClient(std::u16string_view pipeName, IPCReceiveCallback callback);
IPCClient* IPCCreateClient(std::string_view pipeNameUtf8, IPCReceiveCallback callback);
// Runs once, on the pipe's thread, when the server side goes away.
void IPCSetCrashNotification(IPCClient* client, std::function<void()> onPeerGone);
int IPCSendMessageToServer(IPCClient* client, const void* data, std::uint32_t size);
void IPCDestroyClient(IPCClient* client);
