// The FLV picker's scan of a folder.
#include <gtest/gtest.h>

#include <set>

#include "core/FlvScan.h"
#include "tests/core/FlvFixtures.h"

using namespace flvfix;
using mediatest::ScratchDir;
using mediatest::WriteFile;

TEST(FlvScan, FolderModeListsRegularFlvFilesAndSkipsTheFaults) {
  const Clips& clips = SharedClips();
  ASSERT_TRUE(clips.ok);
  ScratchDir dir;
  fs::copy_file(clips.h264, dir / "a.flv");
  WriteFile(dir / "empty.flv", "");  // would end the scan if taken as its end
  fs::copy_file(clips.flv1, dir / "B.FLV");
  // The FIFO passes a test by name alone, so the scan must also look at the file type; opening it
  // to read could block.
  ASSERT_EQ(mkfifo((dir / "pipe.flv").c_str(), 0600), 0);
  // The explicit length keeps the zero bytes, which would otherwise end the string after five
  // bytes.
  WriteFile(dir / "header.flv", std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13));
  WriteFile(dir / "notes.txt", "x");
  fs::create_directory(dir / "sub");
  fs::copy_file(clips.h264, dir / "sub/inner.flv");
  // This link leads back to the top folder, so a recursive scan that followed it would come round
  // to the same files.
  fs::create_directory_symlink(dir.path(), dir / "sub/loop");
  { std::ofstream sparse(dir / "big.flv"); }
  fs::resize_file(dir / "big.flv", 5LL << 30);  // 5 GiB, sparse

  const TFileInfoNodeArray folder = ScanFolderForFlv(dir.path(), false);
  EXPECT_EQ(Names(folder), (std::set<std::string>{"a.flv", "B.FLV", "header.flv", "big.flv"}));
  for (const auto& n : folder) {
    EXPECT_EQ(n.Folder, dir.path().string() + "/");
    EXPECT_TRUE(n.WholeFile);
    // The files were made moments ago, so their dates must lie within a minute of now, in
    // milliseconds.
    EXPECT_NEAR(double(n.DateMs), double(QDateTime::currentMSecsSinceEpoch()), 60000.0);
    if (n.FileName == "big.flv") {
      EXPECT_EQ(n.Size, 5LL << 30);
    }
    if (n.FileName == "a.flv") {
      EXPECT_EQ(n.Size, std::int64_t(fs::file_size(clips.h264)));
    }
  }

  // Recursing reaches subfolders once and never through the folder link.
  const TFileInfoNodeArray deep = ScanFolderForFlv(dir.path(), true);
  EXPECT_EQ(Names(deep), (std::set<std::string>{"a.flv", "B.FLV", "header.flv", "big.flv", "inner.flv"}));
  // Names() drops duplicates, so only the count shows that no file was listed twice.
  EXPECT_EQ(deep.size(), 5u);
}
