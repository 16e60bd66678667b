// Records that cross a process or a library boundary. Their sizes and
// offsets are part of the wire format: every one is pinned below.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

static_assert(std::endian::native == std::endian::little, "records are little-endian");

// ---- Download status codes shared by Tidepull, the engines, the list and the task file.
enum DownloadStatusCode : std::int32_t {
  dscIdle = 100,
  dscWaiting = 101,  // waiting for a slot, or connecting
  dscStarted = 102,
  dscFailed = 103,
  dscDownloading = 104,
  dscFinished = 105,
  dscPaused = 106,  // paused or stopped
  dscThumbnail = 107,
  dscPropWaiting = 108,  // shown only by the properties dialog
};

// ---- RTMP library records -------------------------------------------------

// Input of pzStartRTMPDownload and what the sniffer reports. In-process only,
// so it follows the platform's pointer size. The texts belong to the caller.
struct RtmpStreamParams {
  const char* pApp;
  const char* pFlashver;
  const char* pswfURL;
  const char* ptcURL;
  const char* ppageURL;
  const char* pStreamName;
  const std::uint8_t* pOptionInfo;
  std::int32_t cbOptionInfo;
  std::uint16_t nDstPort;
  std::uint16_t nReserved;
};
static_assert(std::is_trivially_copyable_v<RtmpStreamParams>);
static_assert(offsetof(RtmpStreamParams, pOptionInfo) == 6 * sizeof(void*));
static_assert(offsetof(RtmpStreamParams, cbOptionInfo) == 7 * sizeof(void*));
static_assert(offsetof(RtmpStreamParams, nDstPort) == 7 * sizeof(void*) + 4);
static_assert(offsetof(RtmpStreamParams, nReserved) == 7 * sizeof(void*) + 6);
static_assert(sizeof(void*) != 4 || sizeof(RtmpStreamParams) == 36);

struct RtmpDownloadStatus {
  std::uint8_t guid[16];
  std::int32_t code;       // DownloadStatusCode
  std::uint32_t position;  // ms
  std::int32_t duration;   // ms, -1 when unknown (live)
  std::uint32_t reserved1;
  std::uint64_t bytesWritten;
  std::uint32_t speed;  // bytes per second
  std::uint16_t percent;
  std::uint16_t reserved2;
};
static_assert(sizeof(RtmpDownloadStatus) == 48);
static_assert(offsetof(RtmpDownloadStatus, code) == 16);
static_assert(offsetof(RtmpDownloadStatus, position) == 20);
static_assert(offsetof(RtmpDownloadStatus, duration) == 24);
static_assert(offsetof(RtmpDownloadStatus, reserved1) == 28);
static_assert(offsetof(RtmpDownloadStatus, bytesWritten) == 32);
static_assert(offsetof(RtmpDownloadStatus, speed) == 40);
static_assert(offsetof(RtmpDownloadStatus, percent) == 44);
static_assert(offsetof(RtmpDownloadStatus, reserved2) == 46);

// The records handed to these live only during the call.
using RtmpStatusCallback = void (*)(const RtmpDownloadStatus*);
using RtmpSniffCallback = void (*)(const RtmpStreamParams*);

// ---- Sniffer report (Ravelock -> Quarrow, 4524 bytes) ----------------------

struct TRtmpStreamInfo {
  char pApp[521];
  char pFlashver[261];
  char pswfURL[261];
  char ptcURL[521];
  char ppageURL[261];
  char pStreamName[261];
  std::uint8_t pOptionInfo[1042];
  std::int32_t cbOptionInfo;
  std::int32_t nDstPort;
  std::int32_t nReserved;
};
static_assert(sizeof(TRtmpStreamInfo) == 3140);
static_assert(offsetof(TRtmpStreamInfo, pFlashver) == 521);
static_assert(offsetof(TRtmpStreamInfo, pswfURL) == 782);
static_assert(offsetof(TRtmpStreamInfo, ptcURL) == 1043);
static_assert(offsetof(TRtmpStreamInfo, ppageURL) == 1564);
static_assert(offsetof(TRtmpStreamInfo, pStreamName) == 1825);
static_assert(offsetof(TRtmpStreamInfo, pOptionInfo) == 2086);
static_assert(offsetof(TRtmpStreamInfo, cbOptionInfo) == 3128);
static_assert(offsetof(TRtmpStreamInfo, nDstPort) == 3132);
static_assert(offsetof(TRtmpStreamInfo, nReserved) == 3136);

