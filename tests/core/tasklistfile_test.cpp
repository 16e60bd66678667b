#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/Guid.h"
#include "common/WideFileUtils.h"
#include "core/TaskListFile.h"
#include "core/TaskListNodes.h"
#include "outside/log/PZLog.h"
#include "tests/core/TaskListFixtures.h"
#include "tests/core/TestUtil.h"

using coretest::Exists;
using coretest::MakeTask;
using coretest::ReadFile;
using coretest::TempDir;
using coretest::WriteFile;

namespace {

std::string Utf16ToAscii(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) out.push_back(bytes[i]);
  return out;
}

ino_t InodeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}

struct StringSink : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

int Xmllint(const std::string& file) { return std::system(("xmllint --noout '" + file + "'").c_str()); }

// The files of a folder that readers other than the program's own refuse,
// one a line: libxml2 (no depth limit) and Python's expat, each run once as
// a child process for the whole folder.
std::string OtherReadersRefuse(const std::string& folder) {
  const std::string command =
      "cd '" + folder +
      "' && for f in *.xml; do xmllint --huge --noout \"$f\" 2>/dev/null || echo \"xmllint: $f\"; done; "
      "python3 -c 'import sys, xml.etree.ElementTree as E\n"
      "for f in sorted(sys.argv[1:]):\n"
      "  try: E.parse(f)\n"
      "  except Exception as e: print(\"python:\", f, e)' *.xml 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (::pclose(p) != 0) out += "(the readers could not be run)";
  } else {
    out = "(no shell)";
  }
  return out;
}

}  // namespace

TEST(TaskList, FirstAddWritesUtf16WithDeclarationAndChildrenInOrder) {
  TempDir dir;
  TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
  EXPECT_FALSE(Exists(dir / "TaskList.xml")) << "nothing is written before the first change";
  const TTaskRecord r = MakeTask(dir / "a.flv");
  ASSERT_TRUE(m.Add(r));

  const std::string bytes = ReadFile(dir / "TaskList.xml");
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 0xFE);
  EXPECT_EQ(Utf16ToAscii(bytes).rfind("<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\"?>", 0), 0u);

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file((dir / "TaskList.xml").c_str()));
  pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "TaskList");
  pugi::xml_node node = root.child("TaskNode");
  EXPECT_EQ(std::string(node.attribute("ID").value()), std::string(FieldView(r.ID)));
  const char* order[] = {"FileName",    "TotalSize",   "bFinished",   "tag",       "szFileExt",    "szProtocol",
                         "szDestIP",    "szDestPort",  "szProcoHead", "szHost",    "szUrl",        "szReferer",
                         "szUserAgent", "pApp",        "pFlashver",   "pswfURL",   "ptcURL",       "ppageURL",
                         "pStreamName", "pOptionInfo", "nDstPort",    "nReserved", "cbOptionInfo", "pOptionInfoHex"};
  int i = 0;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling(), ++i) {
    ASSERT_LT(i, 24);
    EXPECT_STREQ(c.name(), order[i]);
  }
  EXPECT_EQ(i, 24);
  EXPECT_EQ(Xmllint(dir / "TaskList.xml"), 0);
}

TEST(TaskList, EveryFieldRoundTrips) {
  TempDir dir;
  auto r = MakeZeroed<TTaskRecord>();
  SetField(r.ID, GuidToString(NewGuid()));
  taskrec::SetFileName(r, dir / "Vidéo 1 .flv");  // kept as it is, trailing blank included
  r.TotalSize = 5'000'000'123LL;
  r.bFinished = 1;
  TSnifferReport& s = r.report;
  s.tag = -7;
  SetField(s.szFileExt, " .flv ");
  SetField(s.szProtocol, "RTMP");
  SetField(s.szDestIP, "10.0.0.1");
  SetField(s.szDestPort, "1935");
  SetField(s.szProcoHead, "rtmp://");
  SetField(s.szHost, "\thost.example\r\n");
  SetField(s.szUrl, "/a b/c.flv?x=<&>\"'");
  SetField(s.szReferer, "http://ref/");
  SetField(s.szUserAgent, "Agent/1.0 (\x01inner)");
  SetField(s.rtmp.pApp, "vod");
  SetField(s.rtmp.pFlashver, "WIN 9,0,45,0");
  SetField(s.rtmp.pswfURL, "http://s/p.swf");
  SetField(s.rtmp.ptcURL, "rtmp://h/vod");
  SetField(s.rtmp.ppageURL, "http://page/");
  SetField(s.rtmp.pStreamName, "clip");
  for (int i = 0; i < 300; ++i) s.rtmp.pOptionInfo[i] = static_cast<std::uint8_t>(i * 7);
  s.rtmp.pOptionInfo[0] = 0x02;
  s.rtmp.pOptionInfo[1] = 0x00;
  s.rtmp.cbOptionInfo = 300;
  s.rtmp.nDstPort = 0x12345;
  s.rtmp.nReserved = 3;
  {
    TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
    m.Add(r);
  }
  EXPECT_EQ(Xmllint(dir / "TaskList.xml"), 0);
  TXMLTaskList list(dir.path());  // no purge: the file does not exist
  ASSERT_EQ(list.Count(), 1);
  const TTaskRecord b = list.GetByIndex(0);
  EXPECT_EQ(FieldView(b.ID), FieldView(r.ID));
  EXPECT_EQ(taskrec::FileNameOf(b), dir / "Vidéo 1 .flv");
  EXPECT_EQ(b.TotalSize, 5'000'000'123LL);
  EXPECT_EQ(b.bFinished, 1);
  const TSnifferReport& t = b.report;
  EXPECT_EQ(t.tag, -7);
  struct Case {
    std::string_view got, want;
  } cases[] = {
      {FieldView(t.szFileExt), ".flv"},
      {FieldView(t.szProtocol), "RTMP"},
      {FieldView(t.szDestIP), "10.0.0.1"},
      {FieldView(t.szDestPort), "1935"},
      {FieldView(t.szProcoHead), "rtmp://"},
      {FieldView(t.szHost), "host.example"},
      {FieldView(t.szUrl), "/a b/c.flv?x=<&>\"'"},
      {FieldView(t.szReferer), "http://ref/"},
      {FieldView(t.szUserAgent), "Agent/1.0 (inner)"},  // a control character XML cannot carry
      {FieldView(t.rtmp.pApp), "vod"},
      {FieldView(t.rtmp.pFlashver), "WIN 9,0,45,0"},
      {FieldView(t.rtmp.pswfURL), "http://s/p.swf"},
      {FieldView(t.rtmp.ptcURL), "rtmp://h/vod"},
      {FieldView(t.rtmp.ppageURL), "http://page/"},
      {FieldView(t.rtmp.pStreamName), "clip"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(t.rtmp.cbOptionInfo, 300);
  EXPECT_EQ(std::memcmp(t.rtmp.pOptionInfo, s.rtmp.pOptionInfo, 300), 0);
  EXPECT_EQ(t.rtmp.nDstPort, 0x12345);
  EXPECT_EQ(t.rtmp.nReserved, 3);
}

TEST(TaskList, OlderNodesAndOutOfRangeValuesReadSafely) {
  TempDir dir;
  WriteFile(dir / "TaskList.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TaskList>"
            "<TaskNode ID=\"{0123ABCD-0000-1111-2222-333344445555}\"><FileName>/x</FileName>"
            "<szUrl>/v.flv</szUrl><pOptionInfo>abc</pOptionInfo></TaskNode>"
            "<TaskNode ID=\"../../etc/passwd\"><cbOptionInfo>999999</cbOptionInfo>"
            "<pOptionInfoHex>zz</pOptionInfoHex><TotalSize>junk</TotalSize></TaskNode>"
            "</TaskList>");
  TXMLTaskList list(dir.path());
  ASSERT_EQ(list.Count(), 2);
  const TTaskRecord a = list.GetByIndex(0);
  EXPECT_EQ(a.TotalSize, 0);
  EXPECT_EQ(a.bFinished, 0);
  EXPECT_EQ(a.report.tag, 0);
  EXPECT_EQ(a.report.rtmp.cbOptionInfo, 0);
  EXPECT_EQ(a.report.rtmp.nDstPort, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.report.rtmp.pOptionInfo)), "abc");
  const TTaskRecord b = list.GetByIndex(1);
  EXPECT_EQ(FieldView(b.ID), "") << "only a task ID names a task";
  EXPECT_EQ(b.report.rtmp.cbOptionInfo, 1042);
  EXPECT_EQ(b.TotalSize, 0);
  // An older UTF-8 file stays UTF-8 when saved, so its declaration stays true.
  TTaskRecord u = a;
  u.bFinished = 1;
  list.Update(FieldView(a.ID), u);
  EXPECT_EQ(ReadFile(dir / "TaskList.xml").rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_EQ(Xmllint(dir / "TaskList.xml"), 0);
}

// Tasks are kept packed in memory, not as the parsed document: what else the
// file holds (other attributes and elements, a repeated child) is written
// back, and the file is laid out byte for byte as the XML writer lays out
// the same document, in either encoding.
TEST(TaskList, WhatTheFileHoldsBesidesItsFieldsSurvivesASave) {
  const std::string a = "{AAAAAAAA-0000-4000-8000-000000000000}", b = "{BBBBBBBB-0000-4000-8000-000000000000}";
  const std::string body =
      "<TaskList owner=\"me &amp; &quot;you&quot;\"><Other o=\"1\">o</Other>"
      "<TaskNode ID=\"" +
      a +
      "\" extra=\"x&#9;y\"><szUrl>/a&amp;b&lt;c&gt;&quot;</szUrl>"
      "<FileName>/x</FileName><Future><Deep k=\"v\">t</Deep><Empty/></Future>"
      "<szUrl>second</szUrl><szHost/></TaskNode>"
      "<TaskNode ID=\"" +
      b + "\"><FileName>/y</FileName></TaskNode></TaskList>";
  for (const pugi::xml_encoding enc : {pugi::encoding_utf8, pugi::encoding_utf16_le}) {
    SCOPED_TRACE(enc == pugi::encoding_utf8 ? "UTF-8" : "UTF-16");
    TempDir dir;
    const std::string file = dir / "TaskList.xml";
    {
      const std::string decl = enc == pugi::encoding_utf8 ? "UTF-8" : "UTF-16";
      pugi::xml_document doc;
      const std::string xml = "<?xml version=\"1.0\" encoding=\"" + decl + "\"?>" + body;
      ASSERT_TRUE(doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_declaration));
      doc.save_file(file.c_str(), "\t", pugi::format_default | pugi::format_write_bom, enc);
    }
    TXMLTaskList list(dir.path());
    ASSERT_EQ(list.Count(), 2);
    TTaskRecord first = list.GetByIndex(0);
    EXPECT_EQ(FieldView(first.report.szUrl), "/a&b<c>\"") << "the first of a repeated child is the field";
    TTaskRecord second = list.GetByIndex(1);
    second.bFinished = 1;
    list.Update(b, second);

    const std::string saved = ReadFile(file);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(file.c_str(), pugi::parse_default | pugi::parse_declaration));
    StringSink resaved;
    doc.save(resaved, "\t", pugi::format_indent | (enc == pugi::encoding_utf8 ? 0u : unsigned{pugi::format_write_bom}),
             enc);
    EXPECT_EQ(saved, resaved.out);

    const pugi::xml_node root = doc.document_element();
    EXPECT_STREQ(root.attribute("owner").value(), "me & \"you\"");
    EXPECT_STREQ(root.child("Other").attribute("o").value(), "1");
    const pugi::xml_node kept = root.find_child_by_attribute("TaskNode", "ID", a.c_str());
    EXPECT_STREQ(kept.attribute("extra").value(), "x\ty");
    EXPECT_STREQ(kept.child("Future").child("Deep").attribute("k").value(), "v");
    EXPECT_STREQ(kept.child("Future").child_value("Deep"), "t");
    EXPECT_TRUE(kept.child("Future").child("Empty"));
    int urls = 0;
    for (pugi::xml_node u = kept.child("szUrl"); u; u = u.next_sibling("szUrl")) ++urls;
    EXPECT_EQ(urls, 2);
    EXPECT_TRUE(kept.child("szHost")) << "an empty child stays";
    EXPECT_FALSE(kept.child("TotalSize")) << "an untouched task gains no children";
    EXPECT_STREQ(root.find_child_by_attribute("TaskNode", "ID", b.c_str()).child_value("bFinished"), "1");
    EXPECT_EQ(Xmllint(file), 0);

    TXMLTaskList again(dir.path());
    ASSERT_EQ(again.Count(), 2);
    EXPECT_EQ(FieldView(again.GetByIndex(0).report.szUrl), "/a&b<c>\"");
    EXPECT_EQ(again.GetByIndex(1).bFinished, 1);
  }
}

