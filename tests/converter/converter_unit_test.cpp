// The converter's rules as tables: records, command line, job decoding,
// percent and serial rules, event kinds, codec resolution, the parameter
// adjustments, the decoders' helpers, language files and the settings file.
#include "common/ConverterCommandLine.h"
#include "common/Records.h"
#include "common/WideFileUtils.h"
#include "converter/Decoders.h"
#include "converter/FrmConvert.h"
#include "converter/Language.h"
#include "converter/MediaEncoder.h"
#include "converter/MediaTask.h"
#include "converter/MediaTaskMgr.h"
#include "converter/PipeRecords.h"
#include "tests/support/QtAppEnvironment.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>

#include <climits>
#include <fstream>

#include <QApplication>

namespace fs = std::filesystem;

// Checks the converter's rules in process, without pipes or a child converter. Much of it is
// tables of input and expected result: record bytes, codes, codec choices, settings text and
// switches. The language tests write resource files to a scratch folder, load them, select a
// language by Id and translate real widgets. Those widgets need the QApplication that this
// environment sets up for the whole run.
static ::testing::Environment* const kQtApp =
    ::testing::AddGlobalTestEnvironment(new testsupport::QtAppEnvironment<QApplication>("converter_unit_test"));

namespace {

TEST(ConverterRecords, ElementBytesAreLaidOutFieldByField) {
  TConvertElement e = MakeZeroed<TConvertElement>();
  e.Id = 7;
  WideStrPCopy(e.SourceFile, u"/a.flv");
  WideStrPCopy(e.OutputFile, u"/b.mp4");
  e.EncodeParam.OutputFourCC = StringToFourCC("COPY");
  e.EncodeParam.VFourCC = StringToFourCC("SCPY");
  e.EncodeParam.NoAudio = -1;
  e.EncodeParam.FrameRate = 0.0;
  // The layout adds up as follows: Id at 0, source path at 4, output path at 524 (4 + 260 * 2),
  // four reserved bytes at 1044, parameters at 1048, and the end at 1160. Both sides of the pipe
  // depend on these offsets.
  unsigned char golden[1160] = {};
  golden[0] = 7;
  const char16_t* src = u"/a.flv";
  const char16_t* out = u"/b.mp4";
  for (int i = 0; i < 6; ++i) {
    // Each UTF-16 unit takes two bytes, low byte first. The high bytes stay 0 from the initialiser
    // because the paths are plain ASCII.
    golden[4 + 2 * i] = static_cast<unsigned char>(src[i]);
    golden[524 + 2 * i] = static_cast<unsigned char>(out[i]);
  }
  std::memcpy(golden + 1048, "SCPY", 4);
  // NoAudio is -1, which is four 0xFF bytes at offset 104 of the parameters.
  std::memset(golden + 1048 + 104, 0xFF, 4);
  std::memcpy(golden + 1048 + 108, "COPY", 4);
  EXPECT_EQ(std::memcmp(&e, golden, sizeof golden), 0);
  // Starts at -1 so that the 0 checked below must come from the record. The gap puts the
  // parameters, which contain a double, on a multiple of 8.
  std::int32_t reserved = -1;
  std::memcpy(&reserved, reinterpret_cast<const char*>(&e) + 1044, 4);
  EXPECT_EQ(reserved, 0);
}

TEST(ConverterCommandLine, TextAndArgumentVector) {
  const ConverterPipes pipes{"P1", "P2", "P3"};
  // The text form begins with a quoted blank in the program's place. The argument vector leaves
  // that out and holds just the five real arguments.
  EXPECT_EQ(ConverterCommandLine(pipes, 930), R"(" " "P1" "P2" "P3" "930" "C")");
  EXPECT_EQ(ConverterArguments(pipes, 930), (std::vector<std::string>{"P1", "P2", "P3", "930", "C"}));
  EXPECT_EQ(ConverterProgramPath("/opt/q/"), "/opt/q/Tessaly");
  EXPECT_EQ(ConverterProgramPath("/opt/q"), "/opt/q/Tessaly");
}

TEST(PipeRecords, CountComesFromTheSizeAlone) {
  std::vector<char> bytes(2321, 0);
  // Incomplete records are ignored: 1159 bytes give none, and 2321 bytes give two with one byte
  // left over.
  for (std::size_t size : {0u, 1159u, 1160u, 2321u})
    EXPECT_EQ(DecodeJobList(bytes.data(), size).size(), size / 1160) << size;
  // A path field without a NUL is read up to its end only.
  TConvertElement e;
  std::memset(&e, 0, sizeof e);
  for (char16_t& c : e.SourceFile) c = u'x';
  // The output path directly follows the source path, so reading beyond the 260 units would add
  // this "y" to the source.
  e.OutputFile[0] = u'y';
  auto list = DecodeJobList(&e, sizeof e);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(ElementSource(list[0]), std::string(260, 'x'));
  EXPECT_EQ(ElementOutput(list[0]), "y");
}

TEST(PipeRecords, ControlMessagesOnlyOfTwelveBytes) {
  // Four integers are 16 bytes, so the call with size 13 still stays inside the array.
  const std::int32_t m[4] = {CVM_CLOSE, 1, 2, 3};
  EXPECT_FALSE(DecodeControlMessage(m, 11));
  EXPECT_FALSE(DecodeControlMessage(m, 13));
  auto ok = DecodeControlMessage(m, 12);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Code, CVM_CLOSE);
}

