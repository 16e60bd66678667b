#include "shell/widgets/OpenInBrowser.h"

#include <gtest/gtest.h>
#include <QGuiApplication>

#include <string>
#include <vector>

#include "tests/support/QtTestSupport.h"
#include "tests/support/TestSupport.h"

// Only web addresses reach the desktop's opener, as they were given.
TEST(OpenInBrowser, OnlyHttp) {
  testsupport::FakeDesktopOpener opener(0);
  EXPECT_TRUE(OpenUrlInBrowser("https://www.quarrow.example/support/"));
  EXPECT_TRUE(OpenUrlInBrowser("http://127.0.0.1:8080/a?b=c"));
  EXPECT_FALSE(OpenUrlInBrowser(""));
  EXPECT_FALSE(OpenUrlInBrowser("file:///etc/passwd"));
  EXPECT_FALSE(OpenUrlInBrowser("javascript:alert(1)"));
  EXPECT_FALSE(OpenUrlInBrowser("ftp://example.org/"));
  EXPECT_FALSE(OpenUrlInBrowser("www.quarrow.example"));
  EXPECT_FALSE(OpenUrlInBrowser("https://"));
  const std::string both = "https://www.quarrow.example/support/\nhttp://127.0.0.1:8080/a?b=c\n";
  // The two openers run at once; each writes its one line.
  ASSERT_TRUE(testsupport::PumpUntil([&] { return opener.opened().size() == both.size(); }, 20000)) << opener.opened();
  EXPECT_TRUE(opener.opened() == both || opener.opened() ==
                                             "http://127.0.0.1:8080/a?b=c\n"
                                             "https://www.quarrow.example/support/\n")
      << opener.opened();
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);  // the wait cursor is gone again
}

// An opener that ends with a failure is reported, with its exit code, after
// the call has returned.
TEST(OpenInBrowser, TheOpenersFailureIsReported) {
  testsupport::FakeDesktopOpener opener(3);
  std::vector<std::string> failures;
  EXPECT_TRUE(OpenUrlInBrowser("https://www.quarrow.example/", nullptr,
                               [&](const std::string& why) { failures.push_back(why); }));
  EXPECT_TRUE(failures.empty());
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !failures.empty(); }, 20000));
  EXPECT_EQ(failures, std::vector<std::string>{"xdg-open ended with exit code 3"});
  EXPECT_EQ(opener.opened(), "https://www.quarrow.example/\n");
}
