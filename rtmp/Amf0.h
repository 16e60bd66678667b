// AMF0 values: a tagged value type, and the decoder and encoder that move
// values between it and message bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tidepull {

class Variant;

struct Calendar {
  std::int32_t sec = 0, min = 0, hour = 0, mday = 0, mon = 0, year = 0, wday = 0, yday = 0, isdst = 0;
};

struct ObjectRecord;

class Variant {
 public:
  enum Type : std::int32_t {
    kNull = 0,
    kBool = 1,
    kInt8 = 2,
    kInt16 = 3,
    kInt32 = 4,
    kInt64 = 5,
    kUInt8 = 6,
    kUInt16 = 7,
    kUInt32 = 8,
    kUInt64 = 9,
    kDouble = 10,
    kObject = 11,
    kNamedObject = 12,
    kString = 13,
    kUndefined = 14,
    kUnused15 = 15,
    kDate = 16,
    kTime = 17,
    kTimestamp = 18,
    kReference = 19,
  };
  using Members = std::map<std::string, Variant>;

  Variant();
  explicit Variant(const char* text);
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  static Variant FromBool(bool v);
  static Variant FromDouble(double v);
  static Variant FromInt32(std::int32_t v);
  static Variant FromUInt32(std::uint32_t v);
  static Variant FromInt64(std::int64_t v);
  static Variant FromUInt64(std::uint64_t v);
  static Variant FromInt8(std::int8_t v);
  static Variant FromUInt8(std::uint8_t v);
  static Variant FromInt16(std::int16_t v);
  static Variant FromUInt16(std::uint16_t v);
  static Variant FromString(std::string_view v);
  static Variant Undefined();
  static Variant Reference(std::uint16_t index);
  static Variant FromCalendar(Type type, const Calendar& c);

  Type type() const { return type_; }
  bool IsObject() const { return type_ == kObject || type_ == kNamedObject; }
  bool IsString() const { return type_ == kString; }
  bool IsNumber() const { return type_ >= kInt8 && type_ <= kDouble; }

  void Reset();
  void SetString(std::string_view text);
  void SetOwnMarker();

  // Objects. Member() turns a null value into an empty object first.
  void BecomeObject();  // an empty object unless it is one already
  Variant& Member(std::string_view key);
  bool HasMember(std::string_view key) const;
  const Variant* FindMember(std::string_view key) const;
  Variant& IndexMember(std::uint32_t i);
  void SetClassName(std::string_view name);
  std::string ClassName() const;
  const Members* MembersOrNull() const;

  // Conversions; every double conversion is defined: NaN gives 0 and values out
  // of range saturate at the 32-bit limits before the low bits are taken.
  bool AsBool() const;
  std::uint8_t AsByte() const;
  std::uint16_t AsUInt16() const;
  std::int32_t AsInt() const;
  double AsDouble() const;
  std::string AsText() const;
  const std::string& StringRef() const { return str_; }  // the bytes of a string value

  // XML-style dump; equality compares dumps.
  std::string Dump(std::string_view name, int depth) const;
  friend bool operator==(const Variant& a, const Variant& b);

 private:
  void SetSlot(Type t, const void* v, std::size_t n);

  Type type_ = kNull;
  std::uint8_t slot_[8] = {};
  std::string str_;
  std::unique_ptr<ObjectRecord> obj_;
  std::unique_ptr<Calendar> cal_;
};

struct ObjectRecord {
  std::string className;
  Variant::Members members;
};

// Double to int32 without undefined behaviour: NaN -> 0, saturates at the limits.
std::int32_t DoubleToInt32(double d);

class StopSignal;

// Reads values from a body. Decode gives true when one value was read and the
// position moved past it; false on incomplete or unreadable input (scalars then
// consume nothing). Objects nest at most kAmf0MaxDepth deep, and one reader
// decodes at most kAmf0MaxValues values in all: a server's message costs
// memory in proportion to its size, not to the counts it declares.
inline constexpr int kAmf0MaxDepth = 64;
inline constexpr std::size_t kAmf0MaxValues = 65536;

class Amf0Reader {
 public:
  // With a stop signal, decoding gives false soon after the signal is set.
  Amf0Reader(const std::uint8_t* data, std::size_t size, const StopSignal* stop = nullptr)
      : data_(data), size_(size), stop_(stop) {}
  bool Decode(Variant& target) { return DecodeAt(target, 0); }
  std::size_t Position() const { return pos_; }
  std::size_t Remaining() const { return size_ - pos_; }
  void SetPosition(std::size_t pos) { pos_ = pos; }
  std::size_t ValuesDecoded() const { return values_; }

 private:
  bool DecodeAt(Variant& target, int depth);
  bool ReadMembers(Variant& target, int depth, std::uint32_t count, bool untilEnd);
  bool ReadKey(std::string& key);
  // Counts one more value; false when the budget is spent or a stop came.
  bool TakeValue();

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  const StopSignal* stop_;
  std::size_t values_ = 0;
};

// Appends one value. False when a string is too long for the short form
// (65535 bytes); the output is then not to be sent.
bool Amf0Encode(std::vector<std::uint8_t>& out, const Variant& value);
void Amf0EncodeString(std::vector<std::uint8_t>& out, std::string_view s);
void Amf0EncodeNumber(std::vector<std::uint8_t>& out, double d);
void Amf0EncodeNull(std::vector<std::uint8_t>& out);
void Amf0EncodeBool(std::vector<std::uint8_t>& out, bool b);

// Length of the longest prefix of `data` made of whole AMF0 values that is at
// most `limit` bytes long.
std::size_t WholeValuesPrefix(const std::uint8_t* data, std::size_t size, std::size_t limit);

// Extra connect bytes as kept: all of them up to 1024, above that only whole values.
inline constexpr std::size_t kMaxExtraConnectBytes = 1024;
std::size_t KeptExtraBytes(const std::uint8_t* data, std::size_t size);

}  // namespace tidepull
