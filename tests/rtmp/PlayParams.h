// The stream parameters a desktop player hands over to play one stream.
#pragma once

#include <string>

#include "common/Records.h"

namespace rtmptest {

// Plays `play` from application `app` at `tcUrl`; the strings must outlive the result.
inline RtmpStreamParams PlayParams(const char* app, const std::string& tcUrl, const char* play) {
  RtmpStreamParams p{};
  p.pApp = app;
  p.pFlashver = "LNX 10,0,32,18";
  p.pswfURL = p.ppageURL = "";
  p.ptcURL = tcUrl.c_str();
  p.pStreamName = play;
  return p;
}

}  // namespace rtmptest
