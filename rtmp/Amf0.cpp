/*
 * Converts AMF0 bytes to Variant trees and back. Amf0Reader::DecodeAt picks a branch by the marker
 * byte at the reader's position and recurses, through ReadMembers for keyed members; one position
 * and one value budget serve the whole tree and later Decode calls on the same reader. Amf0Encode
 * walks a tree the other way and appends to the caller's vector. A Variant's type tag says which
 * storage holds its content: slot_ for scalars, str_, obj_ or cal_ for other kinds.
 */
#include "rtmp/Amf0.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/OwnTraffic.h"
#include "rtmp/Base.h"
#include "rtmp/Text.h"

namespace tidepull {

// Casting a double outside the int32 range is undefined, so the limits are handled before the
// cast. NaN needs its own test because both comparisons are false for it. -1.9 gives -1;
// 3000000000.0 gives 2147483647.
std::int32_t DoubleToInt32(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(d);
}

Variant::Variant() = default;
// A null pointer gives an empty kString value, not kNull.
Variant::Variant(const char* text) { SetString(text ? text : ""); }

Variant::Variant(const Variant& other) { *this = other; }
Variant::Variant(Variant&& other) noexcept { *this = std::move(other); }

Variant& Variant::operator=(const Variant& other) {
  if (this == &other) return *this;
  type_ = other.type_;
  std::memcpy(slot_, other.slot_, sizeof slot_);
  str_ = other.str_;
  obj_ = other.obj_ ? std::make_unique<ObjectRecord>(*other.obj_) : nullptr;
  cal_ = other.cal_ ? std::make_unique<Calendar>(*other.cal_) : nullptr;
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this == &other) return *this;
  type_ = other.type_;
  std::memcpy(slot_, other.slot_, sizeof slot_);
  str_ = std::move(other.str_);
  obj_ = std::move(other.obj_);
  cal_ = std::move(other.cal_);
  // Without this the source would keep a tag such as kDate after its calendar had moved away, and
  // AsText would dereference a null pointer.
  other.Reset();
  return *this;
}

Variant::~Variant() = default;

void Variant::Reset() {
  type_ = kNull;
  // SetSlot may fill just the first bytes and AsBool scans all eight, so a stale byte would make a
  // zero int8 read as true.
  std::memset(slot_, 0, sizeof slot_);
  str_.clear();
  obj_.reset();
  cal_.reset();
}

// Takes at most 8 bytes, in host byte order. The source must lie outside slot_, which Reset clears
// before the copy.
void Variant::SetSlot(Type t, const void* v, std::size_t n) {
  Reset();
  type_ = t;
  std::memcpy(slot_, v, n);
}

Variant Variant::FromBool(bool v) {
  Variant r;
  std::uint8_t b = v ? 1 : 0;
  r.SetSlot(kBool, &b, 1);
  return r;
}
Variant Variant::FromDouble(double v) {
  Variant r;
  r.SetSlot(kDouble, &v, 8);
  return r;
}
Variant Variant::FromInt32(std::int32_t v) {
  Variant r;
  r.SetSlot(kInt32, &v, 4);
  return r;
}
Variant Variant::FromUInt32(std::uint32_t v) {
  Variant r;
  r.SetSlot(kUInt32, &v, 4);
  return r;
}
Variant Variant::FromInt64(std::int64_t v) {
  Variant r;
  r.SetSlot(kInt64, &v, 8);
  return r;
}
Variant Variant::FromUInt64(std::uint64_t v) {
  Variant r;
  r.SetSlot(kUInt64, &v, 8);
  return r;
}
Variant Variant::FromInt8(std::int8_t v) {
  Variant r;
  r.SetSlot(kInt8, &v, 1);
  return r;
}
Variant Variant::FromUInt8(std::uint8_t v) {
  Variant r;
  r.SetSlot(kUInt8, &v, 1);
  return r;
}
Variant Variant::FromInt16(std::int16_t v) {
  Variant r;
  r.SetSlot(kInt16, &v, 2);
  return r;
}
Variant Variant::FromUInt16(std::uint16_t v) {
  Variant r;
  r.SetSlot(kUInt16, &v, 2);
  return r;
}
Variant Variant::FromString(std::string_view v) {
  Variant r;
  r.SetString(v);
  return r;
}
Variant Variant::Undefined() {
  Variant r;
  r.type_ = kUndefined;
  return r;
}
Variant Variant::Reference(std::uint16_t index) {
  Variant r;
  r.SetSlot(kReference, &index, 2);
  return r;
}
Variant Variant::FromCalendar(Type type, const Calendar& c) {
  Variant r;
  r.type_ = type;
  r.cal_ = std::make_unique<Calendar>(c);
  return r;
}