// Hand edits, each kept byte for byte when another task's change saves the
// list, and a second save of the unchanged list gives the same bytes; other
// XML readers take every save. Every task holds the file name "/x"; B is the
// task that changes.
TEST(TaskList, HandEditsSurviveASaveAndASecondSaveChangesNothing) {
  const std::string a = "<TaskNode ID=\"{AAAAAAAA-0000-4000-8000-000000000000}\">";
  const std::string b = "{BBBBBBBB-0000-4000-8000-000000000000}";
  const std::string plainA = a + "\n\t\t<FileName>/x</FileName>\n\t</TaskNode>";
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += "<Level>";
  deep += "in";
  for (int i = 0; i < 3000; ++i) deep += "</Level>";
  const struct {
    const char* edit;
    std::string before;       // from the root's start tag to task B
    std::string after;        // from the end of task B to the root's end tag
    std::string keep;         // still there after task A itself changes
    std::string prolog = {};  // between the declaration and the root
  } cases[] = {
      {"nothing", "\n\t" + plainA + "\n\t", "\n", ""},
      {"an attribute on a known child", "\n\t" + a + "\n\t\t<FileName k=\"v\">/x</FileName>\n\t</TaskNode>\n\t", "\n",
       "<FileName k=\"v\">/x</FileName>"},
      {"an element inside a known child",
       "\n\t" + a + "\n\t\t<FileName>/x<Inner n=\"1\">p</Inner>\n\t\t</FileName>\n\t</TaskNode>\n\t", "\n",
       "<Inner n=\"1\">p</Inner>"},
      {"text after a comment in a known child",
       "\n\t" + a + "\n\t\t<FileName>/x</FileName>\n\t\t<szUrl>/a<!-- mine -->/b</szUrl>\n\t</TaskNode>\n\t", "\n",
       "<szUrl>/a<!-- mine -->/b</szUrl>"},
      {"text after CDATA in a known child",
       "\n\t" + a + "\n\t\t<FileName>/x</FileName>\n\t\t<szUrl>/a<![CDATA[<&>]]>/b</szUrl>\n\t</TaskNode>\n\t", "\n",
       "<szUrl>/a<![CDATA[<&>]]>/b</szUrl>"},
      {"text after a processing instruction in a known child",
       "\n\t" + a + "\n\t\t<FileName>/x</FileName>\n\t\t<szUrl>/a<?mine x?>/b</szUrl>\n\t</TaskNode>\n\t", "\n",
       "<szUrl>/a<?mine x?>/b</szUrl>"},
      {"text before a task's first child", "\n\t" + a + "mine<FileName>/x</FileName>\n\t</TaskNode>\n\t", "\n",
       ">mine<FileName>"},
      {"text after a task's last child", "\n\t" + a + "\n\t\t<FileName>/x</FileName>\n\t\tmine \n\t</TaskNode>\n\t",
       "\n", "\n\t\tmine \n\t"},
      {"children in another order and an unknown one",
       "\n\t" + a + "\n\t\t<szUrl>/u</szUrl>\n\t\t<Mine />\n\t\t<FileName>/x</FileName>\n\t</TaskNode>\n\t", "\n",
       "<szUrl>/u</szUrl>\n\t\t<Mine />\n\t\t<FileName>/x</FileName>"},
      {"text in the root, before, between and after the tasks", "\n  mine\n\t\n" + plainA + "\n\tbetween ", " after\n",
       "<TaskList>\n  mine\n\t\n<TaskNode"},
      {"a comment in the root", "\n\t<!-- mine -->\n\t" + plainA + "\n\t", "\n", "<!-- mine -->"},
      {"a task inside a comment in the root",
       "\n\t<!-- <TaskNode ID=\"{CCCCCCCC-0000-4000-8000-000000000000}\"><FileName>/c</FileName></TaskNode> -->\n\t" +
           plainA + "\n\t",
       "\n", "<!-- <TaskNode ID="},
      {"a task inside another element of the root",
       "\n\t<Group>\n\t\t<TaskNode ID=\"{CCCCCCCC-0000-4000-8000-000000000000}\">\n\t\t\t<FileName>/c</FileName>\n"
       "\t\t</TaskNode>\n\t</Group>\n\t" +
           plainA + "\n\t",
       "\n", "<Group>\n\t\t<TaskNode"},
      {"an element named like a task", "\n\t<TaskNodes />\n\t" + plainA + "\n\t<TaskNode2 />\n\t", "\n",
       "<TaskNodes />"},
      {"a carriage return in a text",
       "\n\t" + a + "\n\t\t<FileName>/x</FileName>\n\t\t<szUrl>/a\r/b</szUrl>\n\t</TaskNode>\n\t", "\n",
       "<szUrl>/a\r/b</szUrl>"},
      {"a note with an accent", "\n\t<!-- café -->\n\t" + plainA + "\n\t", "\n", "<!-- café -->"},
      // Written as read, not indented level by level: 3,000 levels once
      // grew 21 KB to 9 MB.
      {"elements 3,000 deep in a task, on one line",
       "\n\t" + a + "\n\t\t<FileName>/x</FileName>\n\t\t" + deep + "\n\t</TaskNode>\n\t", "\n", deep},
      {"elements inside another element of the root, laid out by hand",
       "\n\t<Mine>\n    <Deeper>\n      <Deepest k=\"v\" />\n    </Deeper>\n  </Mine>\n\t" + plainA + "\n\t", "\n",
       "<Mine>\n    <Deeper>\n      <Deepest k=\"v\" />\n    </Deeper>\n  </Mine>"},
      {"a document type", "\n\t" + plainA + "\n\t", "\n", "<!DOCTYPE TaskList [\n\t<!ELEMENT TaskList ANY>\n]>\n",
       "<!DOCTYPE TaskList [\n\t<!ELEMENT TaskList ANY>\n]>\n"},
  };
  // A file without a declaration gains one, and keeps its encoding after; a
  // UTF-16 file stays UTF-16; a file in an encoding that may not hold every
  // name is written in UTF-8, and its declaration says so.
  enum Encoding { kUtf8, kUtf16, kLatin1 };
  const struct {
    const char* name;
    Encoding read, written;
    std::string decl, savedDecl;
  } files[] = {
      {"UTF-8", kUtf8, kUtf8, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
      {"UTF-16", kUtf16, kUtf16, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"},
      {"UTF-16 without a declaration", kUtf16, kUtf16, "", "<?xml version=\"1.0\"?>\n"},
      // The byte-order mark the writer puts first is allowed under "UTF-16" only.
      {"windows-1252", kLatin1, kUtf8, "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
      // The declaration goes first, where other readers look for it.
      {"a comment before the declaration", kUtf8, kUtf8, "<!-- first -->\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- first -->\n"},
      {"UTF-16LE", kUtf16, kUtf16, "<?xml version=\"1.0\" encoding=\"UTF-16LE\"?>\n",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"},
      {"ISO-8859-1", kLatin1, kUtf8, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
  };
  TempDir saves;  // every save, for the other readers
  auto keepForReaders = [&](const std::string& file, const std::string& label) {
    std::string name = label;
    for (char& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    WriteFile(saves / (name + ".xml"), ReadFile(file));
  };
  for (const auto& f : files) {
    // The file's bytes from its text, and its text from its bytes.
    auto bytesOf = [&](const std::string& text) {
      if (f.read == kUtf8) return text;
      std::string out(f.read == kUtf16 ? "\xFF\xFE" : "");
      for (const char16_t u : Utf8ToWide(text)) {
        out.push_back(static_cast<char>(u & 0xFF));
        if (f.read == kUtf16) out.push_back(static_cast<char>(u >> 8));
      }
      return out;
    };
    auto textOf = [&](const std::string& bytes) {
      if (f.written == kUtf8) return bytes;
      std::u16string wide;
      for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
        wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
      return WideToUtf8(wide);
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.edit) + ", " + f.name);
      TempDir dir;
      const std::string file = dir / "TaskList.xml";
      const std::string head = c.prolog + "<TaskList>" + c.before;
      const std::string tail = c.after + "</TaskList>\n";
      WriteFile(file, bytesOf(f.decl + head + "<TaskNode ID=\"" + b +
                              "\">\n\t\t<FileName>/x</FileName>\n\t</TaskNode>" + tail));
      {
        TXMLTaskList list(dir.path());
        ASSERT_EQ(list.Count(), 2);
        EXPECT_EQ(taskrec::FileNameOf(list.GetByIndex(0)), "/x");
        TTaskRecord changed = list.GetByIndex(1);
        changed.bFinished = 1;
        list.Update(b, changed);
      }
      const std::string first = ReadFile(file);
      const std::string text = textOf(first);
      EXPECT_TRUE(text.starts_with(f.savedDecl + head) && text.ends_with(tail)) << "not kept as written:\n" << text;
      EXPECT_NE(text.find("<bFinished>1</bFinished>"), std::string::npos);
      keepForReaders(file, std::string(c.edit) + " " + f.name + " first");

      TTaskRecord taskA = MakeZeroed<TTaskRecord>();
      {
        TXMLTaskList list(dir.path());
        ASSERT_EQ(list.Count(), 2);
        EXPECT_EQ(list.GetByIndex(1).bFinished, 1);
        list.Update(b, list.GetByIndex(1));  // a save that changes nothing
        taskA = list.GetByIndex(0);
      }
      EXPECT_TRUE(ReadFile(file) == first) << "the second save differs from the first:\n" << textOf(ReadFile(file));

      // A's own change keeps what its node held besides the changed field.
      TXMLTaskList list(dir.path());
      taskA.TotalSize = 77;
      list.Update(FieldView(taskA.ID), taskA);
      const std::string changedA = textOf(ReadFile(file));
      EXPECT_NE(changedA.find(c.keep), std::string::npos) << "lost when the task changed:\n" << changedA;
      EXPECT_EQ(TXMLTaskList(dir.path()).GetByIndex(0).TotalSize, 77);
      keepForReaders(file, std::string(c.edit) + " " + f.name + " changed");
    }
  }
  EXPECT_EQ(OtherReadersRefuse(saves.path()), "");
}

// A known child's text is every text piece before its first element, as
// other readers take it: a name in two CDATA sections (as "]]>" in a kept
// CDATA text is written) or around a comment reads whole, so the start-up
// purge keeps its task; a rename writes the name back in one piece.
TEST(TaskList, EveryTextPieceOfAKnownChildIsRead) {
  const std::string id = "{AAAAAAAA-0000-4000-8000-000000000000}";
  const struct {
    const char* name;
    std::string before, after;  // around the folder in FileName
    std::string file;           // the name read
  } cases[] = {
      {"two CDATA sections", "<![CDATA[", "a]]]]><![CDATA[>b.flv]]>", "a]]>b.flv"},
      {"text and CDATA", "", "a<![CDATA[<&>]]>b.flv", "a<&>b.flv"},
      {"text around a comment", "", "a<!-- mine -->b.flv", "ab.flv"},
      {"text around a processing instruction", "", "a<?mine x?>b.flv", "ab.flv"},
      {"text before an element, and after it", "", "ab.flv<Inner>x</Inner>tail", "ab.flv"},
  };
  TempDir saves;  // every save, for the other readers
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / c.file, "flv");
    WriteFile(dir / "TaskList.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TaskList>\n\t<TaskNode ID=\"" + id +
                                        "\">\n\t\t<FileName>" + c.before + dir.path() + c.after +
                                        "</FileName>\n\t</TaskNode>\n</TaskList>\n");
    const std::string renamed = dir / "c]]>d.flv";
    {
      TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
      ASSERT_EQ(m.Count(), 1) << "the purge dropped the task: its name was read cut";
      EXPECT_EQ(taskrec::FileNameOf(m.ReadChecked(0)), dir / c.file);
      m.SetDownloadFolders({dir.path()});
      ASSERT_TRUE(m.Rename(id, renamed));
    }
    WriteFile(saves / ("renamed-" + std::to_string(n) + ".xml"), ReadFile(dir / "TaskList.xml"));
    TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
    ASSERT_EQ(m.Count(), 1) << "the purge dropped the renamed task\n" << ReadFile(dir / "TaskList.xml");
    EXPECT_EQ(taskrec::FileNameOf(m.ReadChecked(0)), renamed);
    m.SetDownloadFolders({dir.path()});
    ASSERT_TRUE(m.Rename(id, dir / "e.flv"));
    EXPECT_EQ(taskrec::FileNameOf(TXMLTaskList(dir.path()).GetByIndex(0)), dir / "e.flv");
    WriteFile(saves / ("again-" + std::to_string(n++) + ".xml"), ReadFile(dir / "TaskList.xml"));
  }
  EXPECT_EQ(OtherReadersRefuse(saves.path()), "");
}

namespace {

// `text` (UTF-8) in the encoding `enc`, with its byte-order mark but for UTF-8.
std::string Encoded(const std::string& text, pugi::xml_encoding enc, bool mark = true) {
  std::string out;
  auto put = [&](std::uint32_t u, int bytes, bool big) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
      out.push_back(static_cast<char>(u >> shift & 0xFF));
    }
  };
  if (enc == pugi::encoding_utf8) return (mark ? "\xEF\xBB\xBF" : "") + text;
  const bool big = enc == pugi::encoding_utf16_be || enc == pugi::encoding_utf32_be;
  const int width = enc == pugi::encoding_utf32_le || enc == pugi::encoding_utf32_be ? 4 : 2;
  put(0xFEFF, width, big);
  for (const char16_t u : Utf8ToWide(text)) put(u, 2, big);
  if (width == 4) {  // from the UTF-16 just written
    std::string wide = out.substr(4);
    out.resize(4);
    for (std::size_t i = 0; i + 1 < wide.size(); i += 2) {
      std::uint32_t c = static_cast<unsigned char>(wide[i]) | static_cast<unsigned char>(wide[i + 1]) << 8;
      if (c >= 0xD800 && c < 0xDC00 && i + 3 < wide.size()) {
        const std::uint32_t low = static_cast<unsigned char>(wide[i + 2]) | static_cast<unsigned char>(wide[i + 3])
                                                                                << 8;
        c = 0x10000 + ((c & 0x3FF) << 10) + (low & 0x3FF);
        i += 2;
      }
      put(c, 4, big);
    }
  }
  return out;
}

// A saved file's text, UTF-8 whatever its encoding.
std::string TextOf(const std::string& bytes) {
  if (!bytes.starts_with("\xFF\xFE")) return bytes;
  std::u16string wide;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
    wide.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
  return WideToUtf8(wide);
}

// A saved file's text from its root on, whatever its encoding.
std::string RootOn(const std::string& bytes) {
  const std::string text = TextOf(bytes);
  return text.substr(std::min(text.find("<TaskList"), text.size()));
}

}  // namespace

