#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rtmp/Amf0.h"
#include "rtmp/Base.h"
#include "tests/rtmp/Wire.h"

using namespace tidepull;
using wire::Bytes;
using wire::Hex;
using wire::operator+;

namespace {

struct DecodeCase {
  const char* name;
  Bytes bytes;
  bool ok;
  std::size_t consumed;
};

TEST(Amf0Decode, Table) {
  const DecodeCase cases[] = {
      {"double", Hex("00 3F F0 00 00 00 00 00 00"), true, 9},
      {"double short", Hex("00 3F F0 00 00 00 00 00"), false, 0},
      {"string", Hex("02 00 07") + wire::Raw("connect"), true, 10},
      {"object", Hex("03 00 03") + wire::Raw("app") + Hex("02 00 04") + wire::Raw("live") + Hex("00 00 09"), true, 16},
      {"typed", Hex("10 00 03") + wire::Raw("Abc") + Hex("00 00 09"), true, 9},
      {"ecma", Hex("08 00 00 00 01 00 01 61 00 3F F0 00 00 00 00 00 00 00 00 09"), true, 20},
      {"strict", Hex("0A 00 00 00 02") + wire::Num(1) + wire::Num(2), true, 23},
      {"date", Hex("0B 40 00 00 00 00 00 00 00 00 00"), true, 11},
      {"reference", Hex("07 00 05"), true, 3},
      {"bool", Hex("01 02"), true, 2},
      {"null", Hex("05"), true, 1},
      {"undefined", Hex("06"), true, 1},
      {"long string", Hex("0C 00 00 00 02 41 42"), true, 7},
      {"marker 04", Hex("04"), false, 0},
      {"marker 09", Hex("09"), false, 0},
      {"marker 0D", Hex("0D"), false, 0},
  };
  for (const auto& c : cases) {
    Amf0Reader r(c.bytes.data(), c.bytes.size());
    Variant v;
    EXPECT_EQ(r.Decode(v), c.ok) << c.name;
    if (c.ok || c.consumed == 0) {
      EXPECT_EQ(r.Position(), c.consumed) << c.name;
    }
  }
}

TEST(Amf0Decode, Values) {
  auto decode = [](const Bytes& b) {
    Amf0Reader r(b.data(), b.size());
    Variant v;
    EXPECT_TRUE(r.Decode(v));
    return v;
  };
  EXPECT_EQ(decode(Hex("00 3F F0 00 00 00 00 00 00")).AsDouble(), 1.0);
  EXPECT_EQ(decode(wire::Str("connect")).AsText(), "connect");
  const Variant obj = decode(Hex("03 00 03") + wire::Raw("app") + wire::Str("live") + Hex("00 00 09"));
  ASSERT_EQ(obj.type(), Variant::kObject);
  EXPECT_EQ(obj.FindMember("app")->AsText(), "live");
  const Variant typed = decode(Hex("10 00 03") + wire::Raw("Abc") + Hex("00 00 09"));
  EXPECT_EQ(typed.type(), Variant::kNamedObject);
  EXPECT_EQ(typed.ClassName(), "Abc");
  EXPECT_TRUE(typed.MembersOrNull()->empty());
  const Variant ecma = decode(Hex("08 00 00 00 01 00 01 61 00 3F F0 00 00 00 00 00 00 00 00 09"));
  EXPECT_EQ(ecma.type(), Variant::kObject);
  EXPECT_EQ(ecma.FindMember("a")->AsDouble(), 1.0);
  const Variant strict = decode(Hex("0A 00 00 00 02") + wire::Num(1) + wire::Num(2));
  EXPECT_EQ(strict.FindMember("_index_val0")->AsDouble(), 1.0);
  EXPECT_EQ(strict.FindMember("_index_val1")->AsDouble(), 2.0);
  const Variant date = decode(Hex("0B 40 00 00 00 00 00 00 00 00 00"));
  EXPECT_EQ(date.type(), Variant::kDouble);
  EXPECT_EQ(date.AsDouble(), 2.0);
  const Variant ref = decode(Hex("07 00 05"));
  EXPECT_EQ(ref.type(), Variant::kReference);
  EXPECT_EQ(ref.AsUInt16(), 5);
  // A repeated key replaces the earlier value.
  const Variant rep = decode(wire::Obj({{"k", wire::Num(1)}, {"k", wire::Num(2)}}));
  EXPECT_EQ(rep.FindMember("k")->AsDouble(), 2.0);
}

TEST(Amf0Decode, EveryProperPrefixIsRefused) {
  const Bytes valid[] = {
      wire::Num(3.5),
      wire::Str("connect"),
      wire::Obj({{"app", wire::Str("live")}, {"n", wire::Num(1)}}),
      Hex("10 00 03") + wire::Raw("Abc") + Hex("00 00 09"),
      Hex("0A 00 00 00 02") + wire::Num(1) + wire::Num(2),
      Hex("0B 40 00 00 00 00 00 00 00 00 00"),
      Hex("07 00 05"),
      Hex("0C 00 00 00 02 41 42"),
      wire::Bool(true),
  };
  for (const Bytes& b : valid) {
    for (std::size_t n = 0; n < b.size(); ++n) {
      // A copy of exactly n bytes, so that a read past it would be caught by the sanitizers.
      std::unique_ptr<std::uint8_t[]> prefix(new std::uint8_t[n ? n : 1]);
      std::memcpy(prefix.get(), b.data(), n);
      Amf0Reader r(prefix.get(), n);
      Variant v;
      EXPECT_FALSE(r.Decode(v)) << "prefix " << n << " of " << b.size();
      EXPECT_LE(r.Position(), n);
    }
  }
  // An ECMA array with a count may end without its end marker.
  const Bytes ecma = wire::Ecma({{"duration", wire::Num(10)}});
  for (std::size_t n = 0; n < ecma.size(); ++n) {
    Amf0Reader r(ecma.data(), n);
    Variant v;
    EXPECT_EQ(r.Decode(v), n >= ecma.size() - 3) << n;
  }
}

TEST(Amf0Decode, NestingDepthIsCapped) {
  // n objects under key "k", the innermost holding an empty object: n + 1 levels.
  auto nested = [](int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b = b + Hex("03 00 01 6B");
    b = b + Hex("03 00 00 09");
    for (int i = 0; i < n; ++i) b = b + Hex("00 00 09");
    return b;
  };
  for (const auto& [n, ok] : {std::pair{63, true}, std::pair{64, false}}) {
    const Bytes b = nested(n);
    Amf0Reader r(b.data(), b.size());
    Variant v;
    EXPECT_EQ(r.Decode(v), ok) << n + 1 << " levels";
  }
  // A million nested strict arrays do not overflow the stack.
  Bytes arr;
  for (int i = 0; i < 1'000'000; ++i) arr.insert(arr.end(), {0x0A, 0, 0, 0, 1});
  Amf0Reader r(arr.data(), arr.size());
  Variant v;
  EXPECT_FALSE(r.Decode(v));
}

TEST(Amf0Encode, KeyOrderNumbersAndRoundTrip) {
  Variant obj;
  obj.Member("tcUrl").SetString("rtmp://h/app");
  obj.Member("app").SetString("app");
  obj.Member("__useragent").SetString("x");
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(Amf0Encode(out, obj));
  const Bytes expected =
      wire::Obj({{"__useragent", wire::Str("x")}, {"app", wire::Str("app")}, {"tcUrl", wire::Str("rtmp://h/app")}});
  EXPECT_EQ(out, expected);

  out.clear();
  Amf0Encode(out, Variant::FromInt32(3));
  EXPECT_EQ(out, Hex("00 40 08 00 00 00 00 00 00"));

  Variant named;
  named.SetClassName("Cls");
  named.Member("b") = Variant::FromBool(true);
  named.Member("n") = Variant();
  named.Member("u") = Variant::Undefined();
  named.Member("r") = Variant::Reference(7);
  out.clear();
  ASSERT_TRUE(Amf0Encode(out, named));
  Amf0Reader r(out.data(), out.size());
  Variant back;
  ASSERT_TRUE(r.Decode(back));
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_TRUE(back == named);

  Variant tooLong = Variant::FromString(std::string(70000, 'a'));
  out.clear();
  EXPECT_FALSE(Amf0Encode(out, tooLong));
}

TEST(Amf0Variant, Equality) {
  struct Case {
    Variant a, b;
    bool equal;
  };
  const Case cases[] = {
      {Variant::FromInt32(5), Variant::FromDouble(5), false},
      {Variant::FromString("onStatus"), Variant::FromString("onStatus"), true},
      {Variant::FromDouble(1.0000001), Variant::FromDouble(1.0000002), true},
      {Variant::FromDouble(1.5), Variant::FromDouble(1.25), false},
      {Variant(), Variant(), true},
      {Variant::FromBool(true), Variant::FromBool(false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a == c.b, c.equal) << c.a.Dump("", 0) << " vs " << c.b.Dump("", 0);
  Variant o1, o2;
  o1.Member("a") = Variant::FromDouble(1);
  o2.Member("a") = Variant::FromDouble(1);
  EXPECT_TRUE(o1 == o2);
  o2.Member("b") = Variant();
  EXPECT_FALSE(o1 == o2);
  EXPECT_EQ(Variant::Reference(3).Dump("x", 0), "");
}

TEST(Amf0Variant, ConversionsAreDefinedForEveryDouble) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double d;
    std::int32_t asInt;
    std::uint16_t asU16;
    std::uint8_t asByte;
  };
  const Case cases[] = {
      {3.9, 3, 3, 3},           {-3.9, -3, 0xFFFD, 0xFD},
      {nan, 0, 0, 0},           {inf, INT32_MAX, 0xFFFF, 0xFF},
      {-inf, INT32_MIN, 0, 0},  {1e20, INT32_MAX, 0xFFFF, 0xFF},
      {-1e20, INT32_MIN, 0, 0}, {70000.0, 70000, 4464, 0x70},
      {300.0, 300, 300, 44},
  };
  for (const auto& c : cases) {
    const Variant v = Variant::FromDouble(c.d);
    EXPECT_EQ(v.AsInt(), c.asInt) << c.d;
    EXPECT_EQ(v.AsUInt16(), c.asU16) << c.d;
    EXPECT_EQ(v.AsByte(), c.asByte) << c.d;
  }
  EXPECT_TRUE(Variant::FromDouble(-0.0).AsBool());
  EXPECT_FALSE(Variant::FromDouble(0.0).AsBool());
  EXPECT_EQ(Variant::FromDouble(1.5).AsText(), "1.5");
  EXPECT_EQ(Variant::FromDouble(1234567).AsText(), "1.23457e+06");
  EXPECT_EQ(Variant::FromBool(true).AsText(), "true");
  EXPECT_EQ(Variant::FromInt8(-1).AsUInt16(), 0xFFFF);
  EXPECT_EQ(Variant::FromInt16(-2).AsInt(), -2);
  EXPECT_EQ(Variant::FromUInt16(0xFFFF).AsInt(), 0xFFFF);
  EXPECT_EQ(Variant::FromUInt32(0xFFFFFFFFu).AsDouble(), 4294967295.0);
  EXPECT_EQ(Variant::FromInt64(-5).AsInt(), -5);
  EXPECT_EQ(Variant::FromString("x").AsInt(), 0);
}

TEST(Amf0Extras, AboveTheLimitOnlyWholeValuesAreKept) {
  Bytes extra;
  while (extra.size() < 2000) extra = extra + wire::Str(std::string(97, 'x'));  // 100-byte values
  EXPECT_EQ(KeptExtraBytes(extra.data(), extra.size()), 1000u);
  const Bytes small = wire::Str("token123") + wire::Num(7);
  EXPECT_EQ(KeptExtraBytes(small.data(), small.size()), small.size());
  // Garbage within the limit is kept as the caller gave it.
  const Bytes junk = Hex("FF FF FF");
  EXPECT_EQ(KeptExtraBytes(junk.data(), junk.size()), 3u);
  // One value larger than the limit: nothing is kept.
  const Bytes big = wire::Str(std::string(1500, 'y'));
  EXPECT_EQ(KeptExtraBytes(big.data(), big.size()), 0u);
}

}  // namespace

