// Stands in for the probe program: records its arguments and sends the
// answer the test scripted in FAKE_COLDHARP_ANSWER
// ("<http> <mms> <kind> [size] [delay ms]"; "none": no answer).
#include "outside/ipc/IPC.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Uses argv[1] as the IPC server's name and argv[3] as the task number to send back; argv[2] is
// only logged.
int main(int argc, char** argv) {
  if (const char* log = std::getenv("FAKE_COLDHARP_LOG")) {
    // Appending gives one line per start, so a test can count probes by counting lines.
    std::ofstream out(log, std::ios::app);
    for (int i = 1; i < argc; ++i) out << (i > 1 ? "|" : "") << argv[i];
    out << "\n";
  }
  const char* script = std::getenv("FAKE_COLDHARP_ANSWER");
  if (argc < 4 || !script || std::string(script) == "none") {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  int http = 0, mms = 0, kind = 0, size = 16, delay = 0;
  // A script of three fields ends the stream early, and size and delay keep 16 and 0.
  std::istringstream(script) >> http >> mms >> kind >> size >> delay;
  IPCClient* client = IPCCreateClient(std::string_view(argv[1]), [](const void*, std::uint32_t) { return 0; });
  if (!client) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  // At least one byte, so that data() can be written to even for size 0.
  std::vector<std::uint8_t> msg(size > 0 ? size : 1, 0);
  // Bytes 0 to 3 hold the task number, 8 and 9 the two flags, 12 to 15 the kind.
  std::uint8_t answer[16] = {0};
  const std::int32_t number = std::atoi(argv[3]);
  std::memcpy(answer, &number, 4);
  answer[8] = static_cast<std::uint8_t>(http);
  answer[9] = static_cast<std::uint8_t>(mms);
  std::memcpy(answer + 12, &kind, 4);
  std::memcpy(msg.data(), answer, std::min<std::size_t>(msg.size(), 16));
  IPCSendMessageToServer(client, msg.data(), static_cast<std::uint32_t>(size));
  IPCDestroyClient(client);
  return 0;
}
