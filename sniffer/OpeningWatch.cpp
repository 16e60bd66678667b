#include "sniffer/OpeningWatch.h"

#include "outside/log/PZLog.h"
#include "platform/Fd.h"
#include "platform/Socket.h"
#include "sniffer/SocketOwner.h"

#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>

namespace ravelock {
namespace {

// Connection openings remembered; the oldest go first. A request is read
// long before this many more connections were opened.
constexpr std::size_t kKept = 16384;
// Frames taken per pass, so a stop is seen during a flood.
constexpr int kBatch = 256;
// The IPv4 header (at most 60 bytes) and the start of the TCP header.
constexpr std::uint32_t kSnap = 80;

struct Opening {
  std::uint64_t ends;  // both addresses
  std::uint32_t ports;
  std::uint32_t isn;
  bool operator==(const Opening&) const = default;
};
struct OpeningHash {
  std::size_t operator()(const Opening& o) const {
    return std::hash<std::uint64_t>()(o.ends ^ (std::uint64_t(o.ports) << 17) ^ (std::uint64_t(o.isn) << 40));
  }
};

Opening MakeOpening(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport, std::uint32_t isn) {
  return {std::uint64_t(src) << 32 | dst, std::uint32_t(sport) << 16 | dport, isn};
}

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) { return std::uint32_t(Be16(p)) << 16 | Be16(p + 2); }
std::uint32_t Raw32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Only what this machine sends: IPv4 TCP segments with SYN and without ACK,
// unfragmented, cut after the headers. Offsets count from the IP header.
int OpenSynSocket(std::string* why) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 11),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 9),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_TCP, 0, 7),
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, 5, 0),  // more fragments, or an offset
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 13),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kSnap),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  const sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // Made without a protocol, it takes nothing until the filter is in place.
  platform::UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  auto fail = [&](const char* what) {
    if (why) *why = std::string(what) + ": " + std::strerror(errno);
    return -1;
  };
  if (!fd) return fail("cannot open a packet socket");
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
    return fail("cannot set its filter");
  const int room = 1 << 20;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);  // the system's bound may be lower
  sockaddr_ll every{};
  every.sll_family = AF_PACKET;
  every.sll_protocol = htons(ETH_P_ALL);  // every device (the capture picks its own)
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&every), sizeof every) != 0) return fail("cannot bind it");
  return fd.release();
}

// The watch must ask while a connection that ends within a few milliseconds
// is still open, on a loaded machine too. Where the system lets this account
// have it (root, or a real-time limit granted to it), the lowest real-time
// priority: the watch then runs the moment a request leaves. Its work per
// request is one look-up, and the kernel's real-time bound still holds.
// Otherwise a short time slice, which runs a woken thread ahead of busy ones,
// for no more processor time and no privilege (Linux 6.12 and later know the
// slice of an ordinary thread; earlier ones ignore it).
void AskToRunSoon() {
  sched_param rt{};
  rt.sched_priority = 1;
  if (::pthread_setschedparam(::pthread_self(), SCHED_RR, &rt) == 0) return;

  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);  // this thread's
  if (errno != 0) return;
  attr.nice = nice;
  attr.runtime = 100000;  // ns
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace

struct OpeningWatch::State {
  explicit State(uid_t u) : user(u) {}

  // Reads the waiting connection requests and asks for each one's owner.
  void Take() {
    std::lock_guard lock(takeMu);
    if (!fd) return;
    alignas(4) std::uint8_t ip[kSnap];
    for (int i = 0; i < kBatch && !stopping.load(); ++i) {
      const ssize_t got = ::recv(fd.get(), ip, sizeof ip, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      const std::uint32_t n = static_cast<std::uint32_t>(got);
      const std::uint32_t ihl = (ip[0] & 0x0F) * 4u;
      if (n < 20 || (ip[0] >> 4) != 4 || ihl < 20 || n < ihl + 14 || ip[9] != IPPROTO_TCP) continue;
      const std::uint8_t* tcp = ip + ihl;
      const std::uint32_t src = Raw32(ip + 12), dst = Raw32(ip + 16);
      const std::uint16_t sport = Be16(tcp), dport = Be16(tcp + 2);
      const auto owner = owners.Lookup(src, sport, dst, dport);
      if (owner && *owner == user) Keep(MakeOpening(src, sport, dst, dport, Be32(tcp + 4)));
    }
    LogDrops();
  }

  void Keep(const Opening& o) {
    std::lock_guard lock(tableMu);
    if (!kept.insert(o).second) return;  // a repeated SYN
    order.push_back(o);
    if (order.size() > kKept) {
      kept.erase(order.front());
      order.pop_front();
    }
  }

  // Requests the socket had no room for since the last look (the kernel
  // counts afresh after each).
  void LogDrops() {
    tpacket_stats st{};
    socklen_t len = sizeof st;
    if (::getsockopt(fd.get(), SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0 || st.tp_drops == 0) return;
    PZLog(std::string_view("sniffer: " + std::to_string(st.tp_drops) +
                           " connection requests came too fast to be looked at as they were sent"));
  }

  const uid_t user;
  platform::UniqueFd fd;
  platform::Waker waker;
  std::atomic<bool> stopping{false};
  std::mutex takeMu;  // the socket and the look-up; taken before tableMu
  SocketOwner owners;
  mutable std::mutex tableMu;
  std::unordered_set<Opening, OpeningHash> kept;
  std::deque<Opening> order;
};

OpeningWatch::OpeningWatch(uid_t user) : state_(std::make_shared<State>(user)) {}

OpeningWatch::~OpeningWatch() { Stop(); }

bool OpeningWatch::Start(std::string* why) {
  if (!state_->waker.valid()) {
    if (why) *why = "no waker";
    return false;
  }
  state_->fd.reset(OpenSynSocket(why));
  if (!state_->fd) return false;
  const bool started = thread_.Start([s = state_] {
    AskToRunSoon();
    platform::ServiceLoop(s->waker, s->stopping, s->fd.get(), [&](bool readable) {
      if (readable) s->Take();
    });
  });
  if (!started && why) *why = "no thread";
  return started;
}

void OpeningWatch::Stop() {
  state_->stopping = true;
  state_->waker.wake();
  thread_.Stop(std::chrono::milliseconds(1000), "connection watch",
               [](const std::string& line) { PZLog(std::string_view(line)); });
}

bool OpeningWatch::OpenedByUser(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                                std::uint32_t isn) const {
  std::lock_guard lock(state_->tableMu);
  return state_->kept.count(MakeOpening(src, sport, dst, dport, isn)) != 0;
}

void OpeningWatch::TakeWaiting() { state_->Take(); }

}  // namespace ravelock