// A list in any encoding iconv knows is read as that encoding says, and the
// start-up purge keeps the task whose file exists; the save is UTF-8 with a
// declaration that says so, or, where the declaration is not one XML allows,
// a new list's UTF-16 with a new list's declaration. A list nothing here can
// read as it says is set aside whole, with the reason in the log, never read
// as something else and never written back.
TEST(TaskList, EveryEncodingIsReadAsItSaysOrSetAsideWithItsReason) {
  const std::string id = "{AAAAAAAA-0000-4000-8000-000000000000}";
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string own = "<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"yes\"?>\n";
  const struct {
    const char* name;
    std::string declaration, fileName;  // the name as the file's bytes hold it
    std::string wantName;               // UTF-8; empty when the list is set aside
    std::string wantDeclaration;        // what the save starts with, or the reason logged
  } cases[] = {
      {"windows-1252", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n", "caf\xE9 \x9C \x80.flv", "café œ €.flv",
       utf8},
      {"ISO-8859-15", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>\n", "caf\xE9 \xBD \xA4.flv", "café œ €.flv",
       utf8},
      {"latin-1, as other readers take it", "<?xml version='1.0' encoding='latin-1'?>\n", "caf\xE9.flv", "café.flv",
       utf8},
      {"KOI8-R", "<?xml version=\"1.0\" encoding=\"KOI8-R\"?>\n", "\xC6\xC9\xCC\xD8\xCD.flv", "фильм.flv", utf8},
      {"Shift_JIS", "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?>\n", "\x93\xAE\x89\xE6.flv", "動画.flv", utf8},
      {"an empty encoding name", "<?xml version=\"1.0\" encoding=\"\"?>\n", "café.flv", "café.flv", own},
      {"a declaration without a version", "<?xml?>", "café.flv", "café.flv", own},
      {"a version that runs into the encoding", "<?xml version=\"1.0 encoding=\"?>", "café.flv", "café.flv", own},
      {"an encoding nothing here knows", "<?xml version=\"1.0\" encoding=\"x-no-such-code\"?>\n", "caf\xE9.flv", "",
       "its encoding \"x-no-such-code\" is not one this program can read"},
      {"bytes not UTF-8 without a declaration", "", "caf\xE9\x8F.flv", "", "not valid UTF-8 at byte "},
      {"a byte windows-1252 leaves undefined", "<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n", "caf\x81.flv", "",
       "not valid windows-1252 at byte "},
  };
  TempDir saves;  // every save, for the other readers
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir / "TaskList.xml";
    const std::string bytes = c.declaration + "<TaskList>\n\t<TaskNode ID=\"" + id + "\">\n\t\t<FileName>" +
                              dir.path() + c.fileName + "</FileName>\n\t</TaskNode>\n</TaskList>\n";
    WriteFile(file, bytes);
    if (!c.wantName.empty()) WriteFile(dir / c.wantName, "flv");
    const std::string log = dir / "Quarrow.log";
    PZLogInit(log);
    {
      TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
      if (c.wantName.empty()) {
        EXPECT_EQ(m.Count(), 0);
        ASSERT_FALSE(m.List().SetAsidePath().empty());
        EXPECT_TRUE(ReadFile(m.List().SetAsidePath()) == bytes) << "the file set aside changed";
        EXPECT_FALSE(Exists(file)) << "nothing is written before the first change";
      } else {
        ASSERT_EQ(m.Count(), 1) << "the purge dropped the task: its name was read otherwise";
        EXPECT_EQ(taskrec::FileNameOf(m.ReadChecked(0)), dir / c.wantName);
        TTaskRecord changed = m.ReadChecked(0);
        changed.bFinished = 1;
        m.List().Update(id, changed);
      }
    }
    PZLogUninit();
    if (c.wantName.empty()) {
      EXPECT_NE(ReadFile(log).find(c.wantDeclaration), std::string::npos) << ReadFile(log);
      continue;
    }
    const std::string saved = ReadFile(file);
    const std::string text = TextOf(saved);
    EXPECT_EQ(text.substr(0, c.wantDeclaration.size()), c.wantDeclaration);
    EXPECT_EQ(taskrec::FileNameOf(TXMLTaskList(dir.path()).GetByIndex(0)), dir / c.wantName);
    std::string label = c.name;
    for (char& ch : label)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
    WriteFile(saves / (label + ".xml"), saved);
  }
  EXPECT_EQ(OtherReadersRefuse(saves.path()), "");
}

