// The profile store on scratch program folders, and the shipped "Format.dat".
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <set>

#include "common/WideFileUtils.h"
#include "conversion/ConversionDialogRules.h"
#include "conversion/ConversionJob.h"
#include "conversion/ProfileStore.h"
#include "core/TextFormat.h"
#include "outside/media/EncoderFormats.h"
#include "tests/support/QtAppEnvironment.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Runs the profile store against XML files written into a scratch folder. A test writes
// Format.dat, and often Profiles/UserFormat.Xml, before it constructs a store, because a store is
// built from what the folder holds at that moment. To see what reached the disk, tests read the
// files back or construct a second store on the same folder. The last test instead loads the
// shipped Format.dat and passes its profiles through the table, text and parameter helpers, so a
// bad entry in the data fails here.
[[maybe_unused]] ::testing::Environment* const g_qtApp =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtAppEnvironment<QCoreApplication>("store_test"));

// Builds one entry by joining strings, with no XML escaping, so arguments may carry markup. The
// extra text lands beside EncParam, not inside it.
std::string Profile(const std::string& id, const std::string& encParam, const std::string& extra = "") {
  return "<FormatInfo ID=\"" + id + "\" Format=\".mp4\" FourCC=\"mp4 \"><Description>P" + id + "</Description>" +
         extra + "<EncParam>" + encParam + "</EncParam></FormatInfo>";
}

// The values a profile must have to be read. FrameRate is in thousandths, so 25000 is 25 frames
// per second.
const std::string kRequired =
    "<Width>640</Width><Height>480</Height><VideoBitrate>800000</VideoBitrate><FrameRate>25000</FrameRate>"
    "<SampleRate>44100</SampleRate><AudioBitrate>128000</AudioBitrate><Channels>2</Channels>"
    "<Interpolation>0</Interpolation><ResizeStyle>0</ResizeStyle><Zoom>0</Zoom>";

// Creates missing parent folders first, since an ofstream cannot. Binary mode keeps the bytes
// exact, and the temporary stream closes at the end of the statement, so a store constructed next
// sees the whole text.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Doc(const std::string& body) { return "<?xml version=\"1.0\"?><Product>" + body + "</Product>"; }

class StoreTest : public ::testing::Test {
 protected:
  testsupport::ScratchDir dir{"qw-store"};
  // Ends in a slash, like the folder strings given to the store in the shipped-profile test.
  std::string folder() const { return dir.path().string() + "/"; }
  void Builtin(const std::string& body) { Write(dir / "Format.dat", Doc(body)); }
  void User(const std::string& body) { Write(dir / "Profiles" / "UserFormat.Xml", Doc(body)); }
  // Leaves ID alone because AddUser assigns it. The frame rate 29970 stands for 29.97.
  static TXMlNodeData Named(const std::u16string& desc) {
    TXMlNodeData d;
    d.Description = desc;
    d.Format = u".mp4";
    d.FourCC = u"mp4 ";
    d.Width = 320;
    d.Height = 240;
    d.FrameRate = 29970;
    return d;
  }
};

// Without Format.dat the store counts as not open. The user file then stays unread although it
// holds 9000, so NextUserID still answers 9000, and adding is refused.
TEST_F(StoreTest, NoFormatDatLeavesEverythingEmptyEvenWithAUserFile) {
  User(Profile("9000", kRequired));
  TXMLProductionFormat store(folder());
  EXPECT_FALSE(store.IsOpen());
  EXPECT_EQ(store.BuiltinCount(), 0);
  EXPECT_EQ(store.UserCount(), 0);
  EXPECT_EQ(store.NextUserID(), 9000);
  EXPECT_FALSE(store.AddUser(Named(u"x")));
  TXMlNodeData d;
  EXPECT_FALSE(store.FindByID(u"9000", d));
  // The user list is empty, so index 0 is out of range and gives a record whose ID is "0".
  store.GetUser(0, d);
  EXPECT_EQ(d.ID, u"0");
}

