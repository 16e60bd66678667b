/*
 * Opens a media address with libavformat, looks at the types of its streams and answers with one
 * of the kProbe values. ValidatorStart converts the address to UTF-8, lists the addresses to try
 * and opens them in order until one works; ValidatorStop closes what is left open. The one probe
 * lives in gProbe, and gMu is held through the whole of both calls, so a Stop from another thread
 * waits for a running Start instead of cutting it short.
 */
#include "probe/Kestrane.h"

#include "capture/TraceLine.h"
#include "common/OwnTraffic.h"
#include "common/WideFileUtils.h"
#include "platform/Paths.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The log library is optional: looked up by absolute path beside the program,
// the line dropped when it or its entry is missing.
using PZLogFn = void (*)(const char16_t*, std::size_t);

PZLogFn LogProc() {
  static std::once_flag once;
  static PZLogFn proc = nullptr;
  // Looked up once per process, a failure included: a library that appears later is not noticed.
  // The handle stays open, since proc points into it.
  std::call_once(once, [] {
    std::string path = platform::ProgramFolder();
    if (path.empty() || path.front() != '/') return;
    path += "libPZ_Log.so";
    if (void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) proc = reinterpret_cast<PZLogFn>(dlsym(h, "PZLogUtf16"));
  });
  return proc;
}

void FailureLine(const char* what, int code) {
  char text[1024];
  char reason[128] = "";
  if (code < 0) av_strerror(code, reason, sizeof reason);
  // The code is negative, so its two's complement shows: AVERROR(EINVAL) is -22 on Linux and
  // prints as 0xffffffea.
  std::snprintf(text, sizeof text, "[StreamRecord] %s Error, hr = 0x%08x %s", what, static_cast<unsigned>(code),
                reason);
  if (PZLogFn log = LogProc()) {
    std::u16string wide;
    for (const char* p = text; *p; ++p) wide.push_back(static_cast<unsigned char>(*p));
    log(wide.data(), wide.size());
  }
  netscoop::TraceText(std::string(text) + "\r\n");
}

// A lone surrogate cannot name an address: it would not survive the round trip.
bool Utf16ToUtf8(const char16_t* s, std::string& out) {
  const std::u16string_view in(s);
  out = WideToUtf8(in);
  return Utf8ToWide(out) == in;
}

// Only `s` is folded to lower case, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// The addresses to try for one probe address; empty when its scheme is not
// one we open (the address is outside input).
std::vector<std::string> Candidates(const std::string& url) {
  if (StartsWithNoCase(url, "mms://")) return {"mmsh://" + url.substr(6), "mmst://" + url.substr(6)};
  for (const char* scheme : {"mmsh://", "mmst://", "http://"}) {
    const std::string_view s(scheme);
    if (StartsWithNoCase(url, s)) return {std::string(s) + url.substr(s.size())};
  }
  return {};
}

// ctx is null before the first open and after a failed one. OnInterrupt reads deadline, so it has
// to be set anew before any call that may block.
struct Probe {
  AVFormatContext* ctx = nullptr;
  Clock::time_point deadline;
};

std::mutex gMu;
Probe* gProbe = nullptr;

// libavformat asks this while it waits on the network; 1 makes it give up with an error.
int OnInterrupt(void* opaque) { return Clock::now() >= static_cast<Probe*>(opaque)->deadline ? 1 : 0; }

int Open(Probe& probe, const std::string& url) {
  // Allocated here rather than by avformat_open_input, so that the interrupt callback is in place
  // before the connection starts.
  probe.ctx = avformat_alloc_context();
  if (!probe.ctx) return AVERROR(ENOMEM);
  // One deadline for opening and for reading the stream info together; each candidate gets its own
  // 5 seconds.
  probe.deadline = Clock::now() + std::chrono::milliseconds(5000);
  probe.ctx->interrupt_callback.callback = &OnInterrupt;
  probe.ctx->interrupt_callback.opaque = &probe;
  AVDictionary* opts = nullptr;
  // Holds for nested protocols too, so what the server sends cannot lead to a local file, for
  // example.
  av_dict_set(&opts, "protocol_whitelist", "http,https,tcp,tls,mmsh,mmst", 0);
  av_dict_set(&opts, "format_whitelist", "asf,asf_o", 0);
  // In microseconds: 5 seconds.
  av_dict_set(&opts, "rw_timeout", "5000000", 0);
  av_dict_set(&opts, "reconnect", "0", 0);
  av_dict_set(&opts, "headers", (std::string(OwnTrafficHeader) + "\r\n").c_str(), 0);
  av_dict_set(&opts, "probesize", "262144", 0);
  av_dict_set(&opts, "analyzeduration", "1000000", 0);
  int rc = avformat_open_input(&probe.ctx, url.c_str(), nullptr, &opts);  // frees ctx on failure
  // The open leaves the options it did not use in the dictionary, so it is freed on success and
  // failure alike.
  av_dict_free(&opts);
  if (rc < 0) return rc;
  rc = avformat_find_stream_info(probe.ctx, nullptr);
  if (rc < 0) {
    avformat_close_input(&probe.ctx);
    return rc;
  }
  return 0;
}

void CloseLocked() {
  if (!gProbe) return;
  if (gProbe->ctx) {
    // Closing may talk to the server (mmst sends a teardown): bounded too.
    gProbe->deadline = Clock::now() + std::chrono::milliseconds(3000);
    avformat_close_input(&gProbe->ctx);
  }
  delete gProbe;
  gProbe = nullptr;
}

}  // namespace

extern "C" int ValidatorStart(const char16_t* address) {
  std::lock_guard lock(gMu);
  CloseLocked();  // a probe left open is stopped, not leaked
  av_log_set_level(AV_LOG_QUIET);
  std::string url;
  if (!address || !Utf16ToUtf8(address, url)) {
    FailureLine("Address", AVERROR(EINVAL));
    return kProbeNone;
  }
  const auto candidates = Candidates(url);
  if (candidates.empty()) {
    FailureLine("Scheme", AVERROR_PROTOCOL_NOT_FOUND);
    return kProbeNone;
  }
  gProbe = new Probe;
  int rc = AVERROR(EINVAL);
  for (const auto& c : candidates) {
    rc = Open(*gProbe, c);
    netscoop::TraceLine("[StreamRecord] opened ret = 0x%08x\r\n", static_cast<unsigned>(rc));
    if (rc >= 0) break;
  }
  // gProbe stays allocated here with a null ctx; the next Start or Stop deletes it.
  if (rc < 0) {
    FailureLine("IReader->Open", rc);
    return kProbeNone;
  }
  bool video = false, audio = false;
  for (unsigned i = 0; i < gProbe->ctx->nb_streams; ++i) {
    const AVStream* s = gProbe->ctx->streams[i];
    // A cover picture inside an audio file is listed as a video stream; the disposition keeps it
    // from counting as one.
    if (s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(s->disposition & AV_DISPOSITION_ATTACHED_PIC)) video = true;
    if (s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = true;
  }
  if (video) {
    netscoop::TraceText("File type is video!");
    return kProbeVideo;
  }
  if (audio) {
    netscoop::TraceText("File type is audio!");
    return kProbeAudio;
  }
  return kProbeNone;
}

extern "C" void ValidatorStop() {
  std::lock_guard lock(gMu);
  CloseLocked();
}