TEST(Sequencer, PercentAndSerialRules) {
  // Codes count hundredths of a percent and round down: 9999 / 100 is 99, and 100 is reached only
  // at 10000.
  for (auto [code, percent] : {std::pair{0, 0}, {99, 0}, {9999, 99}, {10000, 100}}) EXPECT_EQ(PercentOf(code), percent);
  TMediaTaskMgr mgr(nullptr);
  EXPECT_EQ(mgr.NextSerial(), 1);
  // After the largest int the serial restarts at 0 instead of overflowing.
  mgr.SetSerialForTesting(INT_MAX);
  EXPECT_EQ(mgr.NextSerial(), 0);
}

// Tasks that cannot start are passed over and reported; with none started
// the list ends as failed to start.
TEST(Sequencer, TasksThatCannotStartAreReported) {
  testsupport::ScratchDir dir("qw-sequencer");
  TMediaTaskMgr mgr(nullptr);
  mgr.OutputFolder = dir.path().string() + "/";
  std::vector<std::array<std::int32_t, 3>> reports;
  mgr.OnReport = [&](std::int32_t code, std::int32_t a, std::int32_t b) { reports.push_back({code, a, b}); };
  int started = 0;
  mgr.OnTaskStarted = [&](TMediaTask*, bool) { ++started; };
  for (int id : {4, 5}) {
    TMediaTask* t = mgr.Tasks().AddTask((dir.path() / ("missing" + std::to_string(id) + ".flv")).string(), 0);
    t->Id = id;
    t->OutputName = "out" + std::to_string(id) + ".mp4";
  }
  // Each missing source is reported by its task Id and the next task is tried. CVM_ALLDONE then
  // carries the last Id, 5, and a 1 because none started. The empty folder checked below shows
  // that failed starts leave no output behind.
  mgr.StartFirstTask();
  using R = std::array<std::int32_t, 3>;
  EXPECT_EQ(reports, (std::vector<R>{{CVM_TASKFAILED, 4, 0}, {CVM_TASKFAILED, 5, 0}, {CVM_ALLDONE, 5, 1}}));
  EXPECT_EQ(started, 0);
  EXPECT_EQ(mgr.Current(), nullptr);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Encoder, EventKindsFromChannelAndCode) {
  using K = EncoderEventKind;
  // Channel 1 is the one whose code picks the kind here, and a code it does not know, such as 9,
  // gives None. An unknown channel, such as 2, does the same.
  struct Case {
    int channel, code;
    K kind;
    int number;  // the kind's value, which stays as it is
  } cases[] = {{0, 5000, K::Progress, 1},  {1, 0, K::Finished, 2},      {1, 1, K::EndCode1, 3},
               {1, 2, K::EndCode2, 4},     {1, 3, K::Failed, 5},        {1, 9, K::None, 0},
               {100, 0, K::Channel100, 6}, {101, 7, K::Progress101, 7}, {110, 0, K::Channel110, 8},
               {2, 0, K::None, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(EventKindOf(c.channel, c.code), c.kind) << c.channel << "," << c.code;
    EXPECT_EQ(static_cast<int>(c.kind), c.number);
  }
  EXPECT_EQ(EventPercentOf(9999), 99);
  // Values above 10000 are capped, so 20000 is 100 and not 200.
  EXPECT_EQ(EventPercentOf(20000), 100);
}

TEST(Encoder, StateMachineCallsNothingOutOfTurn) {
  TMediaEncoder enc(nullptr);  // no sources: no handle
  EXPECT_EQ(enc.State(), media::EncoderState::Idle);
  EXPECT_EQ(enc.Pause(), 0);
  EXPECT_EQ(enc.Resume(), 0);
  EXPECT_EQ(enc.Stop(0, 0), 0);
  // Without a handle Start fails with -1, while the three calls above return 0 as they have
  // nothing to act on.
  EXPECT_EQ(enc.Start(0, 1.0, 0.0), -1);
}

TEST(Task, ResolveCodecsTable) {
  // Each row holds a container, its audio codecs and its video codecs. The first video list opens
  // with a 0 entry to show that the default is the first real codec, not simply the first row.
  EncoderFormatTable table = {
      {StringToFourCC("aaaa"), {{StringToFourCC("AAC "), u"AAC"}}, {{0, u"none"}, {StringToFourCC("H264"), u"H.264"}}},
      {StringToFourCC("bbbb"), {{StringToFourCC("MP3 "), u"MP3"}}, {}},
  };
  auto resolved = [&](const char* fmt, FourCC v, FourCC a) {
    TEncodeParam p = MakeZeroed<TEncodeParam>();
    p.OutputFourCC = StringToFourCC(fmt);
    p.VFourCC = v;
    p.AFourCC = a;
    ResolveCodecs(p, table);
    return std::pair{p.VFourCC, p.AFourCC};
  };
  const FourCC x = StringToFourCC("XXXX"), y = StringToFourCC("YYYY");
  // Codes already set are kept even when the table does not list them; only a 0 is replaced.
  EXPECT_EQ(resolved("aaaa", x, y), (std::pair{x, y}));
  EXPECT_EQ(resolved("aaaa", 0, y), (std::pair{StringToFourCC("H264"), y}));
  EXPECT_EQ(resolved("aaaa", x, 0), (std::pair{x, StringToFourCC("AAC ")}));
  // An empty video list leaves 0 in place, and an unknown container, below, leaves both at 0.
  EXPECT_EQ(resolved("bbbb", 0, 0), (std::pair{0, StringToFourCC("MP3 ")}));
  EXPECT_EQ(resolved("zzzz", 0, 0), (std::pair{0, 0}));
}

TEST(Task, ParameterAdjustments) {
  TEncodeParam task = MakeZeroed<TEncodeParam>();
  // Filling every byte, padding included, lets the memcmp below notice a change in any field.
  std::memset(&task, 0x5A, sizeof task);
  task.FrameRate = 0.0;
  task.Zoom = 0;
  // A frame rate of 0 takes the second argument, and a Zoom of 0 becomes 1. The result is a
  // separate record, so the task keeps its 0.
  TEncodeParam p = EncoderParam(task, 15.0);
  EXPECT_EQ(p.FrameRate, 15.0);
  EXPECT_EQ(p.Zoom, 1);
  EXPECT_EQ(task.FrameRate, 0.0);
  // The other 100 bytes are untouched.
  p.FrameRate = task.FrameRate;
  // With both adjusted fields put back, the two records must match byte for byte.
  p.Zoom = task.Zoom;
  EXPECT_EQ(std::memcmp(&p, &task, sizeof p), 0);
  task.FrameRate = 29.97;
  EXPECT_EQ(EncoderParam(task, 15.0).FrameRate, 29.97);
}

TEST(Decoders, SwfSourcesAndFourCCPacking) {
  // Case and a trailing blank do not matter, but the path must end in the extension with its dot.
  for (const char* yes : {"a.swf", "A.SWF ", "a.Swf", "/x/y.sWf"}) EXPECT_TRUE(IsSwfSource(yes)) << yes;
  for (const char* no : {"a.swf.flv", "swf", "a.sw", "/x.swf/y"}) EXPECT_FALSE(IsSwfSource(no)) << no;
  // Three letters are padded with a blank, so both spellings pack to the same code. The first
  // letter sits in the lowest byte.
  EXPECT_EQ(PackFourCC("flv"), PackFourCC("flv "));
  EXPECT_EQ(PackFourCC("COPY") & 0xFF, 'C');
  EXPECT_EQ(PackFourCC("flv"), StringToFourCC("flv "));
  OptionBlock b{};
  EXPECT_FALSE(IsPassThrough(b));
  SetPassThrough(b);
  EXPECT_TRUE(IsPassThrough(b));
  EXPECT_EQ(b[16], 0xFF);
}

class LanguageTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  testsupport::ScratchDir dir_{"qw-convlang"};
};

