// Which requests count as the user's: frames built with the two ends of real
// sockets on loopback, handed to the parser with the owner check on. Only a
// socket of the user that opened its connection counts; one that a server of
// the user accepted sends whatever the other end asked for.
#include "platform/Fd.h"
#include "sniffer/ParseNetPackage.h"
#include "tests/common/OtherUser.h"
#include "tests/sniffer/Frames.h"
#include "tests/sniffer/NetHarness.h"
#include "tests/support/Capability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace ravelock;
using namespace std::chrono_literals;

namespace {

std::mutex gFedMu;
std::vector<int> gFedSourcePorts;  // flows the RTMP sniffer got payload of

RtmpSnifferApi RecordingRtmp() {
  RtmpSnifferApi api;
  api.init = [](RtmpSniffCallback) { return 0; };
  api.feed = [](std::uint32_t, std::uint32_t, const std::uint8_t*, int length, int sport, int) {
    std::lock_guard lock(gFedMu);
    if (length > 0) gFedSourcePorts.push_back(sport);
    return 0;
  };
  api.uninit = [] { return 0; };
  return api;
}

// A loopback address of this process's own (so that runs beside each other
// never meet), one per role (0 or 1).
// A parser that reports into `pipe`, feeds the recording RTMP sniffer and
// never starts a probe.
ParserOptions LoopbackOptions(testnet::ReportPipe& pipe) {
  ParserOptions o;
  o.reportFd = pipe.senderEnd();
  o.lookupLocalAddress = false;
  o.rtmp = RecordingRtmp();
  o.mms.probeProgram = "/nonexistent/Coldharp";
  return o;
}

// Loopback's addresses count as this machine's, so what they send is taken
// as sent from here.
void TakeLoopbackAsTheNetwork(TParseNetPackage& parser) {
  in_addr net{}, mask{};
  inet_pton(AF_INET, "127.0.0.0", &net);
  inet_pton(AF_INET, "255.0.0.0", &mask);
  parser.ownAddresses().SetForTesting({{net.s_addr, mask.s_addr}});
}

std::string Address(int role) {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(128 + role * 64 + ((pid >> 16) & 0x3F)) + "." + std::to_string((pid >> 8) & 0xFF) +
         "." + std::to_string(pid & 0xFF);
}

struct End {
  std::string addr;
  int port = 0;
};

End Local(int fd, bool peer = false) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (peer)
    getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  else
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return {text, ntohs(sa.sin_port)};
}

// A listening socket sharing its address and port with sockets of this user.
int SharedListener(const std::string& addr, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  const sockaddr_in sa = testnet::Ipv4(addr, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int Accept(int listener) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, 10000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
}

std::vector<std::uint8_t> Frame(const End& from, const End& to, std::uint8_t flags, const std::string& payload = "") {
  frames::Spec s;
  s.src = from.addr;
  s.sport = static_cast<std::uint16_t>(from.port);
  s.dst = to.addr;
  s.dport = static_cast<std::uint16_t>(to.port);
  s.tcpFlags = flags;
  s.payload = payload;
  return frames::Build(s);
}

constexpr std::uint8_t kSyn = 0x02, kData = 0x18;

// What the parser made of one request-shaped payload.
struct Seen {
  bool reported = false;
  bool fed = false;  // its flow reached the RTMP sniffer
};

// Hands `frames` to a parser with the owner check on, the last one a
// request-shaped payload sent from `sender`.
Seen Parse(const std::vector<std::vector<std::uint8_t>>& frames, const End& sender) {
  {
    std::lock_guard lock(gFedMu);
    gFedSourcePorts.clear();
  }
  testnet::ReportPipe pipe;
  ParserOptions o = LoopbackOptions(pipe);
  o.checkOwner = true;
  TParseNetPackage parser(o);
  TakeLoopbackAsTheNetwork(parser);
  for (const auto& f : frames) parser.HandleFrame(f.data(), static_cast<std::uint32_t>(f.size()));
  Seen seen;
  // An RTSP request is reported by the call that recognised it.
  for (const auto& r : pipe.Read(1, 200ms)) seen.reported |= FieldView(r.szUrl) == "127.0.0.2/a.rm";
  std::lock_guard lock(gFedMu);
  for (int port : gFedSourcePorts) seen.fed |= port == sender.port;
  return seen;
}

const std::string kRequest =
    "DESCRIBE rtsp://127.0.0.2/a.rm RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: RealMedia Player\r\n\r\n";

}  // namespace