TEST_F(StoreTest, FirstAddWritesTheUserFileWithId9000AndLeavesFormatDatByteIdentical) {
  Builtin(Profile("1001", kRequired));
  const std::string before = testsupport::ReadFile(dir / "Format.dat");
  {
    // The inner scope destroys this store before the files are checked. Constructing it creates
    // the Profiles folder but no user file; the first AddUser writes that.
    TXMLProductionFormat store(folder());
    EXPECT_TRUE(fs::is_directory(dir / "Profiles"));
    EXPECT_FALSE(fs::exists(dir / "Profiles" / "UserFormat.Xml"));
    ASSERT_TRUE(store.AddUser(Named(u"mine")));
    ASSERT_TRUE(store.AddUser(Named(u"second")));
    // The two adds received 9000 and 9001. Deleting the first must not renumber the second, which
    // is why 9001 is expected after reloading.
    ASSERT_TRUE(store.DeleteUser(u"9000"));
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "Format.dat"), before);
  TXMLProductionFormat again(folder());
  ASSERT_EQ(again.UserCount(), 1);
  TXMlNodeData d;
  again.GetUser(0, d);
  EXPECT_EQ(d.ID, u"9001");
  EXPECT_EQ(d.Description, u"second");
  EXPECT_EQ(d.FrameRate, 29970);
  const std::string text = testsupport::ReadFile(dir / "Profiles" / "UserFormat.Xml");
  // Searching for "Formate" is not confused by the FormatInfo tag or the Format attribute, as
  // neither has an "e" after "Format".
  EXPECT_EQ(text.find("Formate"), std::string::npos);
  EXPECT_EQ(text.find("FieldEnc"), std::string::npos);
}

TEST_F(StoreTest, NextIdFollowsTheLargestAndFallsBackToTheLowestFreeOnlyPast9999) {
  Builtin(Profile("1001", kRequired));
  User(Profile("9000", kRequired) + Profile("9003", kRequired) + Profile("9001", kRequired));
  TXMLProductionFormat store(folder());
  // The next ID is the largest plus one: 9003 gives 9004, and the gap at 9002 is not filled.
  EXPECT_EQ(store.NextUserID(), 9004);
  // With 9003 gone the largest is 9001, so the profile added next gets 9002.
  ASSERT_TRUE(store.DeleteUser(u"9003"));
  ASSERT_TRUE(store.AddUser(Named(u"x")));
  EXPECT_TRUE(store.UserIDExists(u"9002"));

  User(Profile("9000", kRequired) + Profile("9999", kRequired));
  TXMLProductionFormat full(folder());
  // One past 9999 would leave the user range, so the search restarts from the bottom: 9000 is
  // taken and 9001 is the lowest free ID.
  EXPECT_EQ(full.NextUserID(), 9001);

  std::string all;
  // Takes all 1000 user IDs, which leaves -1 as the next ID and makes AddUser fail without
  // changing the count.
  for (int id = 9000; id <= 9999; ++id) all += Profile(std::to_string(id), kRequired);
  User(all);
  TXMLProductionFormat none(folder());
  EXPECT_EQ(none.NextUserID(), -1);
  EXPECT_FALSE(none.AddUser(Named(u"x")));
  EXPECT_EQ(none.UserCount(), 1000);
}

TEST_F(StoreTest, FindByIdRoutesByTheLeading9AndKeepsTheCallersUntouchedFields) {
  Builtin(Profile("1002", kRequired) + Profile("9111", kRequired));
  User(Profile("9000", kRequired));
  TXMLProductionFormat store(folder());
  TXMlNodeData d;
  // Marker values that a lookup must leave in place, since FindByID does not fill these fields.
  d.Formate = 7;
  d.Aspect = 8;
  d.FieldEnc = 9;
  EXPECT_TRUE(store.FindByID(u"1002", d));
  EXPECT_EQ(d.Formate, 7);
  EXPECT_EQ(d.FieldEnc, 9);
  EXPECT_TRUE(store.FindByID(u"9000", d));
  EXPECT_FALSE(store.FindByID(u"9111", d));  // a built-in with a user-looking ID is never found
  EXPECT_FALSE(store.FindByID(u"1003", d));
  EXPECT_FALSE(store.DeleteUser(u"9123"));
  // One user profile exists, so index 1 is past the end. The record comes back with ID "0" and
  // width 0, not with values left from the lookups above.
  store.GetUser(1, d);
  EXPECT_EQ(d.ID, u"0");
  EXPECT_EQ(d.Width, 0);
}