TEST_F(LanguageTest, ListingSkipsBadFilesAndSelectIgnoresCase) {
  Write("a.dat",
        R"(<LanguageResource Id="ENU" name="English"><Forms><FrmConvert Caption="Hello"/></Forms></LanguageResource>)");
  // This file breaks off in the middle of an attribute, and c.dat has neither a name nor a Forms
  // element. Neither is listed, so the count is 1 and "FRA" cannot be selected.
  Write("b.dat", "<LanguageResource Id=\"DEU\" name=");
  Write("c.dat", R"(<LanguageResource Id="FRA"/>)");
  ConverterLanguage lang;
  EXPECT_EQ(lang.LoadFiles((dir_ / "*.dat").string()), 1);
  EXPECT_FALSE(lang.Select("FRA"));
  EXPECT_TRUE(lang.Select("enu"));
  ConverterLanguage none;
  EXPECT_EQ(none.LoadFiles((dir_ / "missing" / "*.dat").string()), 0);
}

TEST_F(LanguageTest, ApplyNodeTable) {
  QWidget form;
  form.setObjectName("FrmConvert");
  auto* label = new QLabel("designed", &form);
  // Object names tie widgets to the file: an element whose tag equals the object name sets that
  // widget's properties.
  label->setObjectName("lblFile");
  auto* box = new QCheckBox("designed", &form);
  box->setObjectName("cbShowPreview");
  Write("l.dat", R"(<LanguageResource Id="ENU" name="English"><Forms>
    <FrmConvert Caption="Title" Name="renamed">
      <lblFile Caption="Label" Color="clRed"><Font Name="Serif" Size="13" Style="Bold"/></lblFile>
      <cbShowPreview Color="abc" Caption="Box"/>
    </FrmConvert></Forms></LanguageResource>)");
  ConverterLanguage lang;
  lang.LoadFiles((dir_ / "l.dat").string());
  ASSERT_TRUE(lang.Select("ENU"));
  lang.Translate(&form);
  EXPECT_EQ(form.windowTitle(), "Title");
  EXPECT_EQ(form.objectName(), "FrmConvert");  // "Name" never renames
  EXPECT_EQ(label->text(), "Label");
  EXPECT_EQ(label->palette().color(QPalette::Window), QColor(255, 0, 0));
  EXPECT_EQ(label->font().pointSize(), 13);
  EXPECT_TRUE(label->font().bold());
  // A colour that cannot be read becomes black instead of being skipped, and the caption after it
  // is still applied.
  EXPECT_EQ(box->palette().color(QPalette::Window), QColor(0, 0, 0));
  EXPECT_EQ(box->text(), "Box");
  // Unknown Id: nothing changes.
  EXPECT_FALSE(lang.Select("XXX"));
}