// Every request goes to port 1935, so the RTMP sniffer's hand-off is judged
// along with the recognition.
TEST(RequestOwner, OnlyTheEndThatOpenedItsConnectionCounts) {
  if (geteuid() != 0) QW_NEEDS_CAPABILITY("root, to act as another user");
  const auto others = othertest::FreeUids(1, 64100);
  ASSERT_EQ(others.size(), 1u);
  const uid_t other = others[0];

  enum class Kind { kOwnClient, kNoSocket, kAcceptedByListener, kAcceptedListenerGoneHandshakeSeen, kOwnSharedPort };
  const struct {
    const char* name;
    Kind kind;
    bool counts;
  } cases[] = {
      {"the user's own connection", Kind::kOwnClient, true},
      {"no live socket behind it", Kind::kNoSocket, false},
      {"a socket the user's server accepted", Kind::kAcceptedByListener, false},
      {"accepted, its listener closed since, the handshake seen", Kind::kAcceptedListenerGoneHandshakeSeen, false},
      {"the user's own connection from a port the user listens on, the handshake seen", Kind::kOwnSharedPort, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<std::uint8_t>> frames;
    End sender, receiver;
    platform::UniqueFd listener, client, accepted, shared;
    std::unique_ptr<testnet::HeldRequest> theirs;
    switch (c.kind) {
      case Kind::kOwnClient:
        listener.reset(testnet::ListenTcp(Address(1), 1935));
        ASSERT_TRUE(listener);
        client.reset(testnet::ConnectTcp(Address(1), 1935, Address(0)));
        ASSERT_TRUE(client);
        sender = Local(client.get());
        receiver = Local(client.get(), true);
        break;
      case Kind::kNoSocket:
        sender = {Address(0), 40000};
        receiver = {Address(1), 1935};
        break;
      case Kind::kAcceptedByListener:
      case Kind::kAcceptedListenerGoneHandshakeSeen: {
        // Another account's client on port 1935 asks the user's server.
        int port = 0;
        listener.reset(testnet::ListenTcpFree(Address(1), port));
        ASSERT_TRUE(listener);
        theirs = std::make_unique<testnet::HeldRequest>(Address(1), port, "x", Address(0), other, 1935);
        ASSERT_TRUE(theirs->sent());
        accepted.reset(Accept(listener.get()));
        ASSERT_TRUE(accepted);
        sender = Local(accepted.get());
        receiver = Local(accepted.get(), true);
        ASSERT_EQ(receiver.port, 1935);
        if (c.kind == Kind::kAcceptedListenerGoneHandshakeSeen) {
          frames.push_back(Frame(receiver, sender, kSyn));
          listener.reset();
        }
        break;
      }
      case Kind::kOwnSharedPort: {
        listener.reset(testnet::ListenTcp(Address(1), 1935));
        ASSERT_TRUE(listener);
        shared.reset(SharedListener(Address(0), 0));
        ASSERT_TRUE(shared);
        client.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const int on = 1;
        setsockopt(client.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        const sockaddr_in me = testnet::Ipv4(Address(0), Local(shared.get()).port);
        const sockaddr_in to = testnet::Ipv4(Address(1), 1935);
        ASSERT_EQ(bind(client.get(), reinterpret_cast<const sockaddr*>(&me), sizeof me), 0);
        ASSERT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        sender = Local(client.get());
        receiver = Local(client.get(), true);
        frames.push_back(Frame(sender, receiver, kSyn));
        break;
      }
    }
    frames.push_back(Frame(sender, receiver, kData, kRequest));
    const Seen seen = Parse(frames, sender);
    EXPECT_EQ(seen.reported, c.counts);
    EXPECT_EQ(seen.fed, c.counts);
  }
}

namespace {

// The frames of this machine's loopback device as the capture sees them
// (each once: the copy that arrives, not the one that leaves).
class LoopbackTap {
 public:
  LoopbackTap() {
    fd_.reset(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL)));
    sockaddr_ll lo{};
    lo.sll_family = AF_PACKET;
    lo.sll_protocol = htons(ETH_P_ALL);
    lo.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    if (fd_ && bind(fd_.get(), reinterpret_cast<const sockaddr*>(&lo), sizeof lo) != 0) fd_.reset();
  }
  bool valid() const { return static_cast<bool>(fd_); }
  // The TCP frames to or from `port` seen so far.
  std::vector<std::vector<std::uint8_t>> Take(int port) {
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::uint8_t> f(65536);
    for (;;) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_.get(), f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return out;
      if (from.sll_pkttype == PACKET_OUTGOING || n < 54 || f[12] != 0x08 || f[13] != 0 || f[23] != IPPROTO_TCP)
        continue;
      const std::uint8_t* tcp = f.data() + 14 + (f[14] & 0x0F) * 4;
      const int sport = tcp[0] << 8 | tcp[1], dport = tcp[2] << 8 | tcp[3];
      if (sport == port || dport == port) out.emplace_back(f.begin(), f.begin() + n);
    }
  }

 private:
  platform::UniqueFd fd_;
};

}  // namespace

