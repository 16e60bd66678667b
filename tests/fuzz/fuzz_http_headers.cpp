// libFuzzer target: the header texts the sniffer reads from outside, the
// request headers of a captured request and the Content-Type of the
// server's answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sniffer/HttpCheck.h"
#include "sniffer/Recognise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = MakeZeroed<TSnifferReport>();
  ravelock::ParseHeaders(r, text);
  SetField(r.szUrl, text.substr(0, text.find('\n')));
  ravelock::SplitUrl(r);
  ravelock::FilterExtension(r);
  ravelock::ResetBeginParam(text);
  std::string ext;
  const std::string value = ravelock::Lower(ravelock::Trim(text));
  ravelock::ExtFromContentType(value, size & 1, ext);
  return 0;
}