TEST_F(LanguageTest, NameAttributeModeMatchesChildrenByName) {
  QWidget form;
  form.setObjectName("FrmConvert");
  auto* label = new QLabel("designed", &form);
  label->setObjectName("lblFile");
  // Here the tags do not match the object names, so both the form and the label are found through
  // their name attributes.
  Write("n.dat", R"(<LanguageResource Id="ENU" name="English"><Forms>
    <TFrmConvert name="FrmConvert" Caption="T"><Item name="lblFile" Caption="ByName"/></TFrmConvert>
    </Forms></LanguageResource>)");
  ConverterLanguage lang;
  lang.LoadFiles((dir_ / "n.dat").string());
  ASSERT_TRUE(lang.Select("ENU"));
  lang.Translate(&form);
  EXPECT_EQ(label->text(), "ByName");
}

// The settings file is an INI file: section "System", key "DefLanguage".
TEST_F(LanguageTest, SettingsFileGivesTheDefaultLanguage) {
  EXPECT_EQ(ReadDefLanguage((dir_ / "missing.ini").string()), "ENU");
  // The second row mixes a byte order mark, a comment, blanks, quotes and other letter case, and
  // skips the key under [other]. In the third the first DefLanguage wins over later ones. A
  // missing section or key, or a file in another format, falls back to "ENU".
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[System]\nDefLanguage=DEU\n", "DEU"},
      {"\xEF\xBB\xBF; comment\r\n[other]\r\nDefLanguage=FRA\r\n [ system ] \r\n  deflanguage = \"DEU\" \r\n", "DEU"},
      {"[System]\nDefLanguage=DEU\nDefLanguage=FRA\n[System]\nDefLanguage=ITA\n", "DEU"},
      {"[Other]\nDefLanguage=DEU\n", "ENU"},
      {"[System]\nOther=DEU\n", "ENU"},
      {R"(<Config><Value name="System.DefLanguage" type="str">DEU</Value></Config>)", "ENU"},
  };
  for (const Case& c : cases) {
    Write("s.ini", c.text);
    EXPECT_EQ(ReadDefLanguage((dir_ / "s.ini").string()), c.expected) << c.text;
  }
}

