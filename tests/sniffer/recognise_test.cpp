/*
 * Passes hand-written request texts to a Recogniser and checks which sink call they end in and
 * what the report then holds. The local Recognise() gives RecogniseRequest a zeroed report, the
 * payload and a port, then turns what the Sink recorded into an Expect of plain strings. An empty
 * path there means that no sink call was made. The table uses a new Recogniser for each row, while
 * the Windows Media tests keep one through several calls because they test its memory of earlier
 * addresses. The last two tests call the text helpers PosInBuffer and ResetBeginParam directly.
 */
#include "sniffer/Recognise.h"
#include "common/OwnTraffic.h"

#include <gtest/gtest.h>

using namespace ravelock;

namespace {

// Stores a copy of the report beside a label for the method called, so a test can compare the
// route taken as a plain string. The label for ValidateMms is "probe".
struct Sink : RecognitionSink {
  std::vector<std::pair<std::string, TSnifferReport>> calls;  // path, report
  void ReportNow(const TSnifferReport& r) override { calls.emplace_back("report", r); }
  void CheckHttp(const TSnifferReport& r) override { calls.emplace_back("check", r); }
  void ValidateMms(const TSnifferReport& r) override { calls.emplace_back("probe", r); }
};

// The headers text must end with its own CRLF, or be empty: the CRLF added here is the blank line
// that closes the header block.
std::string Get(const std::string& uri, const std::string& headers = "Host: server1\r\n") {
  return "GET " + uri + " HTTP/1.1\r\n" + headers + "\r\n";
}

struct Expect {
  // One of Sink's labels otherwise: "report", "check" or "probe".
  std::string path;  // "" dropped
  std::string protocol, url, ext, host, referer, ua, head;
  int tag = 0;
};

// Clears only the sink, not the Recogniser, so calls that share a rec still see its memory of
// earlier requests. The result holds copies of the field texts and stays valid after the next call
// clears the sink.
Expect Recognise(Recogniser& rec, Sink& sink, const std::string& payload, const std::string& port = "80") {
  sink.calls.clear();
  auto r = MakeZeroed<TSnifferReport>();
  rec.RecogniseRequest(port, r, reinterpret_cast<const std::uint8_t*>(payload.data()),
                       static_cast<std::int32_t>(payload.size()));
  Expect e;
  if (sink.calls.empty()) return e;
  // One request may lead to one sink call at most. A second call fails the test here, but the
  // first is still returned for comparison.
  EXPECT_EQ(sink.calls.size(), 1u);
  const auto& [path, out] = sink.calls.front();
  e.path = path;
  e.protocol = FieldView(out.szProtocol);
  e.url = FieldView(out.szUrl);
  e.ext = FieldView(out.szFileExt);
  e.host = FieldView(out.szHost);
  e.referer = FieldView(out.szReferer);
  e.ua = FieldView(out.szUserAgent);
  e.head = FieldView(out.szProcoHead);
  e.tag = out.tag;
  return e;
}

}  // namespace

