/*
 * Gives end-to-end network tests their surroundings: isolated network namespaces, sockets, child
 * processes, an nginx server and hand-made frames. Most helpers tell of failure through -1, false
 * or an empty optional, and the objects that hold descriptors, folders, processes or namespaces
 * release them in their destructors. External commands go through RunProgram, which waits for the
 * end, or StartProgram, which hands back a running Child. setns and unshare act on the calling
 * thread, so the order of namespace calls and thread starts matters: sockets and children made
 * afterwards belong to the namespace that thread is in.
 */
#include "tests/sniffer/NetHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace testnet {

bool EnterOwnNetns(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    if (why) *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno) + " (needs root)";
    return false;
  }
  std::string said;
  if (RunProgram("ip", {"link", "set", "lo", "up"}, &said) != 0) {
    if (why) *why = "ip link set lo up failed: " + said;
    return false;
  }
  return true;
}

bool EnterOwnNetnsForBench() {
  std::string why;
  if (EnterOwnNetns(&why)) return true;
  std::printf("skipped: %s\n", why.c_str());
  return false;
}

std::string HostAddress() {
  char host[256] = {0};
  // One byte less than the array, so that a name cut short still ends in the zero byte from the
  // initialiser.
  gethostname(host, sizeof host - 1);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string out = "127.0.0.1";
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    // When the name resolves to several addresses, the last in the list wins; when it does not
    // resolve, loopback from above stays.
    const addrinfo* last = res;
    while (last->ai_next) last = last->ai_next;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(last->ai_addr)->sin_addr, buf, sizeof buf);
    out = buf;
    freeaddrinfo(res);
  }
  return out;
}

sockaddr_in Ipv4(const std::string& addr, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
  return sa;
}

