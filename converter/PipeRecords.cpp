/*
 * Copies raw pipe bytes into typed records and turns their path fields into UTF-8.
 */
#include "converter/PipeRecords.h"

#include "common/WideFileUtils.h"

#include <cstring>

std::vector<TConvertElement> DecodeJobList(const void* data, std::size_t size) {
  // Null data gives an empty list; 2500 bytes give 2 elements, and the last 180 are ignored.
  const std::size_t n = data ? size / kConvertElementSize : 0;
  std::vector<TConvertElement> list(n);
  for (std::size_t i = 0; i < n; ++i)
    std::memcpy(&list[i], static_cast<const char*>(data) + i * kConvertElementSize, kConvertElementSize);
  return list;
}

std::optional<TConverterMessage> DecodeControlMessage(const void* data, std::size_t size) {
  if (!data || size != sizeof(TConverterMessage)) return std::nullopt;
  TConverterMessage m;
  std::memcpy(&m, data, sizeof m);
  return m;
}

// Division drops the fraction, so 9999 gives 99 and only 10000 gives 100.
int PercentOf(int code) { return code / 100; }

std::string ElementSource(const TConvertElement& e) { return WideToUtf8(FieldView(e.SourceFile)); }
std::string ElementOutput(const TConvertElement& e) { return WideToUtf8(FieldView(e.OutputFile)); }
