// Tests that need what an ordinary developer's run may lack (root, a network
// namespace of their own, a file system that keeps file capabilities).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace testsupport {

// True where the run must have every capability (scripts/test.sh and CI set
// QW_REQUIRE_PRIVILEGES=1): there a missing one is a failure, not a skip.
inline bool PrivilegesRequired() {
  const char* v = std::getenv("QW_REQUIRE_PRIVILEGES");
  return v && *v && std::strcmp(v, "0") != 0;
}

}  // namespace testsupport

// Skips the test for want of a capability, or fails it where the run must
// have every capability. Returns from the calling function, as GTEST_SKIP does.
#define QW_NEEDS_CAPABILITY(why)                                                                                  \
  do {                                                                                                            \
    if (testsupport::PrivilegesRequired()) GTEST_FAIL() << "missing capability (QW_REQUIRE_PRIVILEGES): " << why; \
    GTEST_SKIP() << "missing capability: " << why;                                                                \
  } while (0)
