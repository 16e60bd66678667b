/*
 * Turns the payload of one captured packet into a filled report and hands it to the sink.
 * RecogniseRequest runs the steps in a fixed order and stops at the first that fails: quick test,
 * request line into szUrl, extension filter, headers, classification. The order matters, because
 * the filter reads the szUrl that the parser wrote, and ClassifyRequest reads the host and
 * User-Agent that ParseHeaders wrote. Between packets the recogniser remembers just the recent
 * Windows Media keys.
 */
#include "sniffer/Recognise.h"

#include "common/OwnTraffic.h"

#include <algorithm>
#include <cstring>

namespace ravelock {

// Entries must be in lower case: FilterExtension lowers the extension before a "?" and then
// searches this text case-sensitively.
const char kExcludedList[] =
    ".gif .jpg .jpeg .tif .tiff .xbm .fif .bmp .png .ipx .jp2 .ico .swf .html .htm .asp .aspx .jps .js "
    ".stm .stml .shtml .htx .txt .xsp .xml .rxml .cfm .wml .php .php3 .cgi .jsp .ini .ram .htc .mar .zip "
    ".rar .cab .pdf .js .css .ssi .vbs .dtd .xsl .exe .dll .asx .m3u .mpcpl .pls .smpl .wax .wmx .wvx .smil ";
// A match here sets the report's tag to 1 in ClassifyRequest; a miss does not drop the request.
const char kMediaList[] =
    ".flv .mpg .avi .mpeg .rm .rmvb .asf .wmv .mp4 .mov .f4v .m4v .m4b .m2ts .mts .vob .3gp .3gp2 .3gpp "
    ".qt .wm .wma .wmp .ra .aif .aiff .aifc .aac .mp3 .ac3 .ape .m4a .mid .midi .mp5 .mpa .mod .wav .rmi .tta ";
// Both lengths exclude the closing null. Editing a list means changing its number here too, or the
// build stops.
static_assert(sizeof(kExcludedList) - 1 == 301);
static_assert(sizeof(kMediaList) - 1 == 204);

namespace {

// Lengths from 520 up are refused, so the longest address accepted has 519 bytes.
constexpr int kMaxUri = 520;

inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// Trims before cutting, so leading blanks do not use up the limit. The default limit leaves one
// byte of the field for the closing null.
template <std::size_t N>
void SetTrimmed(char (&field)[N], std::string_view value, std::size_t max = N - 1) {
  value = Trim(value);
  if (value.size() > max) value = value.substr(0, max);
  SetField(field, value.empty() ? std::string_view("") : value);  // never a null pointer to memcpy
}

}  // namespace

// Jumps to each place where the first byte occurs in either case, then compares the rest with both
// sides folded. For "GET" in "xget", last is 1, the hit is at 1 and the result is 1.
int PosInBuffer(std::string_view pattern, std::string_view buffer) {
  const std::size_t plen = pattern.size(), blen = buffer.size();
  if (plen == 0 || blen == 0 || plen > blen) return -1;
  const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
  const auto* p = reinterpret_cast<const unsigned char*>(pattern.data());
  const unsigned char first = Fold(p[0]);
  const unsigned char other = (first >= 'a' && first <= 'z') ? static_cast<unsigned char>(first - 32) : first;
  // Cannot wrap, since a pattern longer than the buffer has already returned. It also keeps hit[k]
  // below inside the buffer.
  const std::size_t last = blen - plen;  // the last offset a match can start at
  std::size_t from = 0;
  while (from <= last) {
    // The first byte in either case, found with the library's fast search.
    const void* a = std::memchr(b + from, first, last - from + 1);
    const void* c = other != first ? std::memchr(b + from, other, last - from + 1) : nullptr;
    if (!a && !c) return -1;
    // The nearer of the two hits is taken, or a lower-case match could hide an earlier upper-case
    // one.
    const auto* hit = static_cast<const unsigned char*>(!a ? c : !c ? a : (a < c ? a : c));
    std::size_t k = 1;
    while (k < plen && Fold(hit[k]) == Fold(p[k])) ++k;
    if (k == plen) return static_cast<int>(hit - b);
    // Goes on one byte after the failed hit, not after the compared bytes, so "GGET" still gives
    // "GET" at 1.
    from = static_cast<std::size_t>(hit - b) + 1;
  }
  return -1;
}

// The result points into the caller's bytes, which must outlive it. The casts keep bytes above 127
// from counting as blanks where char is signed.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ') s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(Fold(static_cast<unsigned char>(c)));
  return out;
}

// "a?begin=120&x=1" has its digits from 8 to 11 and becomes "a?begin=0&x=1". With no digits after
// "begin=" the zero is inserted, so the result can be one byte longer than the input.
std::string ResetBeginParam(std::string_view uri) {
  const int at = PosInBuffer("begin=", uri);
  if (at < 0) return std::string(uri);
  std::size_t digits = at + 6;
  std::size_t end = digits;
  while (end < uri.size() && uri[end] >= '0' && uri[end] <= '9') ++end;
  std::string out(uri.substr(0, digits));
  out += '0';
  out += uri.substr(end);
  return out;
}

