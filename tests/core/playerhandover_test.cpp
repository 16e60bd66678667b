/*
 * Tests handing a quoted file list to an external player. The list goes to a player listening on
 * the rendezvous socket if there is one; otherwise the player program is started with the files as
 * arguments. A Python script plays the running player, and a copied stub that records its
 * arguments plays the program, so the record file's presence tells which way was taken.
 */
#include "core/PlayerHandOver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/WideFileUtils.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TempDir : testsupport::ScratchDir {
  TempDir() : testsupport::ScratchDir("playerhandover") {}
};

using testsupport::ReadFile;

bool WaitForFile(const fs::path& p, std::chrono::milliseconds limit) {
  return testsupport::WaitFor([&p] { return fs::exists(p); }, static_cast<int>(limit.count()), 10);
}

}  // namespace

class PlayerHandOver : public ::testing::Test {
 protected:
  // The record path travels through the environment, which a started program inherits. Each test
  // gets its own copy of the stub, so one can delete it without touching the built program.
  void SetUp() override {
    record_ = dir_.path() / "argv.bin";
    ::setenv("QW_PLAYER_RECORD", record_.c_str(), 1);
    // The stub is looked up beside the test binary, so both must be built into the same folder.
    const fs::path stub = fs::path(AnsiGetModuleFileName()).parent_path() / "core_player_stub";
    ASSERT_TRUE(fs::exists(stub));
    fs::create_directories(dir_.path() / "app");
    fs::copy_file(stub, dir_.path() / "app" / "VEDevaru");
    target_.program = (dir_.path() / "app" / "VEDevaru").string();
    target_.rendezvous = (dir_.path() / "player.sock").string();
  }
  void TearDown() override { ::unsetenv("QW_PLAYER_RECORD"); }

  TempDir dir_;
  fs::path record_;
  PlayerTarget target_;
};

TEST_F(PlayerHandOver, RunningPlayerGetsTheListAndNothingStarts) {
  const fs::path got = dir_.path() / "received.bin";
  // A SOCK_SEQPACKET socket keeps message boundaries, so a single recv takes the whole list. The
  // script answers with one byte and renames its output only afterwards.
  const std::string script = R"(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(sys.argv[1]); s.listen(1); s.settimeout(20)
open(sys.argv[2] + ".listening", "w").close()
c, _ = s.accept(); c.settimeout(20)
data = c.recv(1 << 20)
open(sys.argv[2] + ".tmp", "wb").write(data)
c.send(b"\x01")
import os; os.rename(sys.argv[2] + ".tmp", sys.argv[2])
c.close(); s.close()
)";
  platform::SpawnOptions o;
  o.program = "python3";
  // With "-c" the script sees the socket path as argv[1] and the output path as argv[2].
  o.args = {"-c", script, target_.rendezvous, got.string()};
  auto listener = platform::Spawn(o);
  ASSERT_TRUE(listener);
  // The socket's file is there from the bind; a connect before the listen
  // would find no player.
  ASSERT_TRUE(WaitForFile(got.string() + ".listening", 30s));

  const std::string list = "\"/tmp/my clip.flv\" \"/tmp/d\xC3\xBCr/x.flv\"";
  std::string error;
  EXPECT_TRUE(PlayInExternalPlayer(list, &error, target_)) << error;
  // The hand-over can return before the script has renamed its file, so its exit is awaited before
  // the file is checked.
  EXPECT_EQ(listener->waitOrKill(10s), 0);
  ASSERT_TRUE(fs::exists(got));
  // The list arrives unsplit, quotes included, with one NUL behind it.
  EXPECT_EQ(ReadFile(got), list + std::string(1, '\0'));
  // Gives a wrongly started stub time to write its record before the check for its absence.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(record_));  // no player program was started
}

TEST_F(PlayerHandOver, NoRunningPlayerStartsTheProgramWithArguments) {
  // The double blank shows that splitting goes by the quotes and leaves blanks inside a path as
  // they are.
  const std::string list = "\"/tmp/my clip.flv\" \"/tmp/two  blanks/\xC3\xA9.flv\" \"/tmp/plain.flv\"";
  std::string error;
  ASSERT_TRUE(PlayInExternalPlayer(list, &error, target_)) << error;
  ASSERT_TRUE(WaitForFile(record_, 10s));
  const std::string args = ReadFile(record_);
  std::string expected;
  for (const char* a : {"/tmp/my clip.flv", "/tmp/two  blanks/\xC3\xA9.flv", "/tmp/plain.flv"}) {
    expected += a;
    expected.push_back('\0');
  }
  EXPECT_EQ(args, expected);
}

TEST_F(PlayerHandOver, MissingPlayerIsReported) {
  // Nothing listens on the socket either, so both ways of reaching a player are closed.
  fs::remove(target_.program);
  std::string error;
  EXPECT_FALSE(PlayInExternalPlayer("\"/tmp/a.flv\"", &error, target_));
  EXPECT_NE(error.find("No player is installed"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(PlayInExternalPlayer("", &error, target_));  // an empty list does nothing
  EXPECT_FALSE(SendPathToPlayer("\"/tmp/a.flv\"", target_.rendezvous));
}

TEST(PlayerHandOverTarget, Default) {
  const PlayerTarget t = DefaultPlayerTarget();
  EXPECT_EQ(t.program, platform::ProgramFolder() + "VEDevaru");
  // Without a runtime folder there is no fixed path to compare, so only the program is checked.
  if (!platform::RuntimeFolder().empty()) {
    EXPECT_EQ(t.rendezvous, platform::RuntimeFolder() + "TFrmPlayer.Pellucine Player");
  }
}