void Variant::SetString(std::string_view text) {
  Reset();
  type_ = kString;
  str_.assign(text.data(), text.size());
}

void Variant::SetOwnMarker() { SetString(OwnConnectMarker); }

void Variant::BecomeObject() {
  if (!IsObject()) {
    Reset();
    type_ = kObject;
  }
  if (!obj_) obj_ = std::make_unique<ObjectRecord>();
}

// A missing key is inserted as a null value, so even reading through this call changes the object;
// FindMember looks without inserting. A value that is not an object loses its old content.
Variant& Variant::Member(std::string_view key) {
  BecomeObject();
  return obj_->members[std::string(key)];
}

bool Variant::HasMember(std::string_view key) const { return FindMember(key) != nullptr; }

const Variant* Variant::FindMember(std::string_view key) const {
  if (!obj_ || !IsObject()) return nullptr;
  auto it = obj_->members.find(std::string(key));
  return it == obj_->members.end() ? nullptr : &it->second;
}

// The map sorts keys as text, so "_index_val10" comes before "_index_val2" in dumps and encoded
// output.
Variant& Variant::IndexMember(std::uint32_t i) { return Member("_index_val" + std::to_string(i)); }

// Existing members stay. An empty name still sets the kNamedObject tag, but Amf0Encode goes by the
// name and then writes a plain object marker.
void Variant::SetClassName(std::string_view name) {
  BecomeObject();
  type_ = kNamedObject;
  obj_->className.assign(name.data(), name.size());
}

std::string Variant::ClassName() const { return obj_ ? obj_->className : std::string(); }

const Variant::Members* Variant::MembersOrNull() const { return (obj_ && IsObject()) ? &obj_->members : nullptr; }

namespace {
template <typename T>
T SlotAs(const std::uint8_t* slot) {
  T v;
  std::memcpy(&v, slot, sizeof v);
  return v;
}
}  // namespace

bool Variant::AsBool() const {
  if (type_ == kBool) return slot_[0] != 0;
  if (type_ >= kInt8 && type_ <= kDouble) {
    for (std::uint8_t b : slot_)
      if (b) return true;
  }
  return false;
}

// Doubles go through int32 and then lose their high bits: 300.0 is 0x12C and gives 0x2C, or 44.
std::uint8_t Variant::AsByte() const {
  if (type_ >= kBool && type_ <= kUInt64) return slot_[0];
  if (type_ == kDouble)
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(DoubleToInt32(SlotAs<double>(slot_))));
  return 0;
}

std::uint16_t Variant::AsUInt16() const {
  switch (type_) {
    case kBool:
    case kUInt8:
      return slot_[0];
    // Sign extension comes first, so int8 -1 gives 0xFFFF, not 0x00FF.
    case kInt8:
      return static_cast<std::uint16_t>(static_cast<std::int16_t>(SlotAs<std::int8_t>(slot_)));
    case kInt16:
    case kInt32:
    case kInt64:
    case kUInt16:
    case kUInt32:
    case kUInt64:
      return SlotAs<std::uint16_t>(slot_);
    case kDouble:
      return static_cast<std::uint16_t>(static_cast<std::uint32_t>(DoubleToInt32(SlotAs<double>(slot_))));
    case kReference:
      return SlotAs<std::uint16_t>(slot_);
    default:
      return 0;
  }
}

std::int32_t Variant::AsInt() const {
  switch (type_) {
    case kBool:
    case kUInt8:
      return slot_[0];
    case kInt8:
      return SlotAs<std::int8_t>(slot_);
    case kInt16:
      return SlotAs<std::int16_t>(slot_);
    case kUInt16:
      return SlotAs<std::uint16_t>(slot_);
    case kInt32:
    case kInt64:
    case kUInt32:
    // An unsigned value is reinterpreted as signed: uint32 4294967295 becomes -1, whereas the same
    // number held as a double saturates to 2147483647.
    case kUInt64:
      return SlotAs<std::int32_t>(slot_);
    case kDouble:
      return DoubleToInt32(SlotAs<double>(slot_));
    default:
      return 0;
  }
}