// A long list is read task by task from its text where it can be, and
// whole where it cannot (another encoding, a DOCTYPE with declarations):
// both readings give the same tasks and save the same file, whatever
// stands in the root, and a name stays whole where a pair of UTF-16 units
// is split between two reads of the file.
TEST(TaskList, EveryFormOfALongListReadsAndSavesAlike) {
  const std::string emoji = "\xF0\x9F\x8E\xAC";  // one character, two UTF-16 units
  auto task = [](int i, const std::string& name, const std::string& extra = "") {
    char id[40];
    std::snprintf(id, sizeof id, "{%08X-0000-4000-8000-000000000000}", i);
    return "\n\t<TaskNode ID=\"" + std::string(id) + "\"" + extra + ">\n\t\t<FileName>" + name +
           "</FileName>\n\t\t<szUrl>/v/clip" + std::to_string(i) +
           ".flv?k=abcdefghijklmnopqrstuvwxyz</szUrl>\n\t</TaskNode>";
  };
  const std::string head = "<TaskList>";
  std::string body =
      task(0, "/a") +
      "\n\t<!-- <TaskNode ID=\"{FFFFFFFF-0000-4000-8000-000000000000}\"><FileName>/c</FileName></TaskNode> -->"
      "<![CDATA[<TaskNode ID=\"x\">]]>" +
      task(1, "/b", " note=\"a>b/>c\"") + "\n\t<Group><TaskNode ID=\"y\" /></Group><TaskNodes />";
  // The first read of the file (64 KiB) ends within the emoji of the third
  // task's name: its first unit is the 32,767th after the byte-order mark.
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  const std::string third = task(2, "/" + emoji);
  const std::string upTo = "\n\t<!--", after = "-->" + third.substr(0, third.find(emoji));
  const std::size_t pad = 32766 - Utf8ToWide(declaration + head + body + upTo + after).size();
  body += upTo + std::string(pad, 'p') + after;
  ASSERT_EQ(Utf8ToWide(declaration + head + body).size(), 32766u);
  body += third.substr(third.find(emoji));
  constexpr int kTasks = 400;
  for (int i = 3; i < kTasks; ++i) body += task(i, "/f" + std::to_string(i) + emoji);
  const std::string text = body + "\n</TaskList>\n";
  const struct {
    const char* name;
    std::string bytes;
  } forms[] = {
      {"UTF-32, read whole", Encoded(declaration + head + text, pugi::encoding_utf32_le)},
      {"UTF-16", Encoded(declaration + head + text, pugi::encoding_utf16_le)},
      {"UTF-16 big-endian", Encoded(declaration + head + text, pugi::encoding_utf16_be)},
      {"UTF-8", Encoded("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + head + text, pugi::encoding_utf8, false)},
      {"UTF-8 with a mark", Encoded("<?xml version=\"1.0\"?>\n" + head + text, pugi::encoding_utf8)},
      {"UTF-8 with a DOCTYPE", Encoded("<!DOCTYPE TaskList>\n" + head + text, pugi::encoding_utf8, false)},
      {"UTF-8 with a DOCTYPE declaring, read whole",
       Encoded("<!DOCTYPE TaskList [ <!ELEMENT TaskList ANY> ]>\n" + head + text, pugi::encoding_utf8, false)},
  };
  std::string firstSaved;
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    WriteFile(dir / "TaskList.xml", f.bytes);
    TXMLTaskList list(dir.path());
    ASSERT_TRUE(list.SetAsidePath().empty());
    ASSERT_EQ(list.Count(), kTasks);
    EXPECT_EQ(taskrec::FileNameOf(list.GetByIndex(1)), "/b");
    EXPECT_EQ(taskrec::FileNameOf(list.GetByIndex(2)), "/" + emoji);
    EXPECT_EQ(taskrec::FileNameOf(list.GetByIndex(kTasks - 1)), "/f" + std::to_string(kTasks - 1) + emoji);
    TTaskRecord changed = list.GetByIndex(3);
    changed.bFinished = 1;
    list.Update(FieldView(changed.ID), changed);
    const std::string saved = RootOn(ReadFile(dir / "TaskList.xml"));
    EXPECT_NE(saved.find("note=\"a>b/>c\""), std::string::npos);
    EXPECT_NE(saved.find("<Group>"), std::string::npos);
    if (firstSaved.empty())
      firstSaved = saved;
    else
      EXPECT_TRUE(saved == firstSaved) << "saved otherwise than the whole reading saves";
  }
}

namespace {

// What the XML parser holds, counted through its allocation functions.
struct ParserMemory {
  static inline std::size_t now = 0, peak = 0;
  static void* Allocate(std::size_t size) {
    auto* p = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (!p) return nullptr;
    *p = size;
    now += size;
    peak = std::max(peak, now);
    return reinterpret_cast<char*>(p) + sizeof(std::max_align_t);
  }
  static void Free(void* ptr) {
    if (!ptr) return;
    auto* p = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - sizeof(std::max_align_t));
    now -= *p;
    std::free(p);
  }
};

}  // namespace

