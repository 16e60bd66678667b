// The converter's side of the pipe records: decoding a job list and a
// control message from another process's bytes, and the percent rule.
// Plain functions; any thread.
#pragma once

#include "common/Records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// size / 1160 elements, copied out of `data` (a remainder is ignored); every
// path field is read up to its first NUL or its end, never past it.
std::vector<TConvertElement> DecodeJobList(const void* data, std::size_t size);
// A control message only when it is exactly 12 bytes.
std::optional<TConverterMessage> DecodeControlMessage(const void* data, std::size_t size);
// The encoder's progress code (hundredths of a percent) as the percent sent.
int PercentOf(int code);

// A path field as UTF-8 text (bounded to the field).
std::string ElementSource(const TConvertElement& e);
std::string ElementOutput(const TConvertElement& e);
