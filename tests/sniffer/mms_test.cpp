// The Windows Media probe manager with a scripted probe program.
#include "sniffer/MmsValidate.h"
#include "tests/sniffer/NetHarness.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

using namespace ravelock;
using namespace testnet;
using namespace std::chrono_literals;

namespace {

// Collects reports from the manager's callback for the test's thread. In each test it is declared
// before the manager, so it outlives the callback that refers to it.
struct Reports {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TSnifferReport> list;
  void Add(const TSnifferReport& r) {
    std::lock_guard l(mu);
    list.push_back(r);
    cv.notify_all();
  }
  // Returns what has come when the bound is over, even if fewer than n. Wait(0, 0ms) is therefore
  // a plain snapshot.
  std::vector<TSnifferReport> Wait(std::size_t n, std::chrono::milliseconds bound) {
    std::unique_lock l(mu);
    cv.wait_for(l, bound, [&] { return list.size() >= n; });
    return list;
  }
};

TSnifferReport Request(const std::string& host, const std::string& url) {
  auto r = MakeZeroed<TSnifferReport>();
  SetField(r.szProtocol, "MMS");
  SetField(r.szHost, host);
  SetField(r.szUrl, url);
  // A value the answer has to replace: kind 3 must leave the extension empty, not .asf.
  SetField(r.szFileExt, ".asf");
  return r;
}

std::string FakeProbe() { return std::string(std::getenv("QW_BIN_DIR")) + "/../tests/fake_coldharp"; }

// Children of this process that have ended but were not reaped.
int Zombies() {
  int n = 0;
  DIR* d = opendir("/proc");
  const std::string me = std::to_string(getpid());
  while (dirent* e = readdir(d)) {
    const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
    // The second field of a stat line is the program's name in brackets, which may itself contain
    // blanks and brackets, so the search is for the last one. In "12 (a b) Z 7" the rest read is
    // "Z 7", state and parent.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == me) ++n;
  }
  closedir(d);
  return n;
}

}  // namespace

TEST(MmsProbe, AnswersBecomeReports) {
  TempDir dir;
  setenv("FAKE_COLDHARP_LOG", dir.file("argv").c_str(), 1);
  Reports reports;
  MmsOptions o;
  o.probeProgram = FakeProbe();
  TMMSValidateMgr mgr([&](const TSnifferReport& r) { reports.Add(r); }, o);
  struct Case {
    const char* answer;
    bool reported;
    const char* head;
    const char* ext;
  } cases[] = {
      {"1 1 1", true, "http://", ".wmv"},
      {"0 1 2", true, "mms://", ".wma"},
      {"1 0 3", true, "http://", ""},
      {"0 0 1", false, "", ""},
      {"1 1 1 15", false, "", ""},  // a message of the wrong size counts as
                                    // "neither"
      {"1 1 1 17", false, "", ""},
  };
  int number = 0;
  for (const auto& c : cases) {
    // The probe inherits the environment when it is started, so the script must be set before
    // Validate.
    setenv("FAKE_COLDHARP_ANSWER", c.answer, 1);
    const std::size_t before = reports.Wait(0, 0ms).size();
    // A new number for each row keeps the targets apart; the same target again could be taken for
    // the probe's own request.
    mgr.Validate(Request("media.example:8080", "/live" + std::to_string(++number) + ".asf?token=s3cret"));
    // That no report comes can only be shown by waiting, so those rows take their full 1.5 s.
    const auto got = reports.Wait(before + 1, c.reported ? 5s : 1500ms);
    ASSERT_EQ(got.size(), before + (c.reported ? 1 : 0)) << c.answer;
    if (!c.reported) continue;
    const TSnifferReport& r = got.back();
    EXPECT_EQ(FieldView(r.szProtocol), "MMS") << c.answer;
    EXPECT_EQ(FieldView(r.szProcoHead), c.head) << c.answer;
    EXPECT_EQ(FieldView(r.szFileExt), c.ext) << c.answer;
    EXPECT_EQ(FieldView(r.szUrl), "/live" + std::to_string(number) + ".asf?token=s3cret") << c.answer;
  }
  // Task numbers count from 1; the target is host and URI as one argument.
  const std::string argv = ReadFile(dir.file("argv"));
  for (int i = 1; i <= number; ++i) {
    // The search begins at the second argument, since the first, the IPC server's name, is chosen
    // by the manager.
    const std::string tail =
        "|media.example:8080/live" + std::to_string(i) + ".asf?token=s3cret|" + std::to_string(i) + "\n";
    EXPECT_NE(argv.find(tail), std::string::npos) << argv;
  }
  // Answered tasks are freed at the next request; the two whose answers had
  // the wrong size wait for their deadline.
  setenv("FAKE_COLDHARP_ANSWER", "0 0 0", 1);
  mgr.Validate(Request("h", "/x.asf"));
  // The two tasks with answers of the wrong size and the one just started.
  EXPECT_EQ(mgr.liveTasks(), 3u);
}