struct TSnifferReport {
  std::int32_t tag;
  char szFileExt[11];
  char szProtocol[17];
  char szDestIP[17];
  char szDestPort[17];
  char szProcoHead[17];
  char szHost[256];
  char szUrl[521];
  char szReferer[261];
  char szUserAgent[261];
  char filler[2];
  TRtmpStreamInfo rtmp;
};
static_assert(sizeof(TSnifferReport) == 4524);
static_assert(offsetof(TSnifferReport, szFileExt) == 4);
static_assert(offsetof(TSnifferReport, szProtocol) == 15);
static_assert(offsetof(TSnifferReport, szDestIP) == 32);
static_assert(offsetof(TSnifferReport, szDestPort) == 49);
static_assert(offsetof(TSnifferReport, szProcoHead) == 66);
static_assert(offsetof(TSnifferReport, szHost) == 83);
static_assert(offsetof(TSnifferReport, szUrl) == 339);
static_assert(offsetof(TSnifferReport, szReferer) == 860);
static_assert(offsetof(TSnifferReport, szUserAgent) == 1121);
static_assert(offsetof(TSnifferReport, filler) == 1382);
static_assert(offsetof(TSnifferReport, rtmp) == 1384);
static_assert(std::is_trivially_copyable_v<TSnifferReport>);

inline constexpr std::size_t kSnifferReportSize = sizeof(TSnifferReport);

// ---- Windows Media probe result ---------------------------------------------

// The probe program's one answer to the sniffer over the message pipe.
struct TValidatorResult {
  std::int32_t taskNumber;
  std::int32_t unused1;
  std::uint8_t httpWorks;
  std::uint8_t mmsWorks;
  std::uint8_t unused2[2];
  std::int32_t kind;  // 1 video, 2 audio only
};
static_assert(sizeof(TValidatorResult) == 16);
static_assert(offsetof(TValidatorResult, taskNumber) == 0);
static_assert(offsetof(TValidatorResult, httpWorks) == 8);
static_assert(offsetof(TValidatorResult, mmsWorks) == 9);
static_assert(offsetof(TValidatorResult, kind) == 12);
static_assert(std::is_trivially_copyable_v<TValidatorResult>);

// ---- Bounded field access --------------------------------------------------

// The value of a hexadecimal digit in either case; -1 for any other character.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of a prefix of `src` no longer than `max` bytes that does not end
// inside a UTF-8 sequence.
inline std::size_t Utf8BoundedLength(std::string_view src, std::size_t max) {
  if (src.size() <= max) return src.size();
  std::size_t n = max;
  // Step back over continuation bytes, then drop the lead byte of the cut sequence.
  std::size_t back = 0;
  while (n > 0 && back < 4 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80) {
    --n;
    ++back;
  }
  return n;
}

// The only way text goes into a fixed array: cut to fit, never inside a UTF-8
// sequence, always NUL-terminated, rest zero-filled.
template <std::size_t N>
inline void SetField(char (&dst)[N], std::string_view src) {
  static_assert(N > 0);
  const std::size_t n = Utf8BoundedLength(src, N - 1);
  if (n > 0) std::memcpy(dst, src.data(), n);  // an empty view may carry a null pointer
  std::memset(dst + n, 0, N - n);
}

// Reads a fixed array as text, stopping at the first NUL or the array's end.
template <std::size_t N>
inline std::string_view FieldView(const char (&src)[N]) {
  const void* nul = std::memchr(src, 0, N);
  return std::string_view(src, nul ? static_cast<const char*>(nul) - src : N);
}

template <typename T>
inline T MakeZeroed() {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memset(&value, 0, sizeof value);
  return value;
}

// A report from another process is untrusted bytes: force a NUL at the end of
// every character array and keep the byte count inside its array.
inline void TerminateFields(TSnifferReport& r) {
  auto term = [](auto& arr) { arr[sizeof(arr) - 1] = 0; };
  term(r.szFileExt);
  term(r.szProtocol);
  term(r.szDestIP);
  term(r.szDestPort);
  term(r.szProcoHead);
  term(r.szHost);
  term(r.szUrl);
  term(r.szReferer);
  term(r.szUserAgent);
  term(r.rtmp.pApp);
  term(r.rtmp.pFlashver);
  term(r.rtmp.pswfURL);
  term(r.rtmp.ptcURL);
  term(r.rtmp.ppageURL);
  term(r.rtmp.pStreamName);
  if (r.rtmp.cbOptionInfo < 0) r.rtmp.cbOptionInfo = 0;
  if (r.rtmp.cbOptionInfo > static_cast<std::int32_t>(sizeof r.rtmp.pOptionInfo))
    r.rtmp.cbOptionInfo = static_cast<std::int32_t>(sizeof r.rtmp.pOptionInfo);
}

// ---- Converter pipes (Quarrow <-> Tessaly) ---------------------------------

// Control codes on the ControlPipe.
enum ConverterMessageCode : std::int32_t {
  CVM_STARTED = 1025,
  CVM_PROGRESS = 1026,    // A = job Id, B = percent 0..100
  CVM_TASKFAILED = 1027,  // A = job Id
  CVM_ALLDONE = 1028,     // A = job Id, B = 1 when the job failed to start
  CVM_READY = 1034,
  CVM_REPAINT = 1045,
  CVM_PAUSE = 1046,
  CVM_RESUME = 1047,
  CVM_CLOSE = 1048,
};