void SplitUrl(TSnifferReport& r) {
  // A copy is needed, because szUrl is cleared before its parts are written back.
  std::string url(Trim(FieldView(r.szUrl)));
  SetField(r.szHost, "");
  SetField(r.szUrl, "");
  const auto scheme = url.find("://");
  if (scheme != std::string::npos) url.erase(0, scheme + 3);
  const auto slash = url.find('/');
  if (slash == std::string::npos) {
    SetTrimmed(r.szHost, url, 255);
    return;
  }
  SetTrimmed(r.szHost, std::string_view(url).substr(0, slash), 255);
  SetTrimmed(r.szUrl, std::string_view(url).substr(slash));
}

// Tests two candidates: the text from the last dot of the whole address, and the text from the
// last dot before the first "?". For "/a.php?f=b.mp4" these are ".mp4" and ".php", and the second
// drops the request.
bool FilterExtension(TSnifferReport& r) {
  const std::string_view url = FieldView(r.szUrl);
  std::string ext;
  const auto dot = url.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view tail = url.substr(dot);
    // A tail with a backslash or colon is no extension, as in "a.com:80/x", where the last dot
    // belongs to the host.
    if (tail.find_first_of("\\:") == std::string_view::npos) ext = tail;
  }
  std::string extQ;
  const auto q = url.find('?');
  if (q != std::string_view::npos) {
    const std::string_view before = url.substr(0, q);
    const auto qdot = before.rfind('.');
    if (qdot != std::string_view::npos) extQ = Lower(Trim(before.substr(qdot)));
  }
  const std::string_view excluded(kExcludedList);
  std::string store;
  if (!ext.empty() && excluded.find(ext) != std::string_view::npos) return false;
  // The extension before the "?" is preferred for the report: "/v.flv?id=1" stores ".flv", not
  // ".flv?id=1".
  if (!extQ.empty()) {
    if (excluded.find(extQ) != std::string_view::npos) return false;
    store = extQ;
  } else {
    store = ext;
  }
  // A longer extension is left out of the report, but the request still goes on.
  if (!store.empty() && store.size() <= 9) SetField(r.szFileExt, store);
  return true;
}

void ParseHeaders(TSnifferReport& r, std::string_view payload) {
  auto value = [&](std::string_view name) -> std::string_view {
    const int at = PosInBuffer(name, payload);
    if (at < 0) return {};
    const std::string_view rest = payload.substr(at + name.size());
    const auto crlf = rest.find("\r\n");
    // A value whose line end is not in this packet, or that is longer than 260 bytes, counts as
    // absent rather than being cut short.
    if (crlf == std::string_view::npos || crlf > 260) return {};
    return rest.substr(0, crlf);
  };
  SetTrimmed(r.szHost, value("Host:"), 255);
  SetTrimmed(r.szReferer, value("Referer:"), 260);
  SetTrimmed(r.szUserAgent, value("User-Agent:"), 260);
}

bool Recogniser::ParseGetRequest(TSnifferReport& r, std::string_view payload, int g) {
  if (PosInBuffer(OwnTrafficHeader, payload) >= 0) return false;  // our own request
  const std::string_view from = payload.substr(g);
  const auto crlf = from.find("\r\n");
  if (crlf == std::string_view::npos) return false;
  // The protocol version is looked for in the request line only, so a URI
  // never runs across lines.
  const std::string_view line = from.substr(0, crlf);
  int ver = PosInBuffer("HTTP/1.1", line);
  if (ver < 0) ver = PosInBuffer("HTTP/1.0", line);
  // The 4 stands for "GET ". In "GET /v.flv HTTP/1.1" the version is at 11, so len is 7, and
  // SetTrimmed removes the blank at the end. Without a version the rest of the line is taken.
  const int len = (ver >= 0 ? ver : static_cast<int>(crlf)) - 4;
  if (len <= 0 || len >= kMaxUri || static_cast<std::size_t>(g) + 4 + len > payload.size()) return false;
  SetTrimmed(r.szUrl, payload.substr(g + 4, len));
  return true;
}

bool Recogniser::ParseRtspRequest(TSnifferReport& r, std::string_view payload) {
  int at = PosInBuffer("DESCRIBE rtsp://", payload);
  std::size_t start;
  if (at >= 0) {
    start = at + 16;
  } else {
    at = PosInBuffer("PLAY rtsp://", payload);
    if (at < 0) return false;
    start = at + 12;
  }
  const std::string_view from = payload.substr(start);
  const auto crlf = from.find("\r\n");
  if (crlf == std::string_view::npos) return false;
  const std::string_view line = from.substr(0, crlf);
  int ver = PosInBuffer("RTSP/1.0", line);
  if (ver < 0) ver = PosInBuffer("RTSP/1.1", line);
  // Leaves out the blank before the version: in "cam/a RTSP/1.0" the version is at 6 and len is 5.
  const int len = ver >= 0 ? ver - 1 : static_cast<int>(crlf);
  if (len <= 0 || len >= kMaxUri) return false;
  SetTrimmed(r.szUrl, from.substr(0, len));
  return true;
}