TEST(MmsProbe, UnansweredProbesExpireAndAreReaped) {
  setenv("FAKE_COLDHARP_ANSWER", "none", 1);
  Reports reports;
  MmsOptions o;
  o.probeProgram = FakeProbe();
  o.taskDeadline = 300ms;
  o.maxLive = 2;
  TMMSValidateMgr mgr([&](const TSnifferReport& r) { reports.Add(r); }, o);
  mgr.Validate(Request("h", "/1.asf"));
  mgr.Validate(Request("h", "/2.asf"));
  mgr.Validate(Request("h", "/3.asf"));  // over the cap: dropped
  EXPECT_EQ(mgr.liveTasks(), 2u);
  EXPECT_EQ(mgr.dropped(), 1u);
  // Longer than the 300 ms deadline, so both live tasks have expired when the next request comes.
  std::this_thread::sleep_for(400ms);
  mgr.Validate(Request("h", "/4.asf"));  // purges the expired two
  EXPECT_EQ(mgr.liveTasks(), 1u);
  // A probe ended by the purge but not waited for would still be listed here as a zombie.
  EXPECT_EQ(Zombies(), 0);
}

TEST(MmsProbe, MissingProbeProgramReportsNothing) {
  Reports reports;
  MmsOptions o;
  o.probeProgram = "/nonexistent/Coldharp";
  {
    TMMSValidateMgr mgr([&](const TSnifferReport& r) { reports.Add(r); }, o);
    mgr.Validate(Request("h", "/1.asf"));
    EXPECT_TRUE(reports.Wait(1, 300ms).empty());
  }
  EXPECT_EQ(Zombies(), 0);
}

TEST(MmsProbe, RequestsForATargetBeingProbedStartNoSecondProbe) {
  TempDir dir;
  setenv("FAKE_COLDHARP_LOG", dir.file("argv").c_str(), 1);
  setenv("FAKE_COLDHARP_ANSWER", "1 0 1 16 300", 1);  // answers after 300 ms
  Reports reports;
  MmsOptions o;
  o.probeProgram = FakeProbe();
  // For this long after the answer, a request for the target still counts as the probe's own.
  o.ownLinger = 500ms;
  TMMSValidateMgr mgr([&](const TSnifferReport& r) { reports.Add(r); }, o);
  auto probes = [&] {
    const std::string argv = ReadFile(dir.file("argv"));
    return static_cast<int>(std::count(argv.begin(), argv.end(), '\n'));
  };
  mgr.Validate(Request("127.0.0.2:80", "/clip.asf"));
  // The probe's own request while it runs, in another case, and after it answered.
  mgr.Validate(Request("127.0.0.2:80", "/CLIP.asf"));
  ASSERT_EQ(reports.Wait(1, 5s).size(), 1u);
  mgr.Validate(Request("127.0.0.2:80", "/clip.asf"));
  // The request in capitals and the one after the answer. Counting the first shows that targets
  // are compared without regard to case.
  EXPECT_EQ(mgr.ownRequests(), 2u);
  // The last request freed the answered task and started no new one.
  EXPECT_EQ(mgr.liveTasks(), 0u);
  for (int i = 0; i < 100 && probes() < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probes(), 1) << "one request, one probe";
  // Once the probe is over, the address is a new request again.
  std::this_thread::sleep_for(600ms);
  mgr.Validate(Request("127.0.0.2:80", "/clip.asf"));
  for (int i = 0; i < 100 && probes() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probes(), 2);
  EXPECT_EQ(reports.Wait(2, 5s).size(), 2u);
}