namespace {

// Counts a server declares cost nothing beyond the bytes it sent.
TEST(Amf0Bounds, CountsAndValuesAreBounded) {
  const Bytes liar = Hex("0A FF FF FF FF 05 05 05");  // 4 billion values in 3 bytes
  Variant v;
  Amf0Reader r(liar.data(), liar.size());
  EXPECT_FALSE(r.Decode(v));
  EXPECT_LE(r.ValuesDecoded(), 1u);

  Bytes many = Hex("0A") + wire::Be(kAmf0MaxValues + 10, 4);
  many.resize(many.size() + kAmf0MaxValues + 10, 0x05);
  Amf0Reader r2(many.data(), many.size());
  EXPECT_FALSE(r2.Decode(v));
  EXPECT_EQ(r2.ValuesDecoded(), kAmf0MaxValues);

  Bytes fits = Hex("0A") + wire::Be(1000, 4);
  fits.resize(fits.size() + 1000, 0x05);
  Amf0Reader r3(fits.data(), fits.size());
  ASSERT_TRUE(r3.Decode(v));
  EXPECT_TRUE(v.HasMember("_index_val999"));
}

TEST(Amf0Bounds, DecodingStopsAtTheStopSignal) {
  Bytes many = Hex("0A") + wire::Be(50000, 4);
  many.resize(many.size() + 50000, 0x05);
  StopSignal stop;
  stop.Signal();
  Variant v;
  Amf0Reader r(many.data(), many.size(), &stop);
  EXPECT_FALSE(r.Decode(v));
  EXPECT_LE(r.ValuesDecoded(), 1024u);
}

}  // namespace
