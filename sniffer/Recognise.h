// Recognising media requests in a decoded payload: HTTP GET, RTSP DESCRIBE
// and PLAY, with the headers that the report carries.
#pragma once

#include "common/Records.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace ravelock {

// Offset of the first case-insensitive occurrence of `pattern` wholly inside
// `buffer`; -1 when there is none or a length is 0.
int PosInBuffer(std::string_view pattern, std::string_view buffer);

std::string_view Trim(std::string_view s);  // blanks and control bytes at both ends
std::string Lower(std::string_view s);

extern const char kExcludedList[];
extern const char kMediaList[];

// "begin=<digits>" (first occurrence, any case) becomes "begin=0".
std::string ResetBeginParam(std::string_view uri);
// Splits an absolute URI in szUrl into szHost and szUrl.
void SplitUrl(TSnifferReport& r);
// Drops plainly non-media addresses; stores the extension. True: goes on.
bool FilterExtension(TSnifferReport& r);
// A host without a port gets the destination port.
void AddPortToHost(TSnifferReport& r, std::string_view port);
// Fills szHost, szReferer and szUserAgent from the payload.
void ParseHeaders(TSnifferReport& r, std::string_view payload);

// Where a recognised request goes.
class RecognitionSink {
 public:
  virtual ~RecognitionSink() = default;
  virtual void ReportNow(const TSnifferReport& r) = 0;    // RTSP
  virtual void CheckHttp(const TSnifferReport& r) = 0;    // HTTP candidate check
  virtual void ValidateMms(const TSnifferReport& r) = 0;  // Windows Media probe
};

class Recogniser {
 public:
  explicit Recogniser(RecognitionSink& sink) : sink_(sink) {}
  // The quick test that comes first: could this payload be a request at all?
  static bool MayBeRequest(const std::uint8_t* payload, std::int32_t length);
  // `r` comes zero-filled; only the worker thread calls this.
  void RecogniseRequest(std::string_view destPort, TSnifferReport& r, const std::uint8_t* payload, std::int32_t length);

  bool ParseGetRequest(TSnifferReport& r, std::string_view payload, int g);
  bool ParseRtspRequest(TSnifferReport& r, std::string_view payload);
  void ClassifyRequest(std::string_view destPort, TSnifferReport& r);

 private:
  RecognitionSink& sink_;
  std::deque<std::string> recentWm_;  // at most 11 keys
};

}  // namespace ravelock