struct TConverterMessage {
  std::int32_t Code;
  std::int32_t A;
  std::int32_t B;
};
static_assert(sizeof(TConverterMessage) == 12);
static_assert(offsetof(TConverterMessage, A) == 4);
static_assert(offsetof(TConverterMessage, B) == 8);
static_assert(std::is_trivially_copyable_v<TConverterMessage>);

// Encoding parameters of one job. FourCCs are four ASCII bytes, the first in
// the lowest byte; the reserved fields are 0 on the wire.
struct TEncodeParam {
  std::int32_t VFourCC;
  std::int32_t Width;
  std::int32_t Height;
  std::int32_t Reserved12;
  double FrameRate;           // frames per second; 0.0 = the source's
  std::int32_t VideoBitrate;  // bits per second
  std::int32_t Reserved28;
  std::int32_t Reserved32;
  std::int32_t Zoom;
  std::int32_t Interpolation;
  std::int32_t PixelFourCC;  // "YV12"
  std::int32_t Reserved48;
  std::int32_t Formate;
  std::int32_t Norm;
  std::int32_t Aspect;
  std::int32_t FieldEnc;
  std::int32_t Reserved68;
  std::int32_t AFourCC;
  std::int32_t SampleRate;
  std::int32_t Channels;
  std::int32_t AudioBitrate;  // bits per second
  std::int32_t Reserved88;
  std::int32_t Reserved92;
  std::int32_t BitsPerSample;  // 16
  std::int32_t NoVideo;        // -1 or 0
  std::int32_t NoAudio;        // -1 or 0
  std::int32_t OutputFourCC;
};
static_assert(sizeof(TEncodeParam) == 112);
static_assert(offsetof(TEncodeParam, VFourCC) == 0);
static_assert(offsetof(TEncodeParam, Width) == 4);
static_assert(offsetof(TEncodeParam, Height) == 8);
static_assert(offsetof(TEncodeParam, Reserved12) == 12);
static_assert(offsetof(TEncodeParam, FrameRate) == 16);
static_assert(offsetof(TEncodeParam, VideoBitrate) == 24);
static_assert(offsetof(TEncodeParam, Reserved28) == 28);
static_assert(offsetof(TEncodeParam, Reserved32) == 32);
static_assert(offsetof(TEncodeParam, Zoom) == 36);
static_assert(offsetof(TEncodeParam, Interpolation) == 40);
static_assert(offsetof(TEncodeParam, PixelFourCC) == 44);
static_assert(offsetof(TEncodeParam, Reserved48) == 48);
static_assert(offsetof(TEncodeParam, Formate) == 52);
static_assert(offsetof(TEncodeParam, Norm) == 56);
static_assert(offsetof(TEncodeParam, Aspect) == 60);
static_assert(offsetof(TEncodeParam, FieldEnc) == 64);
static_assert(offsetof(TEncodeParam, Reserved68) == 68);
static_assert(offsetof(TEncodeParam, AFourCC) == 72);
static_assert(offsetof(TEncodeParam, SampleRate) == 76);
static_assert(offsetof(TEncodeParam, Channels) == 80);
static_assert(offsetof(TEncodeParam, AudioBitrate) == 84);
static_assert(offsetof(TEncodeParam, Reserved88) == 88);
static_assert(offsetof(TEncodeParam, Reserved92) == 92);
static_assert(offsetof(TEncodeParam, BitsPerSample) == 96);
static_assert(offsetof(TEncodeParam, NoVideo) == 100);
static_assert(offsetof(TEncodeParam, NoAudio) == 104);
static_assert(offsetof(TEncodeParam, OutputFourCC) == 108);
static_assert(std::is_trivially_copyable_v<TEncodeParam>);

inline constexpr std::size_t kConvertPathChars = 260;

// One conversion job; a job list is these back to back.
struct TConvertElement {
  std::int32_t Id;
  char16_t SourceFile[kConvertPathChars];  // NUL-terminated, at most 259 characters
  char16_t OutputFile[kConvertPathChars];
  std::int32_t Reserved;  // 0 on the wire
  TEncodeParam EncodeParam;
};
static_assert(sizeof(TConvertElement) == 1160);
static_assert(offsetof(TConvertElement, Id) == 0);
static_assert(offsetof(TConvertElement, SourceFile) == 4);
static_assert(offsetof(TConvertElement, OutputFile) == 524);
static_assert(offsetof(TConvertElement, Reserved) == 1044);
static_assert(offsetof(TConvertElement, EncodeParam) == 1048);
static_assert(std::is_trivially_copyable_v<TConvertElement>);

inline constexpr std::size_t kConvertElementSize = sizeof(TConvertElement);

// A path field from another process: up to its first NUL, never past the array.
template <std::size_t N>
inline std::u16string_view FieldView(const char16_t (&src)[N]) {
  std::size_t n = 0;
  while (n < N && src[n] != 0) ++n;
  return std::u16string_view(src, n);
}
