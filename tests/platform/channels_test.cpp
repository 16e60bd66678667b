// The report channel, the rendezvous hand-over and the termination signal,
// over real sockets and real signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/Fd.h"
#include "platform/Rendezvous.h"
#include "platform/ReportChannel.h"
#include "platform/TerminationSignal.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// A zero `ms` makes this a plain check that does not wait. A descriptor with only an error or a
// hang-up flagged counts as not readable, because POLLIN itself is required.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
}

}  // namespace

// ---- report channel

TEST(ReportChannel, ExactSizeMessagesOnly) {
  auto ch = platform::MakeReportChannel();
  ASSERT_TRUE(ch);
  EXPECT_TRUE(platform::IsSeqPacketSocket(ch->ours.get()));
  EXPECT_TRUE(platform::IsSeqPacketSocket(ch->theirs.get()));
  EXPECT_NE(::fcntl(ch->theirs.get(), F_GETFD) & FD_CLOEXEC, 0);

  // The refused sizes, 63 and 65, sit between two good ones. The last 64-byte message would be
  // refused or differ if any of the 65-byte message before it were still queued.
  constexpr std::size_t kSize = 64;
  struct Case {
    std::size_t sent;
    bool taken;
  } cases[] = {{kSize, true}, {kSize - 1, false}, {kSize + 1, false}, {kSize, true}};
  for (const Case& c : cases) {
    std::string msg(c.sent, 'x');
    // The first byte carries the size, so messages of different lengths also differ in content and
    // a mix-up would show in the memcmp.
    msg[0] = static_cast<char>(c.sent);
    ASSERT_TRUE(platform::SendExact(ch->theirs.get(), msg.data(), msg.size())) << c.sent;
    char out[kSize] = {};
    EXPECT_EQ(platform::ReceiveExact(ch->ours.get(), out, kSize), c.taken) << c.sent;
    if (c.taken) {
      EXPECT_EQ(std::memcmp(out, msg.data(), kSize), 0);
    }
  }
  // Every message was consumed, refused or not.
  char buf[8];
  EXPECT_EQ(platform::ReceiveMessage(ch->ours.get(), buf, sizeof buf).kind, platform::Received::kNone);

  // A longer message shows as truncated.
  const std::string longer(20, 'y');
  // Twenty bytes go into the 8-byte `buf`, so the message still counts as one message but is
  // marked as cut.
  ASSERT_TRUE(platform::SendExact(ch->theirs.get(), longer.data(), longer.size()));
  const auto got = platform::ReceiveMessage(ch->ours.get(), buf, sizeof buf);
  EXPECT_EQ(got.kind, platform::Received::kMessage);
  EXPECT_TRUE(got.truncated);

  // The other end gone: an empty read, and a send fails without SIGPIPE.
  ch->theirs.reset();
  EXPECT_EQ(platform::ReceiveMessage(ch->ours.get(), buf, sizeof buf).kind, platform::Received::kEmpty);
  int error = 0;
  EXPECT_FALSE(platform::SendExact(ch->ours.get(), buf, sizeof buf, &error));
  EXPECT_EQ(error, EPIPE);
}

TEST(ReportChannel, OnlySeqPacketUnixSocketsPass) {
  int sv[2];
  // The stream pair has the right address family but the wrong type, while the pipe below is not a
  // socket at all. Each fails a different part of the check.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  platform::UniqueFd a(sv[0]), b(sv[1]);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  platform::UniqueFd r(p[0]), w(p[1]);
  EXPECT_FALSE(platform::IsSeqPacketSocket(a.get()));
  EXPECT_FALSE(platform::IsSeqPacketSocket(r.get()));
  EXPECT_FALSE(platform::IsSeqPacketSocket(-1));
}

// ---- rendezvous

TEST(Rendezvous, HandOverIsAcknowledged) {
  testsupport::ScratchDir dir("rendezvous-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = (dir / "TFrmPlayer.Test Player").string();
  // The closing NUL is part of the message. It must be sent with `size()`, since a length taken
  // from the C string would drop it.
  const std::string message = std::string(" \"/a b/c.flv\"") + '\0';

  EXPECT_EQ(platform::RendezvousSend(path, message.data(), message.size(), 500ms).kind,
            platform::RendezvousResult::kNoListener);

  platform::UniqueFd listener = platform::RendezvousListen(path);
  ASSERT_TRUE(listener);
  // The sender waits for an acknowledgement, so taking and sending have to run at the same time.
  // On one thread, the send would use up its whole limit.
  auto taken =
      std::async(std::launch::async, [&] { return platform::RendezvousTakeOne(listener.get(), 4096, 5000ms); });
  EXPECT_EQ(platform::RendezvousSend(path, message.data(), message.size(), 5000ms).kind,
            platform::RendezvousResult::kSent);
  const auto got = taken.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, message);

  // A listener that never answers: the sender gives up after its limit.
  EXPECT_EQ(platform::RendezvousSend(path, message.data(), message.size(), 200ms).kind,
            platform::RendezvousResult::kNoAck);

  // A stale file from a listener that died is replaced by the next one.
  listener.reset();
  // Closing a Unix socket leaves its file on disk, and a plain bind to that path would fail with
  // EADDRINUSE. Listening again therefore has to deal with the old file.
  platform::UniqueFd again = platform::RendezvousListen(path);
  EXPECT_TRUE(again);
}

// ---- termination signal

TEST(TerminationSignal, SignalsBecomeReadableAndDefaultsReturn) {
  auto sig = platform::TerminationSignal::Install();
  ASSERT_TRUE(sig);
  EXPECT_FALSE(platform::TerminationSignal::Install()) << "one at a time";
  for (int s : {SIGTERM, SIGINT}) {
    EXPECT_FALSE(Readable(sig->fd(), 0));
    ASSERT_EQ(::raise(s), 0);
    EXPECT_TRUE(Readable(sig->fd(), 5000)) << s;
    // Each round starts by expecting nothing to read, so the signal just seen has to be drained
    // first, or the SIGINT round would fail at once.
    sig->Consume();
  }
  sig.reset();
  for (int s : {SIGTERM, SIGINT}) {
    struct sigaction now {};
    // With a null new action, sigaction only reads the current handler and changes nothing.
    ASSERT_EQ(::sigaction(s, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << s;
  }
  auto next = platform::TerminationSignal::Install();
  EXPECT_TRUE(next);
}