TEST_F(StoreTest, OptionalValuesReadAsZeroAndAProfileMissingARequiredOneIsSkipped) {
  std::string noZoom = kRequired;
  // 14 is the length of the removed text, so the whole element disappears.
  noZoom.replace(noZoom.find("<Zoom>0</Zoom>"), 14, "");
  std::string badWidth = kRequired;
  // The first "640" in the string is the width, which now is not a number.
  badWidth.replace(badWidth.find("640"), 3, "wide");
  Builtin(Profile("1001", kRequired + "<Formate>5</Formate><Aspect>3</Aspect><FieldEnc>1</FieldEnc>") +
          Profile("1002", noZoom) + Profile("1003", badWidth) +
          Profile("1004", kRequired + "<VFourcc>842094158</VFourcc><VideoEncoder>H264</VideoEncoder>"));
  TXMLProductionFormat store(folder());
  // Four entries are written, but 1002 lacks Zoom and 1003 has a bad width. Skipped entries take
  // no index, so index 1 below is 1004.
  ASSERT_EQ(store.BuiltinCount(), 2);
  TXMlNodeData d;
  store.GetBuiltin(0, d);
  EXPECT_EQ(d.ID, u"1001");
  EXPECT_EQ(d.Norm, 0);
  EXPECT_EQ(d.VFourcc, 0);
  EXPECT_EQ(d.VideoEncoder, u"");
  EXPECT_EQ(d.Formate, 0);  // never read from the file
  EXPECT_EQ(d.Aspect, 0);
  store.GetBuiltin(1, d);
  EXPECT_EQ(d.ID, u"1004");
  EXPECT_EQ(d.VFourcc, 842094158);
  EXPECT_EQ(d.VideoEncoder, u"H264");
}

// The file breaks off inside a tag. The store still opens, with no user profiles, and the old
// bytes must survive under a second name once a new profile has been saved.
TEST_F(StoreTest, AnUnreadableUserFileIsMovedAsideNotOverwritten) {
  Builtin(Profile("1001", kRequired));
  Write(dir / "Profiles" / "UserFormat.Xml", "<Product><FormatInfo ID=\"9000\"");
  {
    TXMLProductionFormat store(folder());
    EXPECT_EQ(store.UserCount(), 0);
    ASSERT_TRUE(store.AddUser(Named(u"fresh")));
  }
  EXPECT_EQ(testsupport::ReadFile(dir / "Profiles" / "UserFormat.Xml.unreadable"), "<Product><FormatInfo ID=\"9000\"");
  TXMLProductionFormat again(folder());
  EXPECT_EQ(again.UserCount(), 1);
}

TEST_F(StoreTest, AFailedSaveLeavesMemoryAndDiskAgreeing) {
  Builtin(Profile("1001", kRequired));
  User(Profile("9000", kRequired));
  TXMLProductionFormat store(folder());
  // A folder where the file was: no rename can replace it, not even root's.
  fs::remove(dir / "Profiles" / "UserFormat.Xml");
  fs::create_directories(dir / "Profiles" / "UserFormat.Xml" / "x");
  // Both changes need a save, and the save fails. Each must return false and leave the list as it
  // was, so 9000 remains and "x" does not appear.
  EXPECT_FALSE(store.AddUser(Named(u"x")));
  EXPECT_FALSE(store.DeleteUser(u"9000"));
  EXPECT_EQ(store.UserCount(), 1);
  EXPECT_TRUE(store.UserIDExists(u"9000"));
}

// ---- The shipped profiles ---------------------------------------------------

