// End to end through the library's entry points against nginx's RTMP module,
// with media made by ffmpeg and the outputs checked by ffmpeg and flvmeta.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "rtmp/Tidepull.h"
#include "tests/rtmp/Loopback.h"
#include "tests/rtmp/Pcap.h"
#include "tests/rtmp/Peers.h"
#include "tests/rtmp/PlayParams.h"
#include "tests/support/Capability.h"
#include "tests/support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_mu;
std::vector<RtmpDownloadStatus> g_statuses;
void Collect(const RtmpDownloadStatus* s) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_statuses.push_back(*s);
}

struct Result {
  std::vector<RtmpDownloadStatus> statuses;
  int finals = 0;
  RtmpDownloadStatus last{};
  std::vector<int> codes;
};

// Forwards loopback connections to a target port. Can cut connections after a
// number of server bytes and slow the server's bytes down.
class Relay {
 public:
  Relay(int target, std::function<std::size_t(int index)> cutAfter, std::size_t bytesPerSecond = 0)
      : target_(target), cutAfter_(std::move(cutAfter)), rate_(bytesPerSecond) {
    fd_ = loopback::Listen(port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    for (auto& t : pairs_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string VodUrl() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/vod"; }
  int connections() const { return count_; }
  // Drops every open connection, as a server that goes away does.
  void CutAll() { ++generation_; }
  // Closes a connection as soon as this text has passed to the client.
  void CutAfter(const std::string& text) { cutText_ = text; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int index = count_++;
      pairs_.emplace_back([this, client, index] { Pump(client, index); });
    }
  }
  void Pump(int client, int index) {
    // A backend that is restarting gets a few seconds to come back.
    int server = -1;
    for (int attempt = 0; attempt < 100 && server < 0 && !stop_; ++attempt) {
      server = loopback::Connect(target_);
      if (server < 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (server < 0) {
      close(client);
      return;
    }
    const std::size_t cut = cutAfter_(index);
    const int generation = generation_;
    std::size_t down = 0;
    std::string seen;
    const auto start = Clock::now();
    std::vector<char> buf(16384);
    while (!stop_ && generation == generation_) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      if (p[0].revents) {
        const ssize_t n = recv(client, buf.data(), buf.size(), 0);
        if (n <= 0 || send(server, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (p[1].revents) {
        const std::size_t want = std::min(buf.size(), cut - down);
        const ssize_t n = recv(server, buf.data(), want, 0);
        if (n <= 0 || send(client, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
        down += static_cast<std::size_t>(n);
        if (down >= cut) break;
        if (!cutText_.empty()) {
          seen.append(buf.data(), static_cast<std::size_t>(n));
          if (seen.find(cutText_) != std::string::npos) break;
          if (seen.size() > 4096) seen.erase(0, seen.size() - cutText_.size());
        }
        if (rate_) {
          const auto due = start + std::chrono::microseconds(down * 1000000 / rate_);
          std::this_thread::sleep_until(due);
        }
      }
    }
    close(server);
    close(client);
  }
  int fd_ = -1;
  int port_ = 0;
  int target_;
  std::function<std::size_t(int)> cutAfter_;
  std::size_t rate_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::atomic<int> generation_{0};
  std::string cutText_;
  std::thread thread_;
  std::vector<std::thread> pairs_;
};

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nginx", "ffmpeg", "flvmeta"})
      if (!peers::Have(tool)) GTEST_SKIP() << tool << " is not installed";
    if (access("/usr/lib/nginx/modules/ngx_rtmp_module.so", R_OK) != 0) GTEST_SKIP() << "no RTMP module for nginx";
    dir_ = peers::MakeTempDir("e2e");
    ASSERT_TRUE(nginx_.Start(dir_ + "/nginx"));
    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_statuses.clear();
    }
    ASSERT_EQ(pzInitRTMPDownloader(Collect), 0);
  }
  void TearDown() override {
    pzUninitRTMPDownloader();
    nginx_.Stop();
    if (HasFailure()) {
      std::printf("kept for inspection: %s\n", dir_.c_str());  // nginx's log is in nginx/
    } else {
      peers::RemoveTree(dir_);
    }
  }
  void Serve(const std::string& name) {
    ASSERT_TRUE(peers::CopyFile(peers::Media(name), nginx_.MediaDir() + "/" + name));
  }

  // Starts a download through the entry points; `guid` names it.
  std::int32_t Start(std::uint8_t id, const std::string& tcUrl, const std::string& app, const std::string& play,
                     const std::string& out, int retries = 1) {
    std::uint8_t guid[16] = {id, 0x42};
    const RtmpStreamParams p = rtmptest::PlayParams(app.c_str(), tcUrl, play.c_str());
    return pzStartRTMPDownload(guid, &p, retries, out.c_str());
  }
  // Waits for the final status of download `id` and collects what it reported.
  Result Finish(std::uint8_t id, int timeoutMs = 60000) {
    Result r;
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(g_mu);
        r = Result{};
        for (const auto& s : g_statuses) {
          if (s.guid[0] != id) continue;
          r.statuses.push_back(s);
          r.codes.push_back(s.code);
          r.last = s;
          if (s.code == dscFailed || s.code == dscFinished) ++r.finals;
        }
      }
      if (r.finals > 0 || Clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
  }
  void CheckLiveEnd(const char* app);
  Result Download(const std::string& tcUrl, const std::string& app, const std::string& play, const std::string& out,
                  int retries = 1) {
    EXPECT_EQ(Start(1, tcUrl, app, play, out, retries), 0);
    return Finish(1);
  }

  std::string dir_;
  peers::Nginx nginx_;
};

TEST_F(E2E, VideoOnDemandOfAnFlv) {
  Serve("clip.flv");
  const std::string out = dir_ + "/clip-out.flv";
  const Result r = Download(nginx_.Url("vod"), "vod", "clip.flv", out);
  ASSERT_EQ(r.finals, 1);
  EXPECT_EQ(r.last.code, dscFinished);
  EXPECT_EQ(r.last.percent, 100);
  EXPECT_NEAR(r.last.duration, 10000, 100);
  for (int code : r.codes)
    EXPECT_TRUE(code == dscWaiting || code == dscStarted || code == dscDownloading || code == dscFinished) << code;
  EXPECT_EQ(r.last.bytesWritten, std::filesystem::file_size(out));
  EXPECT_EQ(peers::Packets(out), peers::Packets(peers::Media("clip.flv")));
  EXPECT_EQ(peers::FlvmetaErrors(out), std::vector<std::string>{});
  EXPECT_EQ(pzStopRTMPDownload(r.last.guid), kTidepullNoSession);
  // nginx logged the play in the test's own folder, not in the system's log,
  // once it saw the session end: waited for, never read once.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(nginx_.AccessLog()).find("clip.flv") != std::string::npos; }, 10000))
      << testsupport::ReadFile(nginx_.AccessLog());
}

// The harness's nginx needs no privilege: it starts and serves for an
// ordinary user, writing only in that user's folder.
TEST_F(E2E, NginxServesAsAnUnprivilegedUser) {
  if (geteuid() != 0) QW_NEEDS_CAPABILITY("root, to start nginx as another user");
  const passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  const std::string home = dir_ + "/nobody";
  std::filesystem::create_directories(home + "/media");
  ASSERT_TRUE(peers::CopyFile(peers::Media("clip.flv"), home + "/media/clip.flv"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
    ASSERT_EQ(chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown(home.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  peers::Nginx unprivileged;
  ASSERT_TRUE(unprivileged.Start(home, nobody->pw_uid));
  const Result r = Download(unprivileged.Url("vod"), "vod", "clip.flv", dir_ + "/nobody-out.flv");
  // nginx writes the session's line when it sees the session end, which may
  // come after our download returned.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !testsupport::ReadFile(unprivileged.AccessLog()).empty(); }, 10000));
  unprivileged.Stop();
  ASSERT_EQ(r.finals, 1);
  EXPECT_EQ(r.last.code, dscFinished);
  struct stat st {};
  ASSERT_EQ(stat(unprivileged.AccessLog().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_GT(st.st_size, 0);
}

// The checker itself: a file cut short or with a stray tag header is found.
TEST_F(E2E, FlvCheckFindsDamageAtTheEnd) {
  const std::string good = peers::Media("clip.flv");
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::string damaged[] = {bytes.substr(0, bytes.size() - 2),
                                 bytes + std::string("\x09\x00\x00\x10\x00\x00\x00\x00\x00\x00\x00", 11)};
  EXPECT_EQ(peers::FlvmetaErrors(good), std::vector<std::string>{});
  for (const std::string& d : damaged) {
    const std::string path = dir_ + "/damaged.flv";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << d;
    EXPECT_NE(peers::FlvmetaErrors(path), std::vector<std::string>{});
  }
}

TEST_F(E2E, VideoOnDemandOfAnMp4) {
  Serve("clip.mp4");
  const std::string out = dir_ + "/mp4-out.flv";
  const Result r = Download(nginx_.Url("vod"), "vod", "mp4:clip.mp4", out);
  ASSERT_EQ(r.finals, 1);
  EXPECT_EQ(r.last.code, dscFinished);
  const auto got = peers::Packets(out);
  const auto source = peers::Packets(peers::Media("clip.mp4"));
  // nginx stops at the video's end and leaves out the last audio frames: every
  // packet it sends is the source's, in order.
  for (char stream : {'v', 'a'}) {
    const auto g = peers::StreamPackets(got, stream);
    const auto s = peers::StreamPackets(source, stream);
    ASSERT_LE(g.size(), s.size());
    EXPECT_GE(g.size() + 5, s.size()) << stream;
    EXPECT_TRUE(std::equal(g.begin(), g.end(), s.begin())) << stream;
  }
  // The server sends this metadata as a plain object; that is the only
  // complaint flvmeta may have, and rtmpdump's copy carries the same.
  for (const auto& e : peers::FlvmetaErrors(out)) EXPECT_EQ(e, "E70046");
  if (peers::Have("rtmpdump")) {
    const std::string ref = dir_ + "/ref.flv";
    peers::Run({"rtmpdump", "-q", "-r", nginx_.Url("vod") + "/mp4:clip.mp4", "-o", ref});
    EXPECT_EQ(peers::Packets(ref), got);
  }
}

TEST_F(E2E, MissingStreamOrApplicationFails) {
  Serve("clip.flv");
  const Result missing = Download(nginx_.Url("vod"), "vod", "nosuch.flv", dir_ + "/a.flv");
  ASSERT_EQ(missing.finals, 1);
  EXPECT_EQ(missing.last.code, dscFailed);
  // Why, for the program to show: kept after the session went, cut to fit.
  char why[256] = {}, small[8] = {};
  ASSERT_EQ(pzGetRTMPDownloadFailure(missing.last.guid, why, sizeof why), kTidepullOk);
  EXPECT_EQ(std::string(why).rfind("NetStream.Play.StreamNotFound", 0), 0u) << why;
  ASSERT_EQ(pzGetRTMPDownloadFailure(missing.last.guid, small, sizeof small), kTidepullOk);
  EXPECT_STREQ(small, "NetStre");
  ASSERT_EQ(Start(2, nginx_.Url("nosuchapp"), "nosuchapp", "clip.flv", dir_ + "/b.flv"), 0);
  const Result app = Finish(2);
  ASSERT_EQ(app.finals, 1);
  EXPECT_EQ(app.last.code, dscFailed);
}

// What a status callback read of a failure while it ran. It asks from a
// thread of its own first, waiting a bounded time, so that a library that
// holds its lock over the callback shows as a failure rather than a hang;
// then from the callback's own thread, as another program would.
struct AskedInCallback {
  std::mutex mu;
  bool failedSeen = false;
  bool answeredInTime = false;
  std::int32_t result = -1, resultHere = -1;
  std::string why, whyHere;
};
AskedInCallback g_asked;

void AskWhyOnFailure(const RtmpDownloadStatus* s) {
  if (s->code == dscFailed) {
    std::array<std::uint8_t, 16> guid;
    std::memcpy(guid.data(), s->guid, guid.size());
    auto answer = std::make_shared<std::promise<std::pair<std::int32_t, std::string>>>();
    auto answered = answer->get_future();
    // Left to finish on its own: held up by a lock, it ends once the
    // callback has returned.
    std::thread([guid, answer] {
      char why[256] = {};
      const std::int32_t r = pzGetRTMPDownloadFailure(guid.data(), why, sizeof why);
      answer->set_value({r, why});
    }).detach();
    const bool inTime = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::lock_guard<std::mutex> lock(g_asked.mu);
    g_asked.failedSeen = true;
    g_asked.answeredInTime = inTime;
    if (inTime) {
      std::tie(g_asked.result, g_asked.why) = answered.get();
      char why[256] = {};
      g_asked.resultHere = pzGetRTMPDownloadFailure(guid.data(), why, sizeof why);
      g_asked.whyHere = why;
    }
  }
  Collect(s);
}

TEST_F(E2E, StatusCallbackAsksWhyItFailed) {
  pzUninitRTMPDownloader();
  ASSERT_EQ(pzInitRTMPDownloader(AskWhyOnFailure), 0);
  Serve("clip.flv");
  ASSERT_EQ(Start(4, nginx_.Url("vod"), "vod", "nosuch.flv", dir_ + "/asked.flv"), 0);
  const Result r = Finish(4);
  ASSERT_EQ(r.finals, 1);
  EXPECT_EQ(r.last.code, dscFailed);
  std::lock_guard<std::mutex> lock(g_asked.mu);
  ASSERT_TRUE(g_asked.failedSeen);
  ASSERT_TRUE(g_asked.answeredInTime) << "the reason could not be read while the status was handled";
  EXPECT_EQ(g_asked.result, kTidepullOk);
  EXPECT_EQ(g_asked.why.rfind("NetStream.Play.StreamNotFound", 0), 0u) << g_asked.why;
  EXPECT_EQ(g_asked.resultHere, kTidepullOk);
  EXPECT_EQ(g_asked.whyHere, g_asked.why);
}

// True when `part` is a contiguous run of `whole`.
bool ContiguousRun(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  if (part.empty()) return false;
  return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

// A stream published live by ffmpeg ends as finished when the publisher stops.
void E2E::CheckLiveEnd(const char* app) {
  peers::Process publisher;
  ASSERT_TRUE(publisher.Start({"ffmpeg", "-loglevel", "error", "-re", "-i", peers::Media("clip.flv"), "-c", "copy",
                               "-f", "flv", nginx_.Url(app) + "/s"}));
  // Played once nginx has the stream published, however long ffmpeg takes to start.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return testsupport::ReadFile(nginx_.ErrorLog()).find("publish: name='s'") != std::string::npos; }, 20000))
      << testsupport::ReadFile(nginx_.ErrorLog());
  const std::string out = dir_ + "/" + app + ".flv";
  ASSERT_EQ(Start(3, nginx_.Url(app), app, "s", out), 0);
  const Result r = Finish(3, 30000);
  EXPECT_TRUE(publisher.Wait(15000));
  ASSERT_EQ(r.finals, 1);
  EXPECT_EQ(r.last.code, dscFinished);
  EXPECT_EQ(r.last.duration, -1);
  const auto got = peers::Packets(out);
  const auto source = peers::Packets(peers::Media("clip.flv"));
  for (char stream : {'v', 'a'}) {
    const auto g = peers::StreamPackets(got, stream);
    const auto s = peers::StreamPackets(source, stream);
    ASSERT_GT(g.size(), 10u);
    EXPECT_TRUE(ContiguousRun(g, s)) << "stream " << stream;
  }
}

TEST_F(E2E, LiveStreamWithUnpublishNotifyEnds) { CheckLiveEnd("live_end"); }
TEST_F(E2E, LiveStreamWithStreamEofOnlyEnds) { CheckLiveEnd("live"); }

// Every source packet in order; a packet may repeat once at a join.
bool WholeWithJoins(const std::vector<std::string>& got, const std::vector<std::string>& source, int maxRepeats) {
  std::vector<std::string> g;
  int repeats = 0;
  for (const auto& p : got) {
    if (!g.empty() && g.back() == p) {
      ++repeats;
      continue;
    }
    g.push_back(p);
  }
  return repeats <= maxRepeats && g == source;
}

// A resumed download of clip.flv holds the whole clip and is a sound FLV.
void ExpectResumedWhole(const std::string& out, int maxRepeats) {
  const auto got = peers::Packets(out);
  const auto source = peers::Packets(peers::Media("clip.flv"));
  for (char stream : {'v', 'a'}) {
    EXPECT_TRUE(WholeWithJoins(peers::StreamPackets(got, stream), peers::StreamPackets(source, stream), maxRepeats))
        << stream;
  }
  EXPECT_EQ(peers::FlvmetaErrors(out), std::vector<std::string>{});
}

// Timestamps of the audio and video tags from `from` on.
std::vector<std::uint32_t> MediaTimes(const std::string& flv, std::size_t from) {
  std::vector<std::uint32_t> out;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(flv[i])); };
  for (std::size_t pos = from; pos + 15 <= flv.size();) {
    const std::size_t size = (byte(pos + 1) << 16) | (byte(pos + 2) << 8) | byte(pos + 3);
    if (flv[pos] == 8 || flv[pos] == 9)
      out.push_back((byte(pos + 4) << 16) | (byte(pos + 5) << 8) | byte(pos + 6) | (byte(pos + 7) << 24));
    pos += 11 + size + 4;
  }
  return out;
}

std::string WholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A live stream paused and resumed (the engine stops the download and starts
// it again on the same file) continues its file: what was captured stays,
// and the new tags follow the last one written.
TEST_F(E2E, PausedLiveStreamContinuesItsFile) {
  peers::Process publisher;
  ASSERT_TRUE(
      publisher.Start({"ffmpeg", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", peers::Media("clip.flv"),
                       "-t", "40", "-c", "copy", "-f", "flv", nginx_.Url("live") + "/s"}));
  const std::string out = dir_ + "/paused.flv";
  auto grows = [&](std::uintmax_t past) {
    for (int i = 0; i < 1500; ++i) {
      std::error_code ec;
      if (std::filesystem::file_size(out, ec) > past && !ec) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const std::uint8_t guid[16] = {20, 0x42};
  ASSERT_EQ(Start(20, nginx_.Url("live"), "live", "s", out), 0);
  ASSERT_TRUE(grows(200000));
  ASSERT_EQ(pzStopRTMPDownload(guid), 0);
  const std::string first = WholeFile(out);
  const std::vector<std::uint32_t> firstTimes = MediaTimes(first, 13);
  ASSERT_FALSE(firstTimes.empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(Start(20, nginx_.Url("live"), "live", "s", out), 0);
  ASSERT_TRUE(grows(first.size() + 200000));
  ASSERT_EQ(pzStopRTMPDownload(guid), 0);
  publisher.Stop();

  const std::string both = WholeFile(out);
  ASSERT_GT(both.size(), first.size());
  EXPECT_EQ(both.compare(0, first.size(), first), 0) << "the first part was rewritten";
  const std::uint32_t last = *std::max_element(firstTimes.begin(), firstTimes.end());
  const std::vector<std::uint32_t> later = MediaTimes(both, first.size());
  ASSERT_FALSE(later.empty());
  EXPECT_GT(later.front(), last);
  for (std::uint32_t t : later) EXPECT_GE(t, last);
  // nginx relays the publisher's metadata as a plain object, flvmeta's one
  // complaint (as for the MP4 above).
  for (const auto& e : peers::FlvmetaErrors(out)) EXPECT_EQ(e, "E70046");
  // Both parts are read back as one stream.
  const std::string firstPath = dir_ + "/first.flv";
  std::ofstream(firstPath, std::ios::binary) << first;
  EXPECT_GT(peers::StreamPackets(peers::Packets(out), 'v').size(),
            peers::StreamPackets(peers::Packets(firstPath), 'v').size());
}

TEST_F(E2E, ResumeThroughACutConnection) {
  Serve("clip.flv");
  Relay relay(nginx_.port(), [](int index) { return index == 0 ? std::size_t{600000} : SIZE_MAX; });
  const std::string out = dir_ + "/resumed.flv";
  const Result r = Download(relay.VodUrl(), "vod", "clip.flv", out);
  ASSERT_EQ(r.finals, 1);
  EXPECT_EQ(r.last.code, dscFinished);
  EXPECT_EQ(relay.connections(), 2);
  ExpectResumedWhole(out, 1);
}

// The server's connection ends right after "NetStream.Play.Complete": the
// download is finished, not resumed, and the file stays whole.
TEST_F(E2E, CloseRightAfterCompleteFinishes) {
  Serve("clip.flv");
  Relay relay(nginx_.port(), [](int) { return SIZE_MAX; });
  relay.CutAfter("NetStream.Play.Complete");
  const std::string out = dir_ + "/complete.flv";
  const Result r = Download(relay.VodUrl(), "vod", "clip.flv", out);
  ASSERT_EQ(r.finals, 1);
  EXPECT_EQ(r.last.code, dscFinished);
  EXPECT_EQ(relay.connections(), 1);
  EXPECT_EQ(peers::Packets(out), peers::Packets(peers::Media("clip.flv")));
}

TEST_F(E2E, SixCutsFail) {
  Serve("clip.flv");
  Relay relay(nginx_.port(), [](int) { return std::size_t{300000}; });
  const Result r = Download(relay.VodUrl(), "vod", "clip.flv", dir_ + "/cut.flv");
  ASSERT_EQ(r.finals, 1);
  EXPECT_EQ(r.last.code, dscFailed);
  EXPECT_EQ(relay.connections(), 6);
}

TEST_F(E2E, ResumeAfterTheServerRestarts) {
  Serve("clip.flv");
  // Slowed to about 2 s for the clip, so the restart lands in the middle.
  Relay relay(
      nginx_.port(), [](int) { return SIZE_MAX; }, 700000);
  const std::string out = dir_ + "/restart.flv";
  ASSERT_EQ(Start(5, relay.VodUrl(), "vod", "clip.flv", out, 3), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  nginx_.Stop();
  relay.CutAll();
  ASSERT_TRUE(nginx_.Restart());
  const Result r = Finish(5);
  ASSERT_EQ(r.finals, 1);
  EXPECT_EQ(r.last.code, dscFinished);
  EXPECT_GE(relay.connections(), 2);
  ExpectResumedWhole(out, 2);
}

TEST_F(E2E, TimestampsPastTheExtendedLimit) {
  Serve("late.flv");
  const std::string out = dir_ + "/late-out.flv";
  const Result r = Download(nginx_.Url("vod"), "vod", "late.flv", out);
  ASSERT_EQ(r.finals, 1) << "last status " << r.last.code << " at " << r.last.position << " ms, " << r.last.bytesWritten
                         << " bytes";
  EXPECT_EQ(r.last.code, dscFinished);
  EXPECT_GT(r.last.position, 0xFFFFFFu);
  EXPECT_EQ(peers::Packets(out), peers::Packets(peers::Media("late.flv")));
}

TEST_F(E2E, StopReturnsQuicklyInEveryState) {
  Serve("clip.flv");
  Relay slow(
      nginx_.port(), [](int) { return SIZE_MAX; }, 100000);
  int silentPort = 0;
  const int silentFd = loopback::Listen(silentPort, 4);  // listens, never accepts
  const std::string silent = "rtmp://127.0.0.1:" + std::to_string(silentPort) + "/vod";
  const std::string refused = "rtmp://127.0.0.1:" + std::to_string(peers::FreePort()) + "/vod";
  const std::string downloading = "rtmp://127.0.0.1:" + std::to_string(slow.port()) + "/vod";
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {{"downloading", downloading}, {"handshake", silent}, {"retry pause", refused}};
  std::uint8_t id = 10;
  for (const Case& c : cases) {
    ASSERT_EQ(Start(id, c.url, "vod", "clip.flv", dir_ + "/stop.flv", 5), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::uint8_t guid[16] = {id, 0x42};
    EXPECT_EQ(pzStopRTMPDownload(guid), 0) << c.name;
    ++id;
  }
  close(silentFd);
  ASSERT_EQ(Start(id, downloading, "vod", "clip.flv", dir_ + "/stop2.flv"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  pzUninitRTMPDownloader();
}

TEST_F(E2E, EntryPointsRefuseWhatTheyMust) {
  RtmpStreamParams p{};
  p.pApp = p.pFlashver = p.pswfURL = p.ppageURL = p.pStreamName = "";
  p.ptcURL = "rtmp://127.0.0.1/vod";
  const std::uint8_t guid[16] = {0x77};
  p.nDstPort = 443;
  EXPECT_EQ(pzStartRTMPDownload(guid, &p, 1, "/dev/null"), kTidepullFailed);
  p.nDstPort = 80;
  EXPECT_EQ(pzStartRTMPDownload(guid, &p, 1, "/dev/null"), kTidepullFailed);
  EXPECT_EQ(pzPauseRTMPDownload(guid, 1), kTidepullNoSession);
  EXPECT_EQ(pzSeekRTMPDownload(guid, 10), kTidepullNoSession);
  EXPECT_EQ(pzStopRTMPDownload(guid), kTidepullNoSession);
  char why[16];
  EXPECT_EQ(pzGetRTMPDownloadFailure(guid, why, sizeof why), kTidepullNoSession) << "it never failed";
  EXPECT_EQ(pzGetRTMPDownloadFailure(guid, why, 0), kTidepullFailed);
  EXPECT_EQ(pzGetRTMPDownloadFailure(guid, nullptr, sizeof why), kTidepullFailed);
  EXPECT_EQ(pzStartRTMPDownloadWithBuf(1, 2, 3, 4, 5, 6), 0);
  EXPECT_EQ(pzInitRTMPDownloader(Collect), 0);  // already initialised
}

std::mutex g_sniffMu;
std::vector<std::string> g_sniffed;  // "app tcUrl play"
void Sniffed(const RtmpStreamParams* p) {
  std::lock_guard<std::mutex> lock(g_sniffMu);
  g_sniffed.push_back(std::string(p->pApp) + " " + p->ptcURL + " " + p->pStreamName);
}

// Our own downloader's connection, captured on the wire, is never reported;
// rtmpdump's, fed through the same entry points, is.
TEST_F(E2E, OwnTrafficIsNeverReported) {
  if (!peers::Have("tcpdump") || geteuid() != 0) QW_NEEDS_CAPABILITY("capturing needs tcpdump and root");
  Serve("clip.flv");
  const std::string capture = dir_ + "/own.pcap", log = dir_ + "/tcpdump.log";
  peers::Process tcpdump;
  ASSERT_TRUE(tcpdump.Start({"tcpdump", "-i", "lo", "--immediate-mode", "-U", "-s", "0", "-w", capture,
                             "tcp dst port " + std::to_string(nginx_.port())},
                            log));
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.find("listening on") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Result r = Download(nginx_.Url("vod"), "vod", "clip.flv", dir_ + "/own.flv");
  ASSERT_EQ(r.last.code, dscFinished);
  // The whole connection is in the capture once its close is.
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        const auto got = pcap::ReadTcp(capture);
        return std::any_of(got.begin(), got.end(), [](const pcap::Segment& s) { return s.fin; });
      },
      10000));
  tcpdump.Stop();
  const auto own = pcap::ReadTcp(capture);
  ASSERT_GT(own.size(), 3u);

  ASSERT_EQ(pzInitRTMPSniffer(Sniffed), 0);
  for (const auto& s : own) {
    const int dport = s.dport == nginx_.port() ? 1935 : s.dport;
    ASSERT_EQ(pzStartRTMPSniffer(0, s.payload.data(), static_cast<std::int32_t>(s.payload.size()), s.sport, dport), 0);
  }
  std::ifstream portFile(std::string(QW_SOURCE_DIR) + "/tests/rtmp/data/captures.txt");
  std::string a, b, c;
  int capturedPort = 0;
  portFile >> a >> b >> c >> capturedPort;
  for (const auto& s : pcap::ReadTcp(std::string(QW_SOURCE_DIR) + "/tests/rtmp/data/rtmpdump.pcap")) {
    const int dport = s.dport == capturedPort ? 1935 : s.dport;
    pzStartRTMPSniffer(0, s.payload.data(), static_cast<std::int32_t>(s.payload.size()), s.sport, dport);
  }
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_sniffMu);
      if (!g_sniffed.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pzUninitRTMPSniffer(), 0);
  std::lock_guard<std::mutex> lock(g_sniffMu);
  EXPECT_EQ(g_sniffed, std::vector<std::string>{"vod rtmp://127.0.0.1:" + std::to_string(capturedPort) + "/vod clip"});
  EXPECT_EQ(pzStartRTMPSniffer(0, own[0].payload.data(), 1, 1, 1935), kTidepullNotInitialised);
}

}  // namespace