TEST(Recognise, RequestTable) {
  const std::string wm = "Host: media.example\r\nUser-Agent: NSPlayer/12.0.7601\r\n";
  // The values in want follow the member order of Expect: path, protocol, URL, extension, host,
  // referer, user agent, head, tag. An empty {} expects a drop. The long URIs test a limit: a
  // slash, 513 letters and ".flv" make 518 characters and pass, while one letter more is dropped.
  struct Row {
    const char* name;
    std::string payload;
    Expect want;
  } rows[] = {
      {"media file by extension",
       Get("/video.flv"),
       {"check", "HTTP", "/video.flv", ".flv", "server1", "", "", "http://", 1}},
      {"excluded before the query", Get("/a.php?file=b.flv"), {}},
      {"excluded extension at the end", Get("/a.flv?x=1.jpg"), {}},
      {"capital extension kept, still media",
       Get("/clip.FLV"),
       {"check", "HTTP", "/clip.FLV", ".FLV", "server1", "", "", "http://", 1}},
      {"no extension: checked with tag 0",
       Get("/watch?v=1"),
       {"check", "HTTP", "/watch?v=1", "", "server1", "", "", "http://", 0}},
      {"extension before the query stored lower-case",
       Get("/Get.MP4?sig=1"),
       {"check", "HTTP", "/Get.MP4?sig=1", ".mp4", "server1", "", "", "http://", 1}},
      {"own traffic", Get("/video.flv", "Host: s\r\n" + std::string(OwnTrafficHeader) + "\r\n"), {}},
      {"own traffic in other case", Get("/video.flv", "Host: s\r\n" + Lower(OwnTrafficHeader) + "\r\n"), {}},
      {"URI of 520 characters", Get("/" + std::string(515, 'a') + ".flv"), {}},
      {"URI of 519 characters (the length counts the blank before the version)",
       Get("/" + std::string(514, 'a') + ".flv"),
       {}},
      {"URI of 518 characters",
       Get("/" + std::string(513, 'a') + ".flv"),
       {"check", "HTTP", "/" + std::string(513, 'a') + ".flv", ".flv", "server1", "", "", "http://", 1}},
      {"absolute URI is split",
       Get("http://cdn.example:8080/v/a.mp4", "Host: proxy\r\nReferer: http://page/x\r\nUser-Agent: UA1\r\n"),
       {"check", "HTTP", "/v/a.mp4", ".mp4", "cdn.example:8080", "http://page/x", "UA1", "http://", 1}},
      {"host of 300 characters left empty",
       Get("/v.flv", "Host: " + std::string(300, 'h') + "\r\n"),
       {"check", "HTTP", "/v.flv", ".flv", "", "", "", "http://", 1}},
      {"RealMedia PLAY reported at once",
       "PLAY rtsp://srv/a.rm RTSP/1.0\r\nCSeq: 3\r\nUser-Agent: RealMedia Player\r\n\r\n",
       {"report", "RTSP", "srv/a.rm", ".rm", "", "", "RealMedia Player", "rtsp://", 0}},
      {"RTSP DESCRIBE reported at once",
       "DESCRIBE rtsp://127.0.0.2/a.rm RTSP/1.0\r\nUser-Agent: RealMedia Player\r\n\r\n",
       {"report", "RTSP", "127.0.0.2/a.rm", ".rm", "", "", "RealMedia Player", "rtsp://", 0}},
      {"RTSP from another agent is an HTTP candidate",
       "PLAY rtsp://srv/a.rm RTSP/1.0\r\nUser-Agent: VLC\r\n\r\n",
       {"check", "HTTP", "srv/a.rm", ".rm", "", "", "VLC", "http://", 1}},
      {"RealMedia agent on a GET is dropped", Get("/a.rm", "User-Agent: RealMedia Player\r\n"), {}},
      {"Windows Media: host gets the port",
       Get("/live.asf", wm),
       {"probe", "MMS", "/live.asf", ".asf", "media.example:8080", "", "NSPlayer/12.0.7601", "", 0}},
      {"Windows Media absolute URI dropped", Get("http://a/b.asf", "Host: x\r\nUser-Agent: WMPlayer\r\n"), {}},
      {"an RTSP reply alone is not a request", "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", {}},
      {"no version on the request line: URI stops at the line end",
       "GET /v.flv\r\nX-Via: HTTP/1.1 proxy\r\nHost: h\r\n\r\n",
       {"check", "HTTP", "/v.flv", ".flv", "h", "", "", "http://", 1}},
  };
  // A new Recogniser per row keeps the rows independent: an address remembered from one Windows
  // Media row cannot make a later row look like a repeat.
  for (auto& row : rows) {
    Sink sink;
    Recogniser rec(sink);
    // The port is chosen by the row's name, so renaming that row means changing this string too.
    // Otherwise the row runs with port 80 and its expected host, media.example:8080, no longer
    // matches.
    const Expect got =
        Recognise(rec, sink, row.payload, row.name == std::string("Windows Media: host gets the port") ? "8080" : "80");
    EXPECT_EQ(got.path, row.want.path) << row.name;
    // A dropped request has no fields to compare, and a wrong path has already been reported by
    // the line above.
    if (got.path.empty() || row.want.path.empty()) continue;
    EXPECT_EQ(got.protocol, row.want.protocol) << row.name;
    EXPECT_EQ(got.url, row.want.url) << row.name;
    EXPECT_EQ(got.ext, row.want.ext) << row.name;
    EXPECT_EQ(got.host, row.want.host) << row.name;
    EXPECT_EQ(got.referer, row.want.referer) << row.name;
    EXPECT_EQ(got.ua, row.want.ua) << row.name;
    EXPECT_EQ(got.head, row.want.head) << row.name;
    EXPECT_EQ(got.tag, row.want.tag) << row.name;
  }
}