// A short request's connection is closed, or gone, by the time its frames
// are read: it counts when the user's socket was seen opening that very
// connection, and only then.
TEST(RequestOwner, AClosedConnectionCountsWhenTheUsersSocketOpenedIt) {
  if (geteuid() != 0) QW_NEEDS_CAPABILITY("root, to capture and to act as another user");
  const auto others = othertest::FreeUids(1, 64200);
  ASSERT_EQ(others.size(), 1u);
  enum class Close { kTimeWait, kReset };
  const struct {
    const char* name;
    bool users;
    Close close;
    bool otherOpening;  // its frames carry another connection's opening on the same ends
    bool counts;
  } cases[] = {
      {"the user's, closed by the user first (its remains say uid 0)", true, Close::kTimeWait, false, true},
      {"the user's, reset (no socket left)", true, Close::kReset, false, true},
      {"another account's, closed by that account first (its remains say uid 0)", false, Close::kTimeWait, false,
       false},
      {"a later connection on the user's ends, opened where nobody saw", true, Close::kTimeWait, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(gFedMu);
      gFedSourcePorts.clear();
    }
    LoopbackTap tap;
    ASSERT_TRUE(tap.valid());
    const platform::UniqueFd listener(testnet::ListenTcp(Address(1), 1935));
    ASSERT_TRUE(listener);
    testnet::ReportPipe pipe;
    TParseNetPackage parser(LoopbackOptions(pipe));
    TakeLoopbackAsTheNetwork(parser);

    int clientPort = 0;
    platform::UniqueFd accepted;  // open until the frames are read: the client's end closes first
    if (c.users) {
      platform::UniqueFd client(testnet::ConnectTcp(Address(1), 1935, Address(0)));
      ASSERT_TRUE(client);
      clientPort = Local(client.get()).port;
      ASSERT_EQ(send(client.get(), kRequest.data(), kRequest.size(), 0), static_cast<ssize_t>(kRequest.size()));
      parser.TakeOpenings();  // while the socket is there, as the watch does by itself
      if (c.close == Close::kReset) {
        const linger now{1, 0};
        ASSERT_EQ(setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
      }
    } else {
      testnet::HeldRequest theirs(Address(1), 1935, kRequest, Address(0), others[0]);
      ASSERT_TRUE(theirs.sent());
      accepted.reset(Accept(listener.get()));
      ASSERT_TRUE(accepted);
      clientPort = Local(accepted.get(), true).port;
      parser.TakeOpenings();
    }
    auto frames = tap.Take(clientPort);
    ASSERT_GE(frames.size(), 4u) << "handshake and request";
    if (c.otherOpening) {
      for (auto& f : frames) {
        std::uint8_t* tcp = f.data() + 14 + (f[14] & 0x0F) * 4;
        if ((tcp[13] & 0x12) == 0x02) tcp[4] ^= 0x80;  // another initial sequence number
        if ((tcp[13] & 0x12) == 0x12) tcp[8] ^= 0x80;  // which the answer acknowledges
      }
    }
    for (const auto& f : frames) parser.HandleFrame(f.data(), static_cast<std::uint32_t>(f.size()));
    bool reported = false;
    for (const auto& r : pipe.Read(1, 200ms)) reported |= FieldView(r.szUrl) == "127.0.0.2/a.rm";
    EXPECT_EQ(reported, c.counts);
    std::lock_guard lock(gFedMu);
    bool fed = false;
    for (int port : gFedSourcePorts) fed |= port == clientPort;
    EXPECT_EQ(fed, c.counts);
  }
}
