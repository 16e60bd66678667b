// Stream probe library: opens one Windows Media address and tells whether it
// carries video, only audio, or nothing usable.
#pragma once

#include <cstdint>

inline constexpr int kProbeNone = 0;
inline constexpr int kProbeVideo = 1;
inline constexpr int kProbeAudio = 2;

extern "C" {
// `address`: NUL-terminated UTF-16. Only mms://, mmsh://, mmst:// and http://
// addresses are opened (mms:// is tried as mmsh://, then mmst://). Gives
// kProbeNone, kProbeVideo or kProbeAudio. One probe at a time; a probe still
// open is stopped first.
int ValidatorStart(const char16_t* address);
// Closes the probe (bounded); harmless without one.
void ValidatorStop();
}