int ListenTcp(const std::string& addr, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = Ipv4(addr, port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int ListenTcpFree(const std::string& addr, int& port) {
  const int fd = ListenTcp(addr, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Port 0 was only a request to pick one, so the real number has to be asked back from the bound
  // socket. It stays bound, so nobody can take the port in between.
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int ConnectTcp(const std::string& addr, int port, const std::string& from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    const sockaddr_in me = Ipv4(from, 0);
    bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me);
  }
  const sockaddr_in sa = Ipv4(addr, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the test
// process. A short count is also false, as the rest is not sent again.
bool SendWhole(int fd, const std::string& bytes) {
  return fd >= 0 && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One byte from `fd`, waited for at most `bound`.
char ReadAnswer(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  // 'n' stands for a refusal, for a timeout and for a child that went away without answering.
  char c = 'n';
  if (poll(&p, 1, static_cast<int>(bound.count())) == 1 && read(fd, &c, 1) == 1) return c;
  return 'n';
}

}  // namespace

// Without `uid` this process makes the connection itself and fd_ holds it. With `uid` a forked
// child owns it and fd_ stays -1, so child_ tells the two ways apart later. A failure at any step
// leaves sent_ false.
HeldRequest::HeldRequest(const std::string& addr, int port, const std::string& request, const std::string& from,
                         std::optional<uid_t> uid, int fromPort) {
  const sockaddr_in me = Ipv4(from, fromPort), to = Ipv4(addr, port);
  if (!uid) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sent_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&me), sizeof me) == 0 &&
            connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 && SendWhole(fd_, request);
    return;
  }
  // Everything the child needs is made before the fork.
  int ready[2], hold[2];
  // `ready` carries answers from child to parent, `hold` carries bytes from parent to child.
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  if (pipe2(hold, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  child_ = fork();
  if (child_ == 0) {
    // Only its own pipes: a socket of the parent's held here (a listening
    // one) would outlive the parent's close.
    const unsigned a = static_cast<unsigned>(std::min(ready[1], hold[0]));
    const unsigned b = static_cast<unsigned>(std::max(ready[1], hold[0]));
    // With ready = {3, 4} and hold = {5, 6} the child keeps 4 and 5: the first call closes 3, the
    // second has an empty range (5 to 4) and is refused without effect, the third closes 6 and up.
    // That also drops the child's copy of hold[1], without which its read below would never see
    // the end.
    close_range(3, a - 1, 0);
    close_range(a + 1, b - 1, 0);
    close_range(b + 1, ~0u, 0);
    char ok = 'n';
    int fd = -1;
    // The order matters: once setuid has given up root, the groups can no longer be changed. The
    // group id takes the same number as the user id.
    if (setgroups(0, nullptr) == 0 && setgid(*uid) == 0 && setuid(*uid) == 0) {
      // Made after the switch of user, because the kernel records a socket's owner when it is
      // created.
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&me), sizeof me) == 0 &&
          connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 && SendWhole(fd, request))
        ok = 'y';
    }
    // The answer goes out on failure too, so the parent need not wait out its bound. _exit leaves
    // the parent's exit handlers and buffered output, copied by the fork, alone.
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    // Whatever the parent writes goes out on the connection, until it closes its end.
    char buf[4096];
    for (;;) {
      const ssize_t n = read(hold[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the parent closed its end; leaving then closes the connection as well.
      if (n <= 0) break;
      ok = SendWhole(fd, std::string(buf, static_cast<std::size_t>(n))) ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
    }
    _exit(0);
  }
  // The parent lets go of the child's ends, so that a child that dies shows up at once as end of
  // file on done_ and not as a timeout.
  close(ready[1]);
  close(hold[0]);
  hold_ = hold[1];
  done_ = ready[0];
  if (child_ > 0) sent_ = ReadAnswer(done_, std::chrono::seconds(10)) == 'y';
}

bool HeldRequest::Send(const std::string& more) {
  // A failed fork lands here too, and fd_ of -1 then makes the answer false.
  if (child_ < 0) return SendWhole(fd_, more);
  // One write a pipe keeps whole, so the child's one answer covers it.
  if (more.empty() || more.size() > PIPE_BUF) return false;
  // The child's buffer is 4096 bytes, PIPE_BUF on Linux. If it were smaller, one write could be
  // read in pieces and answered several times, and a leftover answer would be taken for that of
  // the next Send. An empty write would get no answer at all.
  if (write(hold_, more.data(), more.size()) != static_cast<ssize_t>(more.size())) return false;
  return ReadAnswer(done_, std::chrono::seconds(10)) == 'y';
}

HeldRequest::~HeldRequest() {
  if (fd_ >= 0) close(fd_);
  // Must come before waitpid: the child leaves its loop when this end closes, and waiting first
  // would block for good.
  if (hold_ >= 0) close(hold_);
  if (done_ >= 0) close(done_);
  if (child_ > 0) waitpid(child_, nullptr, 0);
}

// The header strings come without line ends; the last CRLF adds the empty line that ends the
// request.
std::string GetRequest(const std::string& host, const std::string& path, const std::vector<std::string>& headers) {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

ReportPipe::ReportPipe() {
  int sv[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv);
  ours_ = sv[0];
  theirs_ = sv[1];
}

ReportPipe::~ReportPipe() {
  close(ours_);
  close(theirs_);
}

// The bound covers the whole call, not each record: the time left is worked out anew on every
// pass. The result may hold fewer than `want` records.
std::vector<TSnifferReport> ReportPipe::Read(std::size_t want, std::chrono::milliseconds bound) {
  std::vector<TSnifferReport> out;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (out.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ours_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    TSnifferReport r;
    // The socket keeps message boundaries, so one recv takes one record; a shorter one is dropped
    // and the loop goes on. MSG_DONTWAIT keeps recv from blocking past the bound.
    const ssize_t n = recv(ours_, &r, sizeof r, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof r))
      out.push_back(r);
    else if (n == 0)
      break;  // the sender's end closed
  }
  return out;
}

// The port is free again once the socket closes, hence the race a caller must expect. 0 means the
// bind failed.
int FreePort(const std::string& addr, int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in sa = Ipv4(addr, 0);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  close(fd);
  return port;
}

bool WaitForPort(const std::string& addr, int port, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    // The probe is a real connection, closed without a request, so the server under test sees it.
    // The bound is checked between attempts, and a bound of zero makes none.
    const int fd = ConnectTcp(addr, port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/qwdetect-XXXXXX";
  path_ = mkdtemp(tmpl);
}

TempDir::~TempDir() {
  // The error code form does not throw for a file system error, which a destructor must not let
  // out.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds bound) {
  return RunProgram(program, args, nullptr, bound);
}

int RunProgram(const std::string& program, const std::vector<std::string>& args, std::string* said,
               std::chrono::milliseconds bound) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.stdoutToNull = true;
  o.stderrToNull = true;
  // Standard error into an unnamed file of its own, read back at the end.
  const int errors = said ? ::memfd_create("stderr", MFD_CLOEXEC) : -1;
  // A memory file takes the output without a reader, so the child cannot stall on a full pipe
  // while the parent just waits for it.
  if (errors >= 0) o.stderrFd = errors;
  auto child = platform::Spawn(o);
  std::optional<int> code;
  if (child) code = child->waitOrKill(bound);
  if (said) {
    said->clear();
    if (!child) *said = "cannot start " + program;
    char buf[4096];
    ssize_t n;
    // The child's writes moved the file offset, which both sides share, so reading has to start
    // with a rewind.
    if (errors >= 0 && ::lseek(errors, 0, SEEK_SET) == 0)
      while ((n = ::read(errors, buf, sizeof buf)) > 0) said->append(buf, static_cast<std::size_t>(n));
    // The end says why; a long output keeps its last part.
    if (said->size() > 1000) *said = "..." + said->substr(said->size() - 1000);
    while (!said->empty() && std::isspace(static_cast<unsigned char>(said->back()))) said->pop_back();
    // Keeps the reason on one line. An output of 1500 bytes has by now become "..." and its last
    // 1000, less trailing blanks.
    for (char& c : *said)
      if (c == '\n') c = ' ';
  }
  if (errors >= 0) ::close(errors);
  // -1 covers both a program that did not start and one for which waitOrKill gave no exit code.
  return code ? *code : -1;
}

Child::~Child() {
  // An optional that was moved from still has a value, so p_ alone does not show that there is a
  // process to end.
  if (p_ && p_->valid()) p_->waitOrKill(std::chrono::milliseconds(0));
}

Child StartProgram(const std::string& program, const std::vector<std::string>& args, bool quiet) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = args;
  o.stdoutToNull = quiet;
  o.stderrToNull = quiet;
  auto child = platform::Spawn(o);
  return child ? Child(std::move(*child)) : Child();
}

std::optional<Nginx> StartNginx(const TempDir& dir, const std::string& addr, const std::string& root,
                                const std::string& extra, int port) {
  // A free port may be taken by the time nginx binds it: then another one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    Nginx n;
    n.port = port ? port : FreePort(addr);
    n.accessLog = dir.file("access.log");
    const std::string conf = dir.file("nginx.conf");
    const std::string t = dir.path();
    // Written anew on each attempt, since the port may differ. With no daemon and no master
    // process, the child started below is the server itself, so its state and its end are those of
    // nginx. Pid, log and temporary paths lie in `dir`, apart from any system nginx.
    WriteFile(conf,
              "daemon off; master_process off; worker_processes 1;\n"
              "pid " +
                  t + "/nginx.pid; error_log " + t +
                  "/error.log;\n"
                  "events { worker_connections 64; }\n"
                  "http {\n"
                  "  include /etc/nginx/mime.types;\n"
                  "  types { video/x-flv flv; video/x-ms-asf asf; video/x-ms-wmv wmv; audio/x-ms-wma wma; }\n"
                  "  client_body_temp_path " +
                  t + "/cb; proxy_temp_path " + t + "/px; fastcgi_temp_path " + t +
                  "/fc;\n"
                  "  uwsgi_temp_path " +
                  t + "/uw; scgi_temp_path " + t +
                  "/sc;\n"
                  "  log_format own '$request own=[$http_x_quarrow_own] ua=[$http_user_agent] ref=[$http_referer]';\n"
                  "  access_log " +
                  n.accessLog +
                  " own;\n"
                  "  server { listen " +
                  addr + ":" + std::to_string(n.port) + "; root " + root + ";\n" + extra +
                  "  }\n"
                  "}\n");
    n.process = StartProgram("nginx", {"-p", t, "-c", conf, "-e", t + "/error.log"});
    // A program that cannot be started will not start on another port either, so there is no
    // retry.
    if (!n.process.valid()) return std::nullopt;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Short waits for the port alternate with a look at the process, so an nginx that quit, say
    // because its port was taken, ends the wait long before 15 seconds. `n` then goes out of scope
    // and its Child is cleaned up before the next attempt.
    while (std::chrono::steady_clock::now() < end && n.process->running()) {
      if (WaitForPort(addr, n.port, std::chrono::milliseconds(100))) return n;
    }
    if (port) return std::nullopt;  // a port the caller named: nothing else to try
  }
  return std::nullopt;
}