// A long list is never held whole as parsed nodes, in either encoding, nor
// for one task edited by hand (a child of its own, laid out on lines of its
// own): each task is parsed on its own and packed, the edited one kept as
// written, so the parser never holds more than a small part of the file.
TEST(TaskList, ALongListIsNeverHeldWholeAsNodes) {
  const std::string edit = "\n\t\t<Mine n=\"1\">\n\t\t\t<Deeper />\n\t\t</Mine>";
  const struct {
    const char* name;
    bool utf8, handEdit;
  } forms[] = {
      {"UTF-16", false, false},
      {"UTF-8", true, false},
      {"UTF-16, one task edited by hand", false, true},
      {"UTF-8, one task edited by hand", true, true},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string file = dir / "TaskList.xml";
    WriteFile(dir / "clip.flv", "x");
    {
      TXMLTaskList list(dir.path());
      list.HoldSaves();
      for (int i = 0; i < 2000; ++i) list.Add(MakeTask(dir / "clip.flv"));
      list.ReleaseSaves();
    }
    if (f.utf8 || f.handEdit) {
      std::string text = RootOn(ReadFile(file));
      if (f.handEdit) {  // at the end of the 1,000th task
        std::size_t at = 0;
        for (int i = 0; i < 1000; ++i) at = text.find("\n\t</TaskNode>", at + 1);
        ASSERT_NE(at, std::string::npos);
        text.insert(at, edit);
      }
      WriteFile(file, f.utf8
                          ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + text
                          : Encoded("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + text, pugi::encoding_utf16_le));
    }
    const std::size_t fileSize = ReadFile(file).size();
    ParserMemory::now = ParserMemory::peak = 0;
    pugi::set_memory_management_functions(&ParserMemory::Allocate, &ParserMemory::Free);
    {
      TXMLTaskList list(dir.path());
      EXPECT_EQ(list.Count(), 2000);
      EXPECT_EQ(taskrec::FileNameOf(list.GetByIndex(1999)), dir / "clip.flv");
    }
    pugi::set_memory_management_functions(&std::malloc, &std::free);
    EXPECT_LT(ParserMemory::peak, fileSize / 4)
        << "the parser held " << ParserMemory::peak << " bytes of a " << fileSize << "-byte file";
    if (!f.handEdit) continue;
    TXMLTaskList list(dir.path());
    TTaskRecord changed = list.GetByIndex(999);
    changed.TotalSize = 77;
    list.Update(FieldView(changed.ID), changed);
    const std::string saved = RootOn(ReadFile(file));
    EXPECT_NE(saved.find("<TotalSize>77</TotalSize>"), std::string::npos);
    EXPECT_NE(saved.find(edit + "\n\t</TaskNode>"), std::string::npos) << "the edit was not kept as laid out";
    EXPECT_EQ(Xmllint(file), 0);
  }
}

// A task edited by hand, read on its own, is judged as deep as the whole file
// is: a file nested exactly as deep as a file may be reads, one level more is
// set aside.
TEST(TaskList, AHandEditReadOnItsOwnIsAsDeepAsTheWholeFileMayBe) {
  for (const int over : {0, 1}) {
    SCOPED_TRACE(over ? "a level too deep" : "as deep as may be");
    // The root, the task and the levels inside, of which the innermost holds
    // no element.
    const int levels = tasklist::kMaxTaskListDepth - 1 + over;
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TaskList>\n\t<TaskNode "
        "ID=\"{AAAAAAAA-0000-4000-8000-000000000000}\">\n\t\t<FileName>/a</FileName>\n\t</TaskNode>\n\t<TaskNode "
        "ID=\"{BBBBBBBB-0000-4000-8000-000000000000}\">\n\t\t<FileName>/b</FileName>\n\t\t";
    for (int i = 0; i < levels; ++i) text += "<a>";
    for (int i = 0; i < levels; ++i) text += "</a>";
    text += "\n\t</TaskNode>\n</TaskList>\n";
    TempDir dir;
    WriteFile(dir / "TaskList.xml", text);
    TXMLTaskList list(dir.path());
    EXPECT_EQ(list.SetAsidePath().empty(), over == 0);
    EXPECT_EQ(list.Count(), over ? 0 : 2);
  }
}

// What the user wrote between tasks stays where it stood when a task beside
// it is deleted, whether another task follows or none.
TEST(TaskList, WhatStandsBetweenTasksStaysWhenTheyGo) {
  TempDir dir;
  const std::string a = "{AAAAAAAA-0000-4000-8000-000000000000}", b = "{BBBBBBBB-0000-4000-8000-000000000000}",
                    c = "{CCCCCCCC-0000-4000-8000-000000000000}";
  auto node = [](const std::string& id) {
    return "<TaskNode ID=\"" + id + "\">\n\t\t<FileName>/x</FileName>\n\t</TaskNode>";
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<TaskList>\n\t<!-- a -->\n\t";
  const std::string tail = "<!-- end -->\n</TaskList>\n";
  WriteFile(dir / "TaskList.xml",
            head + node(a) + "\n\t<!-- b -->\n\t" + node(b) + "between" + node(c) + "\n\t" + tail);
  TXMLTaskList list(dir.path());
  const struct {
    const std::string& id;
    std::string file;
  } steps[] = {
      {b, head + node(a) + "\n\t<!-- b -->between" + node(c) + "\n\t" + tail},
      {c, head + node(a) + "\n\t<!-- b -->between" + tail},
      {a, head + "<!-- b -->between" + tail},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(list.Delete(step.id));
    EXPECT_EQ(ReadFile(dir / "TaskList.xml"), step.file);
  }
  EXPECT_EQ(Xmllint(dir / "TaskList.xml"), 0);
}

TEST(TaskList, OnlyStartedAndFinishedStatusesWriteTheFile) {
  TempDir dir;
  TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
  const TTaskRecord r = MakeTask(dir / "a.flv");
  m.Add(r);
  const std::string file = dir / "TaskList.xml";
  const std::string before = ReadFile(file);
  const ino_t inode = InodeOf(file);
  for (int code : {dscWaiting, dscFailed, dscDownloading, dscPaused, dscThumbnail}) {
    TDownloadStatus st = taskrec::MakeStatus(FieldView(r.ID), code);
    st.total = 99;
    m.UpdateStatus(st);
  }
  EXPECT_EQ(InodeOf(file), inode) << "only dscStarted and dscFinished write";
  EXPECT_EQ(ReadFile(file), before);

  TDownloadStatus started = taskrec::MakeStatus(FieldView(r.ID), dscStarted);
  started.total = 6'000'000'000LL;
  m.UpdateStatus(started);
  EXPECT_NE(InodeOf(file), inode);
  const ino_t afterStart = InodeOf(file);
  m.UpdateStatus(taskrec::MakeStatus(FieldView(r.ID), dscFinished));
  EXPECT_NE(InodeOf(file), afterStart);
  const TTaskRecord b = m.List().GetByIndex(0);
  EXPECT_EQ(b.TotalSize, 6'000'000'000LL);
  EXPECT_EQ(b.bFinished, 1);
  // An unknown ID changes nothing.
  const ino_t last = InodeOf(file);
  m.UpdateStatus(taskrec::MakeStatus("{00000000-0000-0000-0000-000000000000}", dscFinished));
  EXPECT_EQ(InodeOf(file), last);
}

TEST(TaskList, PurgeAtStartDropsStaleNodesOnly) {
  TempDir dir;
  WriteFile(dir / "kept.flv", "x");
  WriteFile(dir / "waiting.flv", "");  // the empty file of a task that never started
  std::filesystem::create_directories(dir / "Thumbnail");
  const TTaskRecord kept = MakeTask(dir / "kept.flv");
  const TTaskRecord waiting = MakeTask(dir / "waiting.flv");
  const TTaskRecord gone = MakeTask(dir / "gone.flv");
  WriteFile(dir / ("Thumbnail/" + std::string(FieldView(gone.ID)) + ".jpg"), "jpg");
  {
    TXMLTaskList list(dir.path());
    list.Add(gone);
    list.Add(kept);
    list.Add(waiting);
  }
  // Nodes a lookup by ID can never find: a cut-off long ID, a non-GUID ID.
  std::string xml = ReadFile(dir / "TaskList.xml");
  {
    pugi::xml_document doc;
    doc.load_file((dir / "TaskList.xml").c_str());
    pugi::xml_node n = doc.document_element().append_child("TaskNode");
    n.append_attribute("ID") = std::string(200, 'A').c_str();
    n.append_child("FileName").text().set((dir / "missing").c_str());
    pugi::xml_node n2 = doc.document_element().append_child("TaskNode");
    n2.append_attribute("ID") = "../../x";
    n2.append_child("FileName").text().set((dir / "kept.flv").c_str());
    doc.save_file((dir / "TaskList.xml").c_str(), "\t", pugi::format_default | pugi::format_write_bom,
                  pugi::encoding_utf16_le);
  }
  TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
  ASSERT_EQ(m.Count(), 2);
  EXPECT_EQ(FieldView(m.ReadChecked(0).ID), FieldView(kept.ID));
  EXPECT_EQ(FieldView(m.ReadChecked(1).ID), FieldView(waiting.ID));
  EXPECT_TRUE(Exists(dir / ("Thumbnail/" + std::string(FieldView(gone.ID)) + ".jpg")));
  EXPECT_TRUE(Exists(dir / "kept.flv"));
}

// Lookups by position and by ID stay right through additions, removals and
// a repeated ID (a hand-edited file): the first node with an ID is the one found.
TEST(TaskList, LookupsFollowAddsAndRemovals) {
  TempDir dir;
  auto task = [&](const std::string& id, const std::string& file) {
    TTaskRecord r = MakeTask(dir / file);
    SetField(r.ID, id);
    return r;
  };
  const std::string a = "{AAAAAAAA-0000-4000-8000-000000000000}", b = "{BBBBBBBB-0000-4000-8000-000000000000}",
                    c = "{CCCCCCCC-0000-4000-8000-000000000000}";
  TXMLTaskList list(dir.path());
  auto files = [&] {
    std::string out;
    for (int i = 0; i < list.Count(); ++i) out += taskrec::FileNameOf(list.GetByIndex(i)).substr(dir.path().size());
    return out;
  };
  auto found = [&](const std::string& id) {
    auto r = MakeZeroed<TTaskRecord>();
    return list.FindByID(id, r) ? taskrec::FileNameOf(r).substr(dir.path().size()) : std::string("-");
  };
  list.Add(task(a, "1"));
  list.Add(task(b, "2"));
  EXPECT_EQ(files(), "12");
  EXPECT_EQ(found(a), "1");
  list.Add(task(a, "3"));
  list.Add(task(c, "4"));
  EXPECT_EQ(files(), "1234");
  EXPECT_EQ(found(a), "1");
  EXPECT_TRUE(list.Delete(a));
  EXPECT_EQ(found(a), "3") << "the next node with the ID";
  EXPECT_EQ(files(), "234");
  EXPECT_TRUE(list.DeleteAt(1));
  EXPECT_EQ(found(a), "-");
  EXPECT_FALSE(list.Delete(a));
  EXPECT_EQ(files(), "24");
  list.Add(task(a, "5"));
  EXPECT_EQ(found(a), "5");
  EXPECT_EQ(files(), "245");
  // An update that gives the node another ID moves it in the lookup.
  list.Update(c, task(b, "6"));
  EXPECT_EQ(found(c), "-");
  EXPECT_EQ(found(b), "2");
  EXPECT_TRUE(list.Delete(b));
  EXPECT_EQ(found(b), "6");
  EXPECT_EQ(list.RemoveWhere([](const TTaskRecord& r) { return taskrec::FileNameOf(r).ends_with("6"); }), 1);
  EXPECT_EQ(found(b), "-");
  EXPECT_EQ(files(), "5");
  EXPECT_EQ(TXMLTaskList(dir.path()).Count(), 1) << "what was saved is what the list holds";
}

// Only a regular file of a bounded size is read as the list: a FIFO would
// block the start, a link to an endless device would eat memory. Either is
// moved aside like a corrupt file, and the list is written private.
TEST(TaskList, OnlyABoundedRegularFileIsReadAndTheFileIsPrivate) {
  static constexpr std::size_t kBound = 1u << 20;
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    mode_t asideType;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, S_IFIFO},
      {"link to an endless device", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       S_IFLNK},
      {"file a byte over the bound",
       [](const std::string& p) { WriteFile(p, "<TaskList>" + std::string(kBound + 1 - 21, ' ') + "</TaskList>"); },
       S_IFREG},
  };
  const mode_t mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir / "TaskList.xml");
    auto opened = std::async(std::launch::async, [&] { return std::make_unique<TXMLTaskList>(dir.path(), kBound); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ::close(::open((dir / "TaskList.xml").c_str(), O_WRONLY | O_NONBLOCK));  // let the blocked reader go
      FAIL() << "opening the list hangs";
    }
    std::unique_ptr<TXMLTaskList> list = opened.get();
    EXPECT_EQ(list->Count(), 0);
    ASSERT_FALSE(list->SetAsidePath().empty());
    struct stat st {};
    ASSERT_EQ(::lstat(list->SetAsidePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.asideType);
    WriteFile(dir / "a.flv", "a");
    list->Add(MakeTask(dir / "a.flv"));
    ASSERT_EQ(::lstat((dir / "TaskList.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(TXMLTaskList(dir.path()).Count(), 1);
  }
  ::umask(mask);
}

// A save the next start would refuse (over the size a start reads) is not
// made. It is measured on the bytes the file would have, UTF-16 where it is
// written so: a change that makes the file exactly the bound is saved, one
// byte less refuses it; then the file on disk stays as it was, the log says
// the size, the task stays in memory and the file still reads. A note of
// Chinese takes more bytes in UTF-8 than in UTF-16, one of ASCII fewer.
TEST(TaskList, ASaveTheNextStartWouldRefuseIsRefused) {
  const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87";  // two characters
  const struct {
    const char* name;
    pugi::xml_encoding encoding;
    std::string letters;
  } forms[] = {
      {"UTF-16, Chinese", pugi::encoding_utf16_le, chinese},
      {"UTF-16, ASCII", pugi::encoding_utf16_le, "ab"},
      {"UTF-8, Chinese", pugi::encoding_utf8, chinese},
      {"UTF-8, ASCII", pugi::encoding_utf8, "ab"},
  };
  TempDir saves;  // every save, for the other readers
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string file = dir / "TaskList.xml", log = dir / "Quarrow.log";
    std::string note;
    for (int i = 0; i < 5000; ++i) note += f.letters;
    const std::string name = f.encoding == pugi::encoding_utf8 ? "UTF-8" : "UTF-16";
    const std::string before =
        Encoded("<?xml version=\"1.0\" encoding=\"" + name + "\"?>\n<TaskList>\n\t<!--" + note +
                    "-->\n\t<TaskNode ID=\"{AAAAAAAA-0000-4000-8000-000000000000}\">\n\t\t<FileName>/a</FileName>\n"
                    "\t</TaskNode>\n</TaskList>\n",
                f.encoding, false);
    const TTaskRecord added = MakeTask(dir / "b.flv");
    // What the change writes, with no bound in the way.
    WriteFile(file, before);
    TXMLTaskList(dir.path()).Add(added);
    const std::string after = ReadFile(file);
    WriteFile(saves / (std::to_string(&f - forms) + ".xml"), after);
    for (const std::size_t bound : {after.size(), after.size() - 1}) {
      SCOPED_TRACE("a bound of " + std::to_string(bound) + " bytes");
      WriteFile(file, before);
      std::filesystem::remove(log);
      PZLogInit(log);
      {
        TXMLTaskList list(dir.path(), bound);
        ASSERT_TRUE(list.SetAsidePath().empty());
        list.Add(added);
        EXPECT_EQ(list.Count(), 2);
      }
      PZLogUninit();
      if (bound == after.size()) {
        EXPECT_TRUE(ReadFile(file) == after) << "not saved at the bound";
        continue;
      }
      EXPECT_TRUE(ReadFile(file) == before) << "the file changed";
      EXPECT_NE(ReadFile(log).find("TaskList.xml not saved: it would be " + std::to_string(after.size()) + " bytes"),
                std::string::npos)
          << ReadFile(log);
      TXMLTaskList again(dir.path(), bound);
      EXPECT_TRUE(again.SetAsidePath().empty());
      EXPECT_EQ(again.Count(), 1);
    }
  }
  EXPECT_EQ(OtherReadersRefuse(saves.path()), "");
}

// The bound a start reads holds what the program writes: 100,000 tasks in
// its own UTF-16 form, each with the fields a sniffed HTTP download fills
// (about 1.5 KB a task). Measured on 1,000 of them, which save and load; the
// whole 100,000 are loaded, saved and loaded again by the real program in
// the shell benchmark.
TEST(TaskList, TheBoundAStartReadsHoldsAHundredThousandTasks) {
  constexpr int kTasks = 1'000;
  TempDir dir;
  const std::string file = dir / "TaskList.xml";
  WriteFile(dir / "clip.flv", "x");
  TTaskRecord rec = MakeTask(dir / "clip.flv");
  SetField(rec.report.szFileExt, ".flv");
  SetField(rec.report.szUrl, "/videos/123456/clip.flv?token=abcdef0123456789abcdef0123456789");
  SetField(rec.report.szReferer, "http://www.example.com/watch?v=123456&list=abcdef0123456789");
  SetField(rec.report.szUserAgent, "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0");
  rec.TotalSize = 123456789;
  {
    TXMLTaskList list(dir.path());
    list.HoldSaves();
    for (int i = 0; i < kTasks; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "{%08X-0000-4000-8000-000000000000}", i);
      SetField(rec.ID, id);
      list.Add(rec);
    }
    list.ReleaseSaves();
  }
  ASSERT_EQ(TXMLTaskList(dir.path()).Count(), kTasks);
  const std::uintmax_t size = std::filesystem::file_size(file);
  EXPECT_GT(size, std::uintmax_t{kTasks} * 1400) << "tasks as the program writes them";
  EXPECT_LE(size * (100'000 / kTasks), tasklist::kMaxTaskListBytes)
      << "100,000 such tasks take " << size * (100'000 / kTasks) << " bytes";
}

namespace {

// Runs `body` in a child process whose stack grows to 4 MiB at most, as
// under `ulimit -s 4096`: its exit status, or 128 and the signal that ended it.
int WithSmallStack(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit small{4u << 20, 4u << 20};
    ::_exit(::setrlimit(RLIMIT_STACK, &small) == 0 ? body() : 99);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// The depth limit is the list's, not the stack's: a hand edit whose deepest
// element lies at the limit (100,000 levels) below the list is read, changed,
// saved and read again under a small stack; one level more is set aside. A
// limit ten times larger or smaller turns a row red.
TEST(TaskList, TheDepthLimitHoldsOnBothSidesUnderASmallStack) {
  const std::string id = "{AAAAAAAA-0000-4000-8000-000000000000}";
  constexpr int kRead = 0, kSetAside = 1;
  const struct {
    int below;  // levels from the list down to its deepest element; the task is one
    int want;
  } cases[] = {
      {10'000, kRead},
      {100'000, kRead},  // the limit
      {100'001, kSetAside},
      {1'000'000, kSetAside},
  };
  TempDir saves;  // every save, for the other readers
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.below) + " levels below the list");
    TempDir dir;
    std::string text = "<TaskList><TaskNode ID=\"" + id + "\"><FileName>/x</FileName>";
    text.reserve(text.size() + 8u * static_cast<std::size_t>(c.below) + 64);
    for (int i = 1; i < c.below; ++i) text += "<a>";
    for (int i = 1; i < c.below; ++i) text += "</a>";
    WriteFile(dir / "TaskList.xml", text + "</TaskNode></TaskList>");
    const int status = WithSmallStack([&] {
      int result = kSetAside;
      {
        TXMLTaskList list(dir.path());
        if (list.SetAsidePath().empty()) {
          TTaskRecord rec = list.GetByIndex(0);
          rec.bFinished = 1;
          list.Update(id, rec);
          result = kRead;
        }
      }
      if (result == kRead) {
        TXMLTaskList again(dir.path());
        if (!again.SetAsidePath().empty() || again.GetByIndex(0).bFinished != 1) result = 2;
      }
      return result;
    });
    EXPECT_EQ(status, c.want) << "0: read, 1: set aside, 2: not read back, 128+: ended by a signal";
    if (status == kRead) WriteFile(saves / (std::to_string(c.below) + ".xml"), ReadFile(dir / "TaskList.xml"));
  }
  EXPECT_EQ(OtherReadersRefuse(saves.path()), "");
}

TEST(TaskList, UnreadableFileIsKeptAsideAndNeverOverwritten) {
  // A hand edit a million levels deep, far past the depth limit.
  std::string deep = "<TaskList><TaskNode ID=\"{AAAAAAAA-0000-4000-8000-000000000000}\">";
  for (int i = 0; i < 1'000'000; ++i) deep += "<a>";
  for (int i = 0; i < 1'000'000; ++i) deep += "</a>";
  deep += "</TaskNode></TaskList>";
  for (const std::string& bad : {std::string("<TaskList><TaskNode"), std::string(), std::string("<Other/>"), deep}) {
    TempDir dir;
    WriteFile(dir / "TaskList.xml", bad);
    TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
    EXPECT_EQ(m.Count(), 0);
    const std::string aside = m.List().SetAsidePath();
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(aside.rfind(dir / "TaskList.xml.bad-", 0), 0u);
    EXPECT_TRUE(ReadFile(aside) == bad) << "the file set aside changed";
    WriteFile(dir / "a.flv", "a");
    m.Add(MakeTask(dir / "a.flv"));
    EXPECT_TRUE(ReadFile(aside) == bad) << "the file set aside changed";
    TXMLTaskManager again(dir.path(), dir / "Thumbnail/");
    EXPECT_EQ(again.Count(), 1);
  }
}

TEST(TaskList, FailedSaveKeepsTheOldFileAndTheNodeInMemory) {
  TempDir dir;
  WriteFile(dir / "a.flv", "a");
  TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
  m.Add(MakeTask(dir / "a.flv"));
  const std::string before = ReadFile(dir / "TaskList.xml");
  // The temporary name is taken by a folder, so the save cannot happen.
  std::filesystem::create_directories(dir / "TaskList.xml.tmp");
  m.Add(MakeTask(dir / "a.flv"));
  EXPECT_EQ(m.Count(), 2);
  EXPECT_EQ(ReadFile(dir / "TaskList.xml"), before);
}

// A save that cannot be made leaves the file as it was and the task in
// memory; the log says why each time, the list tells once until a save works
// again, and the first change after the cause is gone saves everything.
TEST(TaskList, AFailedSaveIsSaidOnceUntilASaveWorksAgain) {
  struct rlimit unlimited {};
  ::getrlimit(RLIMIT_FSIZE, &unlimited);
  const struct {
    const char* cause;
    std::function<void(const std::string&dir)> block, unblock;
    const char* why;  // in the log line and the event
  } causes[] = {
      {"a folder in the temporary file's place",
       [](const std::string& dir) { std::filesystem::create_directories(dir + "TaskList.xml.tmp"); },
       [](const std::string& dir) { std::filesystem::remove(dir + "TaskList.xml.tmp"); }, "Is a directory"},
      // As a full disk does, the system refuses the file's bytes.
      {"a write the system refuses",
       [&](const std::string& dir) {
         ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit small = unlimited;
         small.rlim_cur = std::filesystem::file_size(dir + "TaskList.xml");
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [&](const std::string&) {
         ::setrlimit(RLIMIT_FSIZE, &unlimited);
         ::signal(SIGXFSZ, SIG_DFL);
       },
       "File too large"},
  };
  for (const auto& c : causes) {
    SCOPED_TRACE(c.cause);
    TempDir dir;
    const std::string file = dir / "TaskList.xml", log = dir / "Quarrow.log";
    WriteFile(dir / "a.flv", "a");
    PZLogInit(log);
    TXMLTaskList list(dir.path());
    std::vector<std::string> said;
    list.OnSaveFailed = [&](const std::string& why) { said.push_back(why); };
    ASSERT_TRUE(list.Add(MakeTask(dir / "a.flv")));
    ASSERT_TRUE(said.empty());
    const std::string before = ReadFile(file);

    c.block(dir.path());
    list.Add(MakeTask(dir / "a.flv"));
    const bool savedWhileBlocked = list.SaveAndReload();
    list.Add(MakeTask(dir / "a.flv"));
    c.unblock(dir.path());
    EXPECT_FALSE(savedWhileBlocked);
    EXPECT_EQ(list.Count(), 3);
    EXPECT_TRUE(ReadFile(file) == before) << "the file changed";
    ASSERT_EQ(said.size(), 1u) << "told once until a save works again";
    EXPECT_NE(said[0].find(c.why), std::string::npos) << said[0];
    EXPECT_FALSE(Exists(dir / "TaskList.xml.tmp"));

    list.Add(MakeTask(dir / "a.flv"));  // the next change saves them all
    EXPECT_EQ(TXMLTaskList(dir.path()).Count(), 4);
    EXPECT_EQ(said.size(), 1u);

    c.block(dir.path());
    list.Add(MakeTask(dir / "a.flv"));
    c.unblock(dir.path());
    EXPECT_EQ(said.size(), 2u) << "a failure after a save that worked is told again";
    PZLogUninit();

    const std::string logged = ReadFile(log);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = logged.find("TaskList.xml not saved: ", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 4u) << "every failed save is logged:\n" << logged;
    EXPECT_NE(logged.find(c.why), std::string::npos) << logged;
  }
}

TEST(TaskList, KilledDuringSavesLeavesALoadableFile) {
  TempDir dir;
  WriteFile(dir / "a.flv", "a");
  {
    TXMLTaskList list(dir.path());
    list.Add(MakeTask(dir / "a.flv"));
    pugi::xml_document doc;
    doc.load_file((dir / "TaskList.xml").c_str());
    pugi::xml_node root = doc.document_element();
    for (int i = 1; i < 300; ++i) root.append_copy(root.first_child());
    doc.save_file((dir / "TaskList.xml").c_str(), "\t", pugi::format_default | pugi::format_write_bom,
                  pugi::encoding_utf16_le);
  }
  for (int round = 0; round < 5; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      TXMLTaskList list(dir.path());
      for (int i = 0; i < 100000; ++i) list.Add(MakeTask(dir / "a.flv"));
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    TXMLTaskList list(dir.path());
    EXPECT_TRUE(list.SetAsidePath().empty()) << "round " << round;
    EXPECT_GE(list.Count(), 300);
  }
}