bool Recogniser::MayBeRequest(const std::uint8_t* payload, std::int32_t length) {
  if (length < 1 || length > 65534 || !payload) return false;
  const std::string_view head(reinterpret_cast<const char*>(payload), std::min<std::size_t>(520, length));
  // "RTSP" at offset 0 does not count, since that is how an RTSP reply begins; a request has its
  // method first.
  return PosInBuffer("GET", head) >= 0 || PosInBuffer("RTSP", head) > 0;
}

void Recogniser::RecogniseRequest(std::string_view destPort, TSnifferReport& r, const std::uint8_t* payload,
                                  std::int32_t length) {
  if (!MayBeRequest(payload, length)) return;
  const std::string_view text(reinterpret_cast<const char*>(payload), static_cast<std::size_t>(length));
  bool parsed;
  const int g = PosInBuffer("GET", text);
  if (g >= 0) {
    // Provisional: ClassifyRequest reads this value to tell whether a RealMedia player's request
    // came over RTSP, and overwrites it for MMS and HTTP.
    SetField(r.szProtocol, "GET");
    parsed = ParseGetRequest(r, text, g);
  } else if (PosInBuffer("RTSP", text) >= 0) {
    SetField(r.szProtocol, "RTSP");
    parsed = ParseRtspRequest(r, text);
  } else {
    return;
  }
  if (!parsed || !FilterExtension(r)) return;
  ParseHeaders(r, text);
  ClassifyRequest(destPort, r);
}

// "a.com" with port "8080" becomes "a.com:8080". An empty host, one that already has a colon, or
// one that would exceed 255 bytes stays as it is.
void AddPortToHost(TSnifferReport& r, std::string_view port) {
  const std::string_view host = Trim(FieldView(r.szHost));
  if (host.empty() || host.find(':') != std::string_view::npos) return;
  std::string withPort(host);
  withPort += ':';
  withPort += port;
  if (withPort.size() <= 255) SetField(r.szHost, withPort);
}

// The User-Agent picks the way out: Windows Media players go to the MMS probe, RealMedia over RTSP
// is reported at once, and other agents go to the HTTP check.
void Recogniser::ClassifyRequest(std::string_view destPort, TSnifferReport& r) {
  r.tag = 0;
  const std::string_view ua = FieldView(r.szUserAgent).substr(0, 260);
  std::string_view protocol;
  if (PosInBuffer("NSPlayer", ua) >= 0 || PosInBuffer("WMPlayer", ua) >= 0 ||
      PosInBuffer("Windows-Media-Player", ua) >= 0) {
    SetField(r.szProtocol, "MMS");
    protocol = "MMS";
    r.szUrl[sizeof r.szUrl - 1] = 0;
    // The port goes on first, so the player's "host" and the probe's
    // "host:80" make one key: one request, one probe.
    AddPortToHost(r, destPort);
    const std::string key = std::string(Trim(FieldView(r.szHost))) + std::string(Trim(FieldView(r.szUrl)));
    const std::string lowerKey = Lower(key);
    for (const auto& k : recentWm_)
      if (Lower(k) == lowerKey) return;  // a repeat
    // Makes room before adding, so the queue never exceeds 11 keys. A repeat does not move its key
    // back, so the oldest key goes first and its address can then be probed again.
    if (recentWm_.size() >= 11) recentWm_.pop_front();
    recentWm_.push_back(key);
  } else if (PosInBuffer("RealMedia", ua) >= 0) {
    // A RealMedia player's GET ends here without a report.
    if (FieldView(r.szProtocol).find("RTSP") == std::string_view::npos) return;
    protocol = "RTSP";
  } else {
    SetField(r.szProtocol, "HTTP");
    protocol = "HTTP";
  }

  const std::string_view url = FieldView(r.szUrl);
  if (url.size() >= static_cast<std::size_t>(kMaxUri)) return;
  if (protocol == "RTSP") {
    SetField(r.szProcoHead, "rtsp://");
    if (PosInBuffer("rtsp://", url) >= 0) SplitUrl(r);
    sink_.ReportNow(r);
  } else if (protocol == "HTTP") {
    SetField(r.szProcoHead, "http://");
    if (PosInBuffer("http://", url) >= 0) SplitUrl(r);
    // The empty test comes first because PosInBuffer finds nothing for an empty pattern anyway,
    // and such a request keeps tag 0 but is still checked.
    const std::string ext = Lower(FieldView(r.szFileExt));
    if (!ext.empty() && PosInBuffer(ext, kMediaList) >= 0) r.tag = 1;
    sink_.CheckHttp(r);
  } else {
    if (PosInBuffer("mms://", url) >= 0 || PosInBuffer("http://", url) >= 0) return;
    sink_.ValidateMms(r);
  }
}

}  // namespace ravelock