double Variant::AsDouble() const {
  switch (type_) {
    case kBool:
    case kUInt8:
      return slot_[0];
    case kInt8:
      return SlotAs<std::int8_t>(slot_);
    case kInt16:
      return SlotAs<std::int16_t>(slot_);
    case kUInt16:
      return SlotAs<std::uint16_t>(slot_);
    case kInt32:
      return SlotAs<std::int32_t>(slot_);
    case kUInt32:
      return SlotAs<std::uint32_t>(slot_);
    case kInt64:
      return static_cast<double>(SlotAs<std::int64_t>(slot_));
    case kUInt64:
      return static_cast<double>(SlotAs<std::uint64_t>(slot_));
    case kDouble:
      return SlotAs<double>(slot_);
    default:
      return 0;
  }
}

std::string Variant::AsText() const {
  switch (type_) {
    case kBool:
      return slot_[0] ? "true" : "false";
    case kString:
      return str_;
    case kDate:
      // Calendar fields count years from 1900 and months from 0: year 124, mon 0, mday 5 prints as
      // 2024-01-05.
      return FormatText("%04d-%02d-%02d", cal_->year + 1900, cal_->mon + 1, cal_->mday);
    case kTime:
      return FormatText("%02d:%02d:%02d.%03d", cal_->hour, cal_->min, cal_->sec, 0);
    case kTimestamp:
      return FormatText("%04d-%02d-%02dT%02d:%02d:%02d.%03d", cal_->year + 1900, cal_->mon + 1, cal_->mday, cal_->hour,
                        cal_->min, cal_->sec, 0);
    default:
      // %g keeps six significant digits, so 1234567 prints as 1.23457e+06. Null, undefined, object
      // and reference values give empty text.
      if (IsNumber()) return FormatText("%g", AsDouble());
      return {};
  }
}

std::string Variant::Dump(std::string_view name, int depth) const {
  static const char* const kTags[] = {"NULL",      "BOOL",   "INT8",   "INT16",  "INT32",    "INT64",        "UINT8",
                                      "UINT16",    "UINT32", "UINT64", "DOUBLE", "OBJECT",   "NAMED_OBJECT", "STRING",
                                      "UNDEFINED", "",       "DATE",   "TIME",   "TIMESTAMP"};
  // kTags is indexed by the type tag and ends at kTimestamp, 18. kReference is 19, so this return
  // must come before the lookup.
  if (type_ == kUnused15 || type_ == kReference) return {};
  const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
  std::string out = indent + "<" + kTags[type_] + " name=\"" + std::string(name) + "\"";
  if (type_ == kNamedObject) out += " typeName=\"" + ClassName() + "\"";
  out += ">";
  if (IsObject()) {
    out += "\n";
    if (obj_) {
      for (const auto& [key, value] : obj_->members) out += value.Dump(key, depth + 1) + "\n";
    }
    out += indent + "</NAMED_OBJECT>";
    return out;
  }
  if (type_ != kNull && type_ != kUndefined) out += AsText();
  out += std::string("</") + kTags[type_] + ">";
  return out;
}

// The tag is part of the dump, so an int32 1 and a double 1 are not equal.
bool operator==(const Variant& a, const Variant& b) { return a.Dump("", 0) == b.Dump("", 0); }

// ---- Decoding

bool Amf0Reader::ReadKey(std::string& key) {
  // A key is a two-byte big-endian length and that many bytes, without a marker. The position
  // moves once both fit: 00 03 61 70 70 gives "app" and moves it by 5.
  if (Remaining() < 2) return false;
  const std::size_t len = ReadBe16(data_ + pos_);
  if (Remaining() < 2 + len) return false;
  key.assign(reinterpret_cast<const char*>(data_ + pos_ + 2), len);
  pos_ += 2 + len;
  return true;
}

