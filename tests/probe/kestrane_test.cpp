/*
 * Calls the probe in-process against a local nginx, a silent socket and addresses it must refuse,
 * and compares the kind it returns. The server and its media files are made once and shared by the
 * tests through static pointers. ProbeOnce pairs a start with a stop, and the nginx access log
 * shows which requests were really sent.
 */
#include "probe/Kestrane.h"
#include "tests/probe/AsfFixtures.h"
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testnet;
using namespace std::chrono_literals;

namespace {

// Widens byte by byte, which is right for ASCII only.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

int ProbeOnce(const std::string& url) {
  const int kind = ValidatorStart(Wide(url).c_str());
  ValidatorStop();
  return kind;
}

// gtest builds a new object per test, so the shared state is static. dir_ marks the attempt: after
// a failed setup it stays set and nginx_ stays null, so later tests fail at the assertion without
// trying again.
class KestraneTest : public ::testing::Test {
 protected:
  // Fixtures and server come with the first test; a failure fails that test.
  void SetUp() override {
    if (!dir_) {
      dir_ = new TempDir;
      if (MakeAsfFixtures(dir_->file("www"))) {
        if (auto n = StartNginx(*dir_, "127.0.0.1", dir_->file("www"))) nginx_ = new Nginx(std::move(*n));
      }
    }
    ASSERT_NE(nginx_, nullptr) << "fixtures or server could not be made";
  }
  static void TearDownTestSuite() {
    // The server goes first, while the folder it serves from still exists.
    delete nginx_;
    delete dir_;
    nginx_ = nullptr;
    dir_ = nullptr;
  }
  static std::string Base(const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(nginx_->port);
  }
  static TempDir* dir_;
  static Nginx* nginx_;
};
TempDir* KestraneTest::dir_ = nullptr;
Nginx* KestraneTest::nginx_ = nullptr;

}  // namespace

TEST_F(KestraneTest, KindsOverHttp) {
  const int closed = FreePort("127.0.0.1");
  struct Case {
    std::string url;
    int kind;
  } cases[] = {
      {Base() + "/clip.wmv", kProbeVideo},
      {Base() + "/tone.wma", kProbeAudio},
      {Base() + "/note.txt", kProbeNone},
      {Base() + "/missing.wmv", kProbeNone},
      {"http://127.0.0.1:" + std::to_string(closed) + "/clip.wmv", kProbeNone},
      {"HTTP://127.0.0.1:" + std::to_string(nginx_->port) + "/clip.wmv", kProbeVideo},
  };
  for (const auto& c : cases) EXPECT_EQ(ProbeOnce(c.url), c.kind) << c.url;
}

TEST_F(KestraneTest, OnlyNetworkSchemesAreOpened) {
  for (const char* url : {"file:///etc/passwd", "/etc/passwd", "concat:/etc/passwd|/etc/hosts", "pipe:0",
                          "data:video/x-ms-asf;base64,AAAA", "subfile,,start,0,end,0,,:/etc/passwd", "rtmp://x/y",
                          "https://127.0.0.1/clip.wmv"}) {
    EXPECT_EQ(ProbeOnce(url), kProbeNone) << url;
  }
  // A lone surrogate is no address.
  const char16_t bad[] = {u'h', u't', u't', u'p', u':', u'/', u'/', 0xD800, u'x', 0};
  // 0xD800 is the first half of a UTF-16 pair and the x after it is no second half, so the text
  // has no valid conversion.
  EXPECT_EQ(ValidatorStart(bad), kProbeNone);
  ValidatorStop();
}

TEST_F(KestraneTest, MmsIsTriedAsWindowsMediaHttp) {
  // nginx writes its log line after the answer has gone: waited for, never read once.
  const auto logged = [&](const std::string& line) {
    return testsupport::WaitFor([&] { return ReadFile(nginx_->accessLog).find(line) != std::string::npos; }, 10000);
  };
  ProbeOnce("mms://127.0.0.1:" + std::to_string(nginx_->port) + "/clip.wmv");
  // nginx logs a missing value as -, so own=[-] means that this request came without the
  // own-traffic header.
  EXPECT_TRUE(logged("GET /clip.wmv HTTP/1.1 own=[-] ua=[NSPlayer")) << ReadFile(nginx_->accessLog);
  // Plain HTTP requests of the probe carry the own-traffic header.
  ProbeOnce(Base() + "/tone.wma");
  EXPECT_TRUE(logged("GET /tone.wma HTTP/1.1 own=[1]")) << ReadFile(nginx_->accessLog);
}

TEST_F(KestraneTest, SilentServerGivesUpInTime) {
  const int srv = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // sin_port is still zero here, so the kernel picks a free port; getsockname then reads it back
  // for the URL.
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  getsockname(srv, reinterpret_cast<sockaddr*>(&sa), &len);
  // Connections are taken by the kernel and never answered, for as long as the
  // test runs: only the probe's own time-out can end the wait.
  listen(srv, 4);
  EXPECT_EQ(ProbeOnce("http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/x.wmv"), kProbeNone);
  close(srv);
}

TEST_F(KestraneTest, StartTwiceAndStopWithoutStartAreHarmless) {
  ValidatorStop();
  EXPECT_EQ(ValidatorStart(Wide(Base() + "/clip.wmv").c_str()), kProbeVideo);
  // Started again with no stop between; the other file's kind shows that the answer is not left
  // over from the first start.
  EXPECT_EQ(ValidatorStart(Wide(Base() + "/tone.wma").c_str()), kProbeAudio);
  ValidatorStop();
  ValidatorStop();
}
