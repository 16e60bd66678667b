// Test entry point: every test sees where the sources and the runnable tree
// are, and Qt never needs a display. With QW_SKIP_LOG set, every skipped test
// adds one line "Suite.Name<TAB>why" to that file, so the test command can say
// at the end what skipped and why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class SkipLog : public testing::EmptyTestEventListener {
 public:
  explicit SkipLog(const char* path) : path_(path) {}
  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult* result = info.result();
    if (!result || !result->Skipped()) return;
    std::string why;
    for (int i = 0; i < result->total_part_count(); ++i)
      if (result->GetTestPartResult(i).skipped()) why = result->GetTestPartResult(i).message();
    for (char& c : why)
      if (c == '\n' || c == '\t') c = ' ';
    const std::string line = std::string(info.test_suite_name()) + "." + info.name() + "\t" + why + "\n";
    // One append of a short line: lines of test programs running at once do not mix.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QW_SOURCE_DIR", QW_SOURCE_DIR, 0);
  setenv("QW_BIN_DIR", QW_BIN_DIR, 0);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  testing::InitGoogleTest(&argc, argv);
  if (const char* log = std::getenv("QW_SKIP_LOG"); log && *log)
    testing::UnitTest::GetInstance()->listeners().Append(new SkipLog(log));
  return RUN_ALL_TESTS();
}