// The memory holds 11 addresses. After /a.wmv and /o0 to /o9 it is full with /a.wmv as the oldest,
// so /o10 pushes that one out. The repeat just before /o10 does not renew the entry's place: if it
// did, /o0 would leave instead and the last call would return "".
TEST(Recognise, WindowsMediaRepeatsProbedOncePerElevenOthers) {
  Sink sink;
  Recogniser rec(sink);
  auto wm = [&](const std::string& uri) {
    return Recognise(rec, sink, Get(uri, "Host: m\r\nUser-Agent: Windows-Media-Player/11\r\n")).path;
  };
  EXPECT_EQ(wm("/a.wmv"), "probe");
  EXPECT_EQ(wm("/A.WMV"), "") << "a repeat, compared without case";
  for (int i = 0; i < 10; ++i) EXPECT_EQ(wm("/o" + std::to_string(i) + ".wmv"), "probe");
  EXPECT_EQ(wm("/a.wmv"), "") << "still among the last 11";
  EXPECT_EQ(wm("/o10.wmv"), "probe");
  EXPECT_EQ(wm("/a.wmv"), "probe") << "pushed out by 11 others";
}

// The two requests differ in user agent and in how they write the host, yet count as one address.
// The port is added to a bare host before the comparison, and the agent plays no part in it.
TEST(Recognise, WindowsMediaKeyIsTheSameWithAndWithoutTheDefaultPort) {
  Sink sink;
  Recogniser rec(sink);
  // The player leaves the default port out; the probe's own request names it.
  const std::string player = Get("/clip.asf", "Host: 127.0.0.2\r\nUser-Agent: NSPlayer/12.0.7601\r\n");
  const std::string probe = Get("/clip.asf", "Host: 127.0.0.2:80\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n");
  const Expect first = Recognise(rec, sink, player, "80");
  EXPECT_EQ(first.path, "probe");
  EXPECT_EQ(first.host, "127.0.0.2:80");
  EXPECT_EQ(Recognise(rec, sink, probe, "80").path, "") << "the same address: a repeat";
  EXPECT_EQ(Recognise(rec, sink, player, "8080").path, "probe") << "another port is another address";
}

// The text sought comes first and the buffer second; the result is a zero-based offset, or -1 if
// either is empty or nothing matches. The bytes C4 and E4 differ by 0x20, just as ASCII capitals
// and small letters do, so folding that bit without checking for a letter would wrongly match
// them.
TEST(Recognise, PosInBufferTable) {
  EXPECT_EQ(PosInBuffer("", "abc"), -1);
  EXPECT_EQ(PosInBuffer("a", ""), -1);
  EXPECT_EQ(PosInBuffer("abcd", "abc"), -1);
  EXPECT_EQ(PosInBuffer("bc", "abc"), 1) << "match at the very end";
  EXPECT_EQ(PosInBuffer("get", "xxGeT"), 2);
  EXPECT_EQ(PosInBuffer("\xC4", "a\xE4"), -1) << "high bytes are not folded";
  EXPECT_EQ(PosInBuffer("\xE4", "a\xE4"), 1);
}

// The run of digits after "begin=" is replaced by a single 0, and the rest of the URL stays as it
// was. With no digits there the 0 is simply put in, which is why "begin=x" becomes "begin=0x". The
// name is found in any case and keeps its spelling.
TEST(Recognise, BeginParameter) {
  EXPECT_EQ(ResetBeginParam("/v.flv?begin=123&x=1"), "/v.flv?begin=0&x=1");
  EXPECT_EQ(ResetBeginParam("/v.flv?BEGIN=7"), "/v.flv?BEGIN=0");
  EXPECT_EQ(ResetBeginParam("/v.flv?begin="), "/v.flv?begin=0");
  EXPECT_EQ(ResetBeginParam("/v.flv?begin=x"), "/v.flv?begin=0x");
  EXPECT_EQ(ResetBeginParam("/v.flv"), "/v.flv");
}