// With untilEnd the loop ignores count and runs to the end marker; otherwise it stops after count
// members or at an earlier end marker. On failure, members already read stay in target.
bool Amf0Reader::ReadMembers(Variant& target, int depth, std::uint32_t count, bool untilEnd) {
  static const std::uint8_t kEnd[3] = {0, 0, 9};
  std::string key;
  for (std::uint32_t i = 0; untilEnd || i < count; ++i) {
    // These bytes could also be an empty key followed by marker 9, but DecodeAt accepts no value
    // with that marker, so there is no conflict.
    if (Remaining() >= 3 && std::memcmp(data_ + pos_, kEnd, 3) == 0) {
      pos_ += 3;
      return true;
    }
    if (!untilEnd && Remaining() == 0) return false;
    if (!ReadKey(key)) return false;
    Variant value;
    if (!DecodeAt(value, depth + 1)) return false;
    target.Member(key) = std::move(value);
  }
  // Reached after count members. The end marker is optional here; if it is absent, the bytes are
  // left for the next value.
  if (Remaining() >= 3 && std::memcmp(data_ + pos_, kEnd, 3) == 0) pos_ += 3;
  return true;
}

// Counting comes before decoding, so a value that then fails still uses up budget, and SetPosition
// gives none back.
bool Amf0Reader::TakeValue() {
  if (values_ >= kAmf0MaxValues) return false;
  ++values_;
  // Looking at the signal costs an atomic load; every 1024 values is plenty.
  if (stop_ && (values_ & 1023) == 0 && stop_->IsSet()) return false;
  return true;
}

// p stays on the marker byte even after pos_ moves on. A container that fails leaves pos_ partway
// through, so a caller that wants to go back must restore the position itself.
bool Amf0Reader::DecodeAt(Variant& target, int depth) {
  if (Remaining() < 1) return false;
  if (!TakeValue()) return false;
  const std::uint8_t* p = data_ + pos_;
  const std::size_t left = Remaining();
  switch (p[0]) {
    case 0x00: {
      if (left < 9) return false;
      // Joins two big-endian words into the bits of the double: 3F F0 and six zero bytes give 1.0.
      target = Variant::FromDouble(std::bit_cast<double>((std::uint64_t{ReadBe32(p + 1)} << 32) | ReadBe32(p + 5)));
      pos_ += 9;
      return true;
    }
    case 0x01:
      if (left < 2) return false;
      target = Variant::FromBool(p[1] != 0);
      pos_ += 2;
      return true;
    case 0x02: {
      if (left < 3) return false;
      const std::size_t len = ReadBe16(p + 1);
      if (left < 3 + len) return false;
      target.SetString(std::string_view(reinterpret_cast<const char*>(p + 3), len));
      pos_ += 3 + len;
      return true;
    }
    case 0x0C: {
      if (left < 5) return false;
      const std::size_t len = ReadBe32(p + 1);
      // Compares by subtraction because 5 + len could wrap where size_t has 32 bits. The check
      // above keeps left - 5 from going below zero.
      if (left - 5 < len) return false;
      target.SetString(std::string_view(reinterpret_cast<const char*>(p + 5), len));
      pos_ += 5 + len;
      return true;
    }
    case 0x05:
      target.Reset();
      pos_ += 1;
      return true;
    case 0x06:
      target = Variant::Undefined();
      pos_ += 1;
      return true;
    case 0x07:
      if (left < 3) return false;
      target = Variant::Reference(ReadBe16(p + 1));
      pos_ += 3;
      return true;
    case 0x0B: {
      if (left < 11) return false;
      // The double is followed by a two-byte time zone, which is skipped. The result is a plain
      // kDouble, so encoding it again writes a number, not a date.
      target = Variant::FromDouble(std::bit_cast<double>((std::uint64_t{ReadBe32(p + 1)} << 32) | ReadBe32(p + 5)));
      pos_ += 11;
      return true;
    }
    case 0x03:
    case 0x10: {
      // Bounds the recursion: containers are accepted at depths 0 to 63, while scalars may still
      // sit at depth 64.
      if (depth >= kAmf0MaxDepth) return false;
      pos_ += 1;
      if (p[0] == 0x10) {
        std::string cls;
        if (!ReadKey(cls)) return false;
        target.SetClassName(cls);
      } else {
        // A target that is already an object keeps its members and the decoded ones are merged in,
        // so pass a fresh Variant to get just what the body holds.
        target.BecomeObject();
      }
      return ReadMembers(target, depth, 0, true);
    }
    case 0x08: {
      if (depth >= kAmf0MaxDepth) return false;
      if (left < 5) return false;
      const std::uint32_t count = ReadBe32(p + 1);
      pos_ += 5;
      target.BecomeObject();
      // A declared count of 0 is taken as unknown, and members are read up to the end marker.
      return ReadMembers(target, depth, count, count == 0);
    }
    case 0x0A: {
      if (depth >= kAmf0MaxDepth) return false;
      if (left < 5) return false;
      const std::uint32_t count = ReadBe32(p + 1);
      // Every value takes at least one byte: a count the bytes left cannot hold is a lie.
      if (count > left - 5) return false;
      pos_ += 5;
      target.BecomeObject();
      // Elements carry no keys, so they get IndexMember names. Amf0Encode later writes them as
      // ordinary object members, not as an array.
      for (std::uint32_t i = 0; i < count; ++i) {
        Variant value;
        if (!DecodeAt(value, depth + 1)) return false;
        target.IndexMember(i) = std::move(value);
      }
      return true;
    }
    default:
      return false;
  }
}

