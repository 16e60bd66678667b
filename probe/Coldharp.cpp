// The probe program Ravelock starts for a Windows Media request: probes the
// target over Windows Media HTTP, plain HTTP and MMS-over-TCP, and answers
// with one TValidatorResult on the pipe it was given.
//   Coldharp <pipe name> <host[:port]/path> <task number>
#include "common/Records.h"
#include "outside/ipc/IPC.h"
#include "probe/Kestrane.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

int Probe(const std::string& url) {
  std::u16string wide;
  for (unsigned char c : url) wide.push_back(c);  // the target is checked to be ASCII
  const int kind = ValidatorStart(wide.c_str());
  ValidatorStop();
  return kind;
}

bool PlainTarget(std::string_view t) {
  if (t.empty() || t.find("://") != std::string_view::npos) return false;
  for (unsigned char c : t)
    if (c <= 0x20 || c >= 0x7F) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::int32_t number = 0;
  const std::string_view numText(argv[3]);
  std::from_chars(numText.data(), numText.data() + numText.size(), number);
  IPCClient* client = IPCCreateClient(std::string_view(argv[1]), [](const void*, std::uint32_t) { return 0; });
  if (!client) return 1;

  TValidatorResult result;
  std::memset(&result, 0, sizeof result);
  result.taskNumber = number;
  // The target is data: our scheme goes in front of it, never its own.
  const std::string target(argv[2]);
  if (PlainTarget(target)) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int kind = Probe("mmsh://" + target);
    if (kind == 0 && std::chrono::steady_clock::now() < deadline) kind = Probe("http://" + target);
    if (kind != 0) {
      result.httpWorks = 1;
      result.kind = kind;
    }
    if (std::chrono::steady_clock::now() < deadline) {
      // MMS over TCP speaks on its own port: the host without the port.
      const auto slash = target.find('/');
      std::string host = target.substr(0, slash);
      const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
      if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
      const int mmsKind = Probe("mmst://" + host + path);
      if (mmsKind != 0) {
        result.mmsWorks = 1;
        if (result.kind == 0) result.kind = mmsKind;
      }
    }
  }
  IPCSendMessageToServer(client, &result, sizeof result);
  IPCDestroyClient(client);
  return 0;
}
