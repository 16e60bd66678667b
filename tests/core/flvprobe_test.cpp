// The FLV picker's probe: which files are kept and the length they show.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>

#include <set>

#include "core/FlvProbe.h"
#include "core/FlvScan.h"
#include "tests/core/FlvFixtures.h"

using namespace flvfix;
using mediatest::ReadFile;
using mediatest::ScratchDir;
using mediatest::WriteFile;

namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "flvpicker_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

}  // namespace

TEST(FlvProbe, DecodableVideoOnlyAndTheLengthComesFromTheMediaLayer) {
  const Clips& clips = SharedClips();
  ASSERT_TRUE(clips.ok);
  ScratchDir dir;
  WriteFile(dir / "header.flv", std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13));
  WriteFile(dir / "random.flv", std::string(4096, '\x37'));
  ASSERT_EQ(mkfifo((dir / "pipe.flv").c_str(), 0600), 0);
  struct Case {
    fs::path file;
    TFlvProbeResult::Outcome outcome;
  };
  const Case cases[] = {
      {clips.h264, TFlvProbeResult::Decodable},      {clips.flv1, TFlvProbeResult::Decodable},
      {clips.audio, TFlvProbeResult::NoVideo},       {dir / "header.flv", TFlvProbeResult::Failed},
      {dir / "random.flv", TFlvProbeResult::Failed}, {dir / "pipe.flv", TFlvProbeResult::Failed},
  };
  for (const Case& c : cases) {
    const TFlvProbeResult r = ProbeFlv(c.file.string());
    EXPECT_EQ(r.outcome, c.outcome) << c.file << " " << r.error;
    if (c.outcome == TFlvProbeResult::Decodable) {
      EXPECT_NEAR(r.duration, 2.0, 0.2) << c.file;
    }
  }
  // Out of time: the probe ends by itself at its deadline.
  EXPECT_EQ(ProbeFlv(clips.h264.string(), std::chrono::milliseconds(0)).outcome, TFlvProbeResult::TimedOut);
}

TEST(FlvProbe, BatchDropsOnlyTheFilesThatFail) {
  App();
  const Clips& clips = SharedClips();
  ASSERT_TRUE(clips.ok);
  ScratchDir dir;
  WriteFile(dir / "bad.flv", std::string(2048, '\x11'));
  auto node = [](const fs::path& p) {
    TFileInfoNode n;
    n.FileName = p.filename().string();
    n.Folder = p.parent_path().string() + "/";
    return n;
  };
  TFlvProbeBatch batch({node(clips.h264), node(dir / "bad.flv"), node(clips.audio), node(clips.flv1)}, {});
  QEventLoop loop;
  int lastDone = 0;
  QObject::connect(&batch, &TFlvProbeBatch::Progress, [&](int done, int) { lastDone = done; });
  QObject::connect(&batch, &TFlvProbeBatch::Finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(20000, &loop, &QEventLoop::quit);
  batch.Start();
  loop.exec();
  EXPECT_EQ(lastDone, 4);
  EXPECT_EQ(Names(batch.Kept()), (std::set<std::string>{"h264.flv", "flv1.flv"}));
  EXPECT_EQ(batch.Dropped(), 2);
  // Each file left out keeps the probe's answer, for the picker to say why.
  ASSERT_EQ(batch.Refused().size(), 2u);
  EXPECT_EQ(batch.Refused()[0].node.FileName, "bad.flv");
  EXPECT_EQ(batch.Refused()[0].result.outcome, TFlvProbeResult::Failed);
  EXPECT_FALSE(batch.Refused()[0].result.error.empty());
  EXPECT_EQ(batch.Refused()[1].node.FileName, "audio.flv");
  EXPECT_EQ(batch.Refused()[1].result.outcome, TFlvProbeResult::NoVideo);

  // A FIFO would block inside open(): it is dropped alone, after the
  // program's own time-out (a shorter one drops real files on a busy
  // machine), and the later file is still probed.
  ASSERT_EQ(mkfifo((dir / "stall.flv").c_str(), 0600), 0);
  TFlvProbeBatch slow({node(clips.h264), node(dir / "stall.flv"), node(clips.flv1)},
                      [](const TFileInfoNode& n) { return n.Path(); });
  QObject::connect(&slow, &TFlvProbeBatch::Finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(60000, &loop, &QEventLoop::quit);
  slow.Start();
  loop.exec();
  EXPECT_EQ(Names(slow.Kept()), (std::set<std::string>{"h264.flv", "flv1.flv"}));
}