// ---- Encoding

void Amf0EncodeNumber(std::vector<std::uint8_t>& out, double d) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
  out.push_back(0x00);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(bits >> s));
}

// The length field has 16 bits, so s must not exceed 65535 bytes. The caller has to check that, as
// Amf0Encode does.
void Amf0EncodeString(std::vector<std::uint8_t>& out, std::string_view s) {
  out.push_back(0x02);
  out.push_back(static_cast<std::uint8_t>(s.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void Amf0EncodeNull(std::vector<std::uint8_t>& out) { out.push_back(0x05); }

void Amf0EncodeBool(std::vector<std::uint8_t>& out, bool b) {
  out.push_back(0x01);
  out.push_back(b ? 1 : 0);
}

namespace {
bool EncodeKey(std::vector<std::uint8_t>& out, std::string_view key) {
  if (key.size() > 0xFFFF) return false;
  out.push_back(static_cast<std::uint8_t>(key.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  return true;
}
}  // namespace

bool Amf0Encode(std::vector<std::uint8_t>& out, const Variant& value) {
  switch (value.type()) {
    case Variant::kNull:
      Amf0EncodeNull(out);
      return true;
    case Variant::kBool:
      Amf0EncodeBool(out, value.AsBool());
      return true;
    case Variant::kObject:
    case Variant::kNamedObject: {
      const std::string cls = value.ClassName();
      if (!cls.empty()) {
        out.push_back(0x10);
        if (!EncodeKey(out, cls)) return false;
      } else {
        out.push_back(0x03);
      }
      if (const auto* members = value.MembersOrNull()) {
        // Members go out in the map's key order, which may differ from the order they were read
        // in.
        for (const auto& [key, member] : *members) {
          if (!EncodeKey(out, key) || !Amf0Encode(out, member)) return false;
        }
      }
      out.push_back(0);
      out.push_back(0);
      out.push_back(9);
      return true;
    }
    case Variant::kString:
      if (value.StringRef().size() > 0xFFFF) return false;
      Amf0EncodeString(out, value.StringRef());
      return true;
    case Variant::kUndefined:
      out.push_back(0x06);
      return true;
    case Variant::kReference: {
      const std::uint16_t i = value.AsUInt16();
      out.push_back(0x07);
      out.push_back(static_cast<std::uint8_t>(i >> 8));
      out.push_back(static_cast<std::uint8_t>(i));
      return true;
    }
    default:
      // Integers also go out as doubles, so an int32 7 is read back as a kDouble 7.
      if (value.IsNumber()) Amf0EncodeNumber(out, value.AsDouble());
      return true;  // 15 and the calendar types write nothing
  }
}

// Remembers the last value end that lies within limit: with ends at 9, 1000 and 1030 and a limit
// of 1024, the result is 1000. Bytes that do not decode end the walk too.
std::size_t WholeValuesPrefix(const std::uint8_t* data, std::size_t size, std::size_t limit) {
  Amf0Reader reader(data, size);
  std::size_t kept = 0;
  while (reader.Remaining() > 0) {
    Variant v;
    if (!reader.Decode(v) || reader.Position() > limit) break;
    kept = reader.Position();
  }
  return kept;
}

std::size_t KeptExtraBytes(const std::uint8_t* data, std::size_t size) {
  // Short input is kept unparsed, even if it ends in the middle of a value. A single value of 1100
  // bytes gives 0 below.
  if (size <= kMaxExtraConnectBytes) return size;
  return WholeValuesPrefix(data, size, kMaxExtraConnectBytes);
}

}  // namespace tidepull