TEST(FormatDat, EveryRuleTheDialogsRelyOnHolds) {
  const testsupport::ScratchDir user("qw-formatdat");  // the source tree gets no "Profiles"
  // The two-argument form reads Format.dat from the first folder and keeps user profiles under the
  // second.
  TXMLProductionFormat store(QW_SOURCE_DIR "/data/", user.path().string() + "/");
  ASSERT_TRUE(store.IsOpen());
  const std::string raw = testsupport::ReadFile(QW_SOURCE_DIR "/data/Format.dat");
  std::size_t items = 0;
  // Counts opening tags in the raw text, because the store drops an unreadable entry silently.
  // Closing tags have a slash after the bracket and do not match.
  for (std::size_t at = raw.find("<FormatInfo"); at != std::string::npos; at = raw.find("<FormatInfo", at + 1)) ++items;
  ASSERT_EQ(static_cast<std::size_t>(store.BuiltinCount()), items) << "a profile could not be read";
  ASSERT_GE(store.BuiltinCount(), 15);
  const EncoderFormatTable& table = media::EncoderFormats();
  std::set<std::u16string> ids;
  int copies = 0;
  for (int i = 0; i < store.BuiltinCount(); ++i) {
    TXMlNodeData p;
    store.GetBuiltin(i, p);
    SCOPED_TRACE(WideToUtf8(p.ID));
    EXPECT_EQ(p.ID.size(), 4u);
    // FindByID sends IDs starting with 9 to the user list, so a built-in with such an ID could not
    // be found.
    EXPECT_NE(p.ID.front(), u'9');
    EXPECT_TRUE(ids.insert(p.ID).second);
    const bool separator = p.Description.find(u"------") != std::u16string::npos;
    if (i == 0) {
      EXPECT_FALSE(separator) << "the first entry must be a real profile";
    }
    // Dashed entries only divide the list. Their IDs still had to pass the checks above, but they
    // describe no container or codec.
    if (separator) continue;
    ASSERT_EQ(p.FourCC.size(), 4u);
    const FourCC container = StringToFourCC(WideToUtf8(p.FourCC));
    const int at = IndexOfFourCC(table, container);
    ASSERT_GE(at, 0) << "container missing from the table";
    const EncoderFormat& f = table[static_cast<std::size_t>(at)];
    EXPECT_EQ(p.Format.front(), u'.');
    if (p.FourCC == u"COPY") {
      ++copies;
      // COPY has no encoder settings to build, so it leaves before the muxer and codec checks.
      continue;
    }
    EXPECT_NE(media::FFmpegMuxerFor(container), nullptr);
    TEncodeParam e = MakeZeroed<TEncodeParam>();
    // The four ID characters are passed packed as a FourCC, which is why the ID length is checked
    // above.
    ASSERT_EQ(BuildEncodeParam(store, table, StringToFourCC(WideToUtf8(p.ID)), e), ProfileResult::Ok);
    if (!f.video.empty()) {
      EXPECT_NE(media::FFmpegEncoderFor(e.VFourCC), nullptr);
      EXPECT_TRUE(std::any_of(f.video.begin(), f.video.end(), [&](const auto& c) { return c.fourCC == e.VFourCC; }));
      EXPECT_EQ(e.Width % 16, 0);
      // The choices show the profile's own values as the editor writes them.
      auto has = [](const std::u16string& list, const std::u16string& entry) {
        auto v = SplitChoices(list);
        return std::find(v.begin(), v.end(), entry) != v.end();
      };
      EXPECT_TRUE(has(p.ResolutionList, ResolutionText(p.Width, p.Height)));
      // 29970 divided by 1000.0 gives 29.97, the form in which the list holds it.
      EXPECT_TRUE(has(p.FrameRateList, FrameRateText(p.FrameRate / 1000.0)));
      EXPECT_TRUE(has(p.VideoBitrateList, KbpsText(p.VideoBitrate)));
      for (const std::u16string& fr : SplitChoices(p.FrameRateList)) {
        const double fps = ParseFrameRate(WideToUtf8(fr));
        EXPECT_GT(fps, 0.0);
        EXPECT_EQ(FrameRateText(fps), fr) << "the parser does not map it back";
      }
      for (const std::u16string& r : SplitChoices(p.ResolutionList))
        EXPECT_EQ(ValidateResolution(r).check, ResolutionCheck::Ok);
    }
    if (!f.audio.empty()) {
      EXPECT_NE(media::FFmpegEncoderFor(e.AFourCC), nullptr);
      const auto rates = SplitChoices(p.SampleRateList);
      // Exactly one match is required, so a rate listed twice fails as well as a missing one.
      EXPECT_EQ(std::count(rates.begin(), rates.end(), SampleRateText(p.SampleRate)), 1);
      const auto channels = SplitChoices(p.ChannelList);
      EXPECT_EQ(std::count(channels.begin(), channels.end(), ChannelsText(p.Channels)), 1);
      // An empty bitrate list is allowed, and then there is nothing to compare.
      if (!p.AudioBitrateList.empty()) {
        auto v = SplitChoices(p.AudioBitrateList);
        EXPECT_NE(std::find(v.begin(), v.end(), KbpsText(p.AudioBitrate)), v.end());
      }
    }
  }
  EXPECT_EQ(copies, 1);
}

}  // namespace
