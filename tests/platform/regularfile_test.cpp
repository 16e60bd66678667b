// The plain file actions beside the regular-file read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/RegularFile.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

long VoluntarySwitches() {
  const std::string status = testsupport::ReadFile("/proc/thread-self/status");
  const auto at = status.find("voluntary_ctxt_switches:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 24);
}

}  // namespace

// A picture that was never made is not waited for: only a delete that fails
// for another reason is tried again after a pause.
TEST(RegularFile, AMissingFileIsNotWaitedFor) {
  testsupport::ScratchDir dir{"qwplatform"};
  constexpr int kMissing = 40;
  const long before = VoluntarySwitches();
  ASSERT_GE(before, 0);
  for (int i = 0; i < kMissing; ++i)
    EXPECT_FALSE(platform::DeleteFileRetry((dir.path() / ("gone" + std::to_string(i) + ".jpg")).string()));
  EXPECT_LT(VoluntarySwitches() - before, kMissing / 4) << "a pause per missing file";
  const fs::path there = dir.path() / "there.jpg";
  std::ofstream(there, std::ios::binary) << "jpg";
  EXPECT_TRUE(platform::DeleteFileRetry(there.string()));
  EXPECT_FALSE(fs::exists(there));
}