namespace {

bool ReadMac(const std::string& ns, const std::string& dev, std::array<std::uint8_t, 6>& mac) {
  TempDir dir;
  const std::string out = dir.file("link");
  // RunProgram discards standard output, so a shell redirects it into a file.
  if (RunProgram("/bin/sh", {"-c", "ip -n '" + ns + "' -o link show '" + dev + "' > '" + out + "'"}) != 0) return false;
  const std::string text = ReadFile(out);
  const auto at = text.find("link/ether ");
  if (at == std::string::npos) return false;
  unsigned v[6];
  // 11 is the length of "link/ether ". From "link/ether 02:00:00:00:00:0a" the scan starts at "02"
  // and the last byte becomes 10.
  if (std::sscanf(text.c_str() + at + 11, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(v[i]);
  return true;
}

}  // namespace

// Can stop half way: whatever was made by then stays recorded in the members, and the destructor
// removes it. On success the calling thread is left in the "here" namespace.
bool TwoHosts::Make(std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    return false;
  };
  std::random_device rd;
  // Process id and random number keep the names of parallel runs apart, as named namespaces are
  // shared by the whole machine.
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(rd() % 100000);
  here_ = "qwhere-" + tag;
  there_ = "qwthere-" + tag;
  // The reason quotes ip itself: "ip -n ... failed" alone hides, say, that
  // it could not make the mounts a namespace needs.
  auto ip = [&](const std::vector<std::string>& args) {
    std::string said;
    if (RunProgram("ip", args, &said) == 0) return true;
    std::string line = "ip";
    for (const std::string& a : args) line += " " + a;
    return fail(line + " failed: " + said);
  };
  if (!ip({"netns", "add", here_})) {
    // An empty name tells the destructor that there is nothing to delete.
    here_.clear();
    return false;
  }
  if (!ip({"netns", "add", there_})) {
    there_.clear();
    return false;
  }
  // The order counts: both namespaces must exist before the veth pair is laid between them, and
  // the pair before its ends get addresses.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", "vhere", "netns", here_, "type", "veth", "peer", "name", "vthere", "netns", there_},
      {"-n", here_, "link", "set", "lo", "up"},
      {"-n", there_, "link", "set", "lo", "up"},
      {"-n", here_, "addr", "add", hereAddr + "/24", "broadcast", broadcast, "dev", "vhere"},
      {"-n", there_, "addr", "add", thereAddr + "/24", "broadcast", broadcast, "dev", "vthere"},
      {"-n", here_, "link", "set", "vhere", "up"},
      {"-n", there_, "link", "set", "vthere", "up"},
  };
  for (const auto& step : steps)
    if (!ip(step)) return false;
  if (!ReadMac(here_, "vhere", hereMac_) || !ReadMac(there_, "vthere", thereMac_)) return fail("no link address");
  // ip keeps named namespaces under /run/netns; setns needs them as open descriptors.
  hereFd_ = open(("/run/netns/" + here_).c_str(), O_RDONLY | O_CLOEXEC);
  thereFd_ = open(("/run/netns/" + there_).c_str(), O_RDONLY | O_CLOEXEC);
  if (hereFd_ < 0 || thereFd_ < 0) return fail("cannot open the namespaces");
  // Interface numbers belong to a namespace, so this one is looked up inside it. There needs both
  // descriptors, which is why they are opened first.
  if (!There([&] { thereIndex_ = static_cast<int>(if_nametoindex("vthere")); }) || thereIndex_ == 0)
    return fail("cannot enter the other host");
  if (setns(hereFd_, CLONE_NEWNET) != 0) return fail("cannot enter this host's namespace");
  return true;
}