TEST_F(LanguageTest, DeveloperSwitchTable) {
  // A switch needs a leading dash or slash and its full name, in any letter case. A file name may
  // follow a colon; without one each switch has its own default.
  struct Case {
    std::vector<std::string> args;
    DeveloperSwitch kind;
    std::string file;
  } cases[] = {
      {{"p", "-makelangres:out.dat"}, DeveloperSwitch::LanguageFile, "out.dat"},
      {{"p", "/MakeFormRes"}, DeveloperSwitch::FormFile, "MakeForms.xml"},
      {{"p", "-MakeLangRes"}, DeveloperSwitch::LanguageFile, "MakeNewLang.dat"},
      {{"p", "MakeLangRes"}, DeveloperSwitch::None, ""},
      {{"p", "-MakeLang"}, DeveloperSwitch::None, ""},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    // The pointers refer to the strings in the case itself, so those must stay unchanged until the
    // call is over.
    for (auto& a : c.args) argv.push_back(a.data());
    std::string file;
    EXPECT_EQ(FindDeveloperSwitch(static_cast<int>(argv.size()), argv.data(), &file), c.kind) << c.args[1];
    EXPECT_EQ(file, c.file) << c.args[1];
  }
}

// The dump of a form loads back and gives the same texts.
TEST_F(LanguageTest, DumpLoadsBack) {
  TFrmConvert form(ConverterArgs{});
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("LanguageResource");
  // A file without Id and name may not be listed on loading, so the dump needs both on its root
  // before it is saved.
  root.append_attribute("Id") = "ENU";
  root.append_attribute("name") = "English";
  DumpForm(&form, DeveloperSwitch::LanguageFile, root.append_child("Forms"));
  doc.save_file((dir_ / "dump.dat").c_str());
  TFrmConvert other(ConverterArgs{});
  // Overwrites the designed texts first; otherwise the checks would pass even if Translate did
  // nothing.
  other.findChild<QCheckBox*>("cbShowPreview")->setText("changed");
  other.setWindowTitle("changed");
  ConverterLanguage lang;
  lang.LoadFiles((dir_ / "dump.dat").string());
  ASSERT_TRUE(lang.Select("ENU"));
  lang.Translate(&other);
  EXPECT_EQ(other.findChild<QCheckBox*>("cbShowPreview")->text(), "Show preview");
  EXPECT_EQ(other.windowTitle(), form.windowTitle());
}

}  // namespace