// False means either that `f` never ran or that the way back failed after it ran. `f` must return
// normally, as the switch back is the statement after it.
bool TwoHosts::There(const std::function<void()>& f) {
  if (setns(thereFd_, CLONE_NEWNET) != 0) return false;
  f();
  return setns(hereFd_, CLONE_NEWNET) == 0;
}

int TwoHosts::RawSocketThere() {
  int fd = -1;
  There([&] {
    // A packet socket with protocol 0 receives no frames, so this one is for sending. It stays in
    // the other namespace after the thread has come back.
    fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = thereIndex_;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

TwoHosts::~TwoHosts() {
  if (hereFd_ >= 0) close(hereFd_);
  if (thereFd_ >= 0) close(thereFd_);
  // This removes the name; the namespace itself lasts as long as a thread or socket still uses it.
  if (!here_.empty()) RunProgram("ip", {"netns", "del", here_});
  if (!there_.empty()) RunProgram("ip", {"netns", "del", there_});
}

std::vector<std::uint8_t> TcpFrame(const std::array<std::uint8_t, 6>& dstMac, const std::array<std::uint8_t, 6>& srcMac,
                                   const std::string& src, const std::string& dst, int sport, int dport,
                                   const std::string& payload) {
  std::vector<std::uint8_t> f(14 + 20 + 20 + payload.size(), 0);
  std::copy(dstMac.begin(), dstMac.end(), f.begin());
  std::copy(srcMac.begin(), srcMac.end(), f.begin() + 6);
  // With the zero in f[13] this is 0x0800, IPv4.
  f[12] = 0x08;
  std::uint8_t* ip = f.data() + 14;
  // The IPv4 length leaves out the 14 Ethernet bytes: a payload of 100 gives 140, stored as 0x00
  // 0x8C.
  const std::size_t total = 40 + payload.size();
  ip[0] = 0x45;
  ip[2] = static_cast<std::uint8_t>(total >> 8);
  ip[3] = static_cast<std::uint8_t>(total);
  ip[8] = 64;
  ip[9] = 6;
  inet_pton(AF_INET, src.c_str(), ip + 12);
  inet_pton(AF_INET, dst.c_str(), ip + 16);
  // Summed while the checksum bytes are still zero, as the algorithm requires, so the fields above
  // must be set first. Carries are folded back in: 0x2A3F1 becomes 0xA3F3, and its complement
  // 0x5C0C is stored high byte first. The TCP checksum stays zero.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<std::uint8_t>(~sum >> 8);
  ip[11] = static_cast<std::uint8_t>(~sum);
  std::uint8_t* tcp = ip + 20;
  tcp[0] = static_cast<std::uint8_t>(sport >> 8);
  tcp[1] = static_cast<std::uint8_t>(sport);
  tcp[2] = static_cast<std::uint8_t>(dport >> 8);
  tcp[3] = static_cast<std::uint8_t>(dport);
  // The high four bits count 32-bit words: 5, a 20-byte header without options, so the payload
  // starts at 14 + 20 + 20 = 54.
  tcp[12] = 0x50;
  tcp[13] = 0x18;  // PSH, ACK
  tcp[14] = 0xFF;
  std::copy(payload.begin(), payload.end(), f.begin() + 54);
  return f;
}

struct TrafficTicker::Impl {
  std::atomic<bool> stop{false};
  std::thread thread;
};

TrafficTicker::TrafficTicker() : impl_(new Impl) {
  // The thread gets its own copy of the pointer, so it does not depend on the TrafficTicker object
  // itself.
  impl_->thread = std::thread([impl = impl_] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in sa = Ipv4("127.0.0.9", 9);
    while (!impl->stop.load()) {
      sendto(fd, "tick", 4, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    close(fd);
  });
}

TrafficTicker::~TrafficTicker() {
  impl_->stop = true;
  // The thread reads `stop` through impl_, so it must have ended before the delete. The join can
  // take about one 100 ms sleep.
  impl_->thread.join();
  delete impl_;
}

}  // namespace testnet
