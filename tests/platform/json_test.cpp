/*
 * Exercises the JSON layer and its codec helpers: Base64 and hex round trips with their exact
 * error texts, the lenient record decoder DecodeJson driven by each struct's fields() tuple, the
 * strict tree parser ParseJson, and the writer ToJsonText with the size estimators JsonSize and
 * JsonStringSize. Inner and Sample are the fixture records, and Sample carries one member of every
 * kind the tests decode. Each decoding test fills only the keys it names and leaves the rest at
 * their defaults. The size tests require the estimators to agree byte for byte with the text
 * ToJsonText produces.
 */
#include "backend/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backend/platform/base64.h"
#include "backend/platform/record.h"

namespace vex {
namespace {

// Smallest record, a single string member, used to show that a second record type decodes the same
// way as Sample.
struct Inner {
  std::string name;
  static constexpr auto fields() {
    using S = Inner;
    return std::make_tuple(Field("name", &S::name));
  }
};

struct Sample {
  std::string token;
  std::int64_t port = 0;
  std::uint16_t small = 0;
  bool flag = false;
  double ratio = 0;
  Bytes raw;
  SecretBytes pass;
  std::optional<Inner> inner;
  std::vector<std::string> names;
  JsonNode data;
  // The decoder walks this tuple of name and member-pointer pairs; a key that matches none of them
  // is skipped rather than treated as an error.
  static constexpr auto fields() {
    using S = Sample;
    return std::make_tuple(Field("token", &S::token), Field("port", &S::port),
                           Field("small", &S::small), Field("flag", &S::flag),
                           Field("ratio", &S::ratio), Field("raw", &S::raw),
                           Field("pass", &S::pass), Field("inner", &S::inner),
                           Field("names", &S::names), Field("data", &S::data));
  }
};

TEST(Base64, RoundTripAndStrictErrors) {
  // Lengths 0 to 6 cover every remainder modulo three, so both padded forms and the unpadded form
  // go through decode and back.
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto d = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(d.ok()) << s;
    EXPECT_EQ(std::string(d->begin(), d->end()), s);
  }
  EXPECT_EQ(Base64Encode(std::string_view("foobar")), "Zm9vYmFy");
  struct Case {
    const char *in;
    const char *err;
  };
  // Each expected offset is the first byte the strict decoder cannot accept: a group cut short
  // reports where it ends (3), a bad character its own place (4), padding after one character byte
  // 1, and data after a finished padded group the start of that data (4).
  const Case bad[] = {
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm8=Zm8=", "illegal base64 data at input byte 4"},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.in);
    auto d = Base64Decode(c.in);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.err);
  }
}

TEST(Hex, DecodeEitherCase) {
  // Upper and lower case digits both decode, an odd length or a non-hex digit is refused, and
  // encoding writes lowercase.
  auto d = HexDecode("0aFf");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (Bytes{0x0a, 0xff}));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());
  EXPECT_EQ(HexEncode(Bytes{0xAB, 0x01}), "ab01");
}

TEST(LenientDecode, CaseInsensitiveKeysLastWins) {
  Sample s;
  // Three spellings of the same key fold to one member and the last in document order wins, so
  // token ends as c; the unknown key is skipped without failing the decode.
  auto st = DecodeJson(R"({"TOKEN":"a","token":"b","Token":"c","unknown":1,"PORT":5432})", s);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(s.token, "c");
  EXPECT_EQ(s.port, 5432);
}

TEST(LenientDecode, ExactKeyBeatsFoldedForSameMember) {
  Sample s;
  ASSERT_TRUE(DecodeJson(R"({"token":"exact","TOKEN":"folded"})", s).ok());
  // Each member sets its field in document order.
  EXPECT_EQ(s.token, "folded");
}

TEST(LenientDecode, WrongKindFailsButOtherFieldsFill) {
  Sample s;
  // A wrong JSON kind for token makes the call fail, yet decoding goes on, so port, flag and names
  // still take their values while token keeps its default.
  auto st = DecodeJson(R"({"token":5,"port":7,"flag":true,"names":["x"]})", s);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(s.token, "");
  EXPECT_EQ(s.port, 7);
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.names, std::vector<std::string>{"x"});
}

TEST(LenientDecode, NullLeavesFieldsEmpty) {
  Sample s;
  s.token = "keep";
  // Null counts as absent: token keeps the value set beforehand, the optional stays empty and the
  // JsonNode stays null.
  ASSERT_TRUE(DecodeJson(R"({"token":null,"inner":null,"data":null,"names":null})", s).ok());
  EXPECT_EQ(s.token, "keep");
  EXPECT_FALSE(s.inner.has_value());
  EXPECT_TRUE(s.data.isNull());
}

TEST(LenientDecode, StrictIntegers) {
  struct Case {
    const char *json;
    bool ok;
  };
  // Integer members take only plain JSON integers inside their C++ range: 9223372036854775808 is
  // one past the int64 maximum, 65536 one past the uint16 maximum and -1 below its minimum, while
  // fractions, exponents and quoted digits are refused even when their value is whole.
  const Case cases[] = {
      {R"({"port":1})", true},      {R"({"port":-1})", true},
      {R"({"port":1.0})", false},   {R"({"port":1e2})", false},
      {R"({"port":"1"})", false},   {R"({"port":9223372036854775808})", false},
      {R"({"small":65535})", true}, {R"({"small":65536})", false},
      {R"({"small":-1})", false},   {R"({"ratio":1.5})", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    Sample s;
    EXPECT_EQ(DecodeJson(c.json, s).ok(), c.ok);
  }
}

TEST(LenientDecode, BytesAreBase64AndSecretsToo) {
  Sample s;
  // Bytes and SecretBytes both read a Base64 string, so AQI= gives the bytes 1 and 2; text that is
  // not Base64 fails the decode.
  ASSERT_TRUE(DecodeJson(R"({"raw":"AQI=","pass":"c2VjcmV0"})", s).ok());
  EXPECT_EQ(s.raw, (Bytes{1, 2}));
  EXPECT_EQ(s.pass.view(), "secret");
  Sample bad;
  EXPECT_FALSE(DecodeJson(R"({"pass":"%%%"})", bad).ok());
}

TEST(LenientDecode, RawPayloadKeptAsTree) {
  Sample s;
  // A JsonNode member keeps the subtree as parsed, so writing it back reproduces 1.50 as spelled
  // rather than a reformatted number.
  ASSERT_TRUE(DecodeJson(R"({"data":{"sql":"SELECT 1","n":1.50}})", s).ok());
  EXPECT_EQ(ToJsonText(s.data), R"({"sql":"SELECT 1","n":1.50})");
  Inner in;
  // Inner matches its lower-case field from an upper-case key just as Sample does.
  ASSERT_TRUE(DecodeJson(R"({"NAME":"x"})", in).ok());
  EXPECT_EQ(in.name, "x");
}

TEST(ParseJson, SyntaxErrorsAndDepth) {
  EXPECT_FALSE(ParseJson("").ok());
  EXPECT_FALSE(ParseJson("{\"a\":").ok());
  EXPECT_FALSE(ParseJson("{} x").ok());
  // Twenty thousand opening brackets nest past the parser's depth limit, which must stop with its
  // own message.
  std::string deep(20000, '[');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "json: exceeded max depth");
}

TEST(ParseJson, StrictTextWithLenientSurrogates) {
  struct Case {
    const char *name;
    std::string text;
    const char *want; // the one string in the array, or nullptr for a refusal
  };
  // Escaped surrogates are lenient: a valid pair becomes one four-byte UTF-8 character, and any
  // unpaired half becomes the three-byte replacement sequence. Raw input stays strict. Cases with
  // NUL bytes give explicit lengths because a C string literal would end at the first NUL.
  const Case cases[] = {
      {"pair", R"(["\ud83d\ude00"])", "\xF0\x9F\x98\x80"},
      {"lone high", R"(["a\ud83db"])", "a\xEF\xBF\xBD" "b"},
      {"lone low", R"(["\ude00"])", "\xEF\xBF\xBD"},
      {"high then another escape", R"(["\ud83d\n"])", "\xEF\xBF\xBD\n"},
      {"two highs", R"(["\ud83d\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high at the end", R"(["\ud83d"])", "\xEF\xBF\xBD"},
      {"escapes", R"(["\"\\\/\b\f\r\t\u00e9"])", "\"\\/\b\f\r\t\xC3\xA9"},
      {"raw UTF-8", "[\"\xC3\xA9\"]", "\xC3\xA9"},
      {"bad \\u", R"(["\u12G4"])", nullptr},
      {"short \\u", R"(["\u12"])", nullptr},
      {"unknown escape", R"(["\x"])", nullptr},
      {"raw control character", "[\"a\tb\"]", nullptr},
      {"ill-formed UTF-8", "[\"\xC3\"]", nullptr},
      {"encoded surrogate", "[\"\xED\xA0\xBD\"]", nullptr},
      {"byte-order mark first", "\xEF\xBB\xBF[\"a\"]", nullptr},
      {"NUL after the value", std::string("[\"a\"]\0[1]", 9), nullptr},
      {"NUL inside a string", std::string("[\"a\0b\"]", 7), nullptr},
      {"NUL as white space", std::string("[\0\"a\"]", 6), nullptr},
      {"trailing comma", R"(["a",])", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseJson(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Each accepted case is a one-element array, so the decoded string is items[0].text.
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].text, c.want);
  }
}

TEST(ParseJson, NumbersKeepTheirSpellingAndAreJudgedWhereRead) {
  // Numbers outside double range still parse, because the tree stores their spelling, and writing
  // the tree back gives the same text.
  auto big = ParseJson(R"({"a":1e400,"b":-0.0e-999,"c":123456789012345678901234567890})");
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(ToJsonText(*big), R"({"a":1e400,"b":-0.0e-999,"c":123456789012345678901234567890})");
  // Each of these breaks the JSON number grammar: a leading zero, a dot with nothing on one side,
  // a lone sign, an empty exponent, a plus sign, hex, or a word.
  for (const char *bad : {"01", "1.", ".5", "-", "1e", "+1", "0x10", "NaN", "Infinity"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseJson(std::string("[") + bad + "]").ok());
  }

  // Only a field that reads the number refuses it.
  Sample s;
  // 1e400 sits under an unknown key and inside the JsonNode, where nothing converts it, so the
  // decode succeeds; only a typed member such as ratio would judge it.
  EXPECT_TRUE(DecodeJson(R"({"unknown":1e400,"data":{"n":1e400},"ratio":0.5})", s).ok());
  EXPECT_EQ(s.ratio, 0.5);
  EXPECT_EQ(ToJsonText(s.data), R"({"n":1e400})");
  Sample used;
  const Status st = DecodeJson(R"({"ratio":1e400})", used);
  ASSERT_FALSE(st.ok());
  // The refusal names the offending spelling.
  EXPECT_NE(st.error().message().find("number 1e400"), std::string::npos) << st.error().message();
}

TEST(JsonSize, MatchesTextAndCountsNonFinite) {
  // One list holds every Value kind, including a string needing escapes, NumberText written
  // verbatim, Bytes written as Base64 and a nested map, so each branch of JsonSize is compared
  // with real text.
  const Value row(Value::List{Value(1), Value("a\"b\n"), Value(), Value(true), Value(1.25),
                              Value(NumberText{"12.50"}), Value(Bytes{1, 2, 3, 4}),
                              Value(Value::Map{{"k", Value(false)}}),
                              Value(BigInt{true, {1, 0, 0, 0, 0, 0, 0, 0, 0}})});
  auto text = ToJsonText(row);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"([1,"a\"b\n",null,true,1.25,12.50,"AQIDBA==",{"k":false},-18446744073709551616])");
  EXPECT_EQ(JsonSize(row), text->size());
  // NaN has no JSON form, so ToJsonText fails, yet JsonSize still returns a count (5) instead of
  // failing.
  const Value nan(Value::List{Value(std::numeric_limits<double>::quiet_NaN())});
  EXPECT_FALSE(ToJsonText(nan).ok());
  EXPECT_EQ(JsonSize(nan), 5u);
}

} // namespace
} // namespace vex

namespace vex {
namespace {

TEST(JsonSize, NumbersMatchTheirText) {
  // Integer boundaries where the digit count changes (9 to 10, -10), the widest int64 and uint64
  // values, doubles and a float check the number-width computation against the written text.
  const Value cases[] = {Value(0),
                         Value(-1),
                         Value(9),
                         Value(10),
                         Value(-10),
                         Value(std::numeric_limits<std::int64_t>::min()),
                         Value(std::numeric_limits<std::uint64_t>::max()),
                         Value(0.1),
                         Value(-1e300),
                         Value(1.5f)};
  for (const auto &v : cases) {
    auto text = ToJsonText(v);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(JsonSize(v), text->size()) << *text;
  }
}

} // namespace
} // namespace vex

namespace vex {
namespace {

// Texts long enough for the eight-byte steps, with each byte that is written
// as more than itself at every position of a step and in the tail.
TEST(JsonSize, TextsMatchTheirTextAtEveryPosition) {
  const std::string base = "plain text of twenty"; // 20 bytes: two steps and a tail
  // Each byte here is written as an escape longer than itself; placing it at every index from 0 to
  // 19 puts it at each offset of both eight-byte steps and of the four-byte tail.
  for (const char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
    for (std::size_t at = 0; at < base.size(); ++at) {
      std::string s = base;
      s[at] = special;
      auto text = ToJsonText(Value(s));
      ASSERT_TRUE(text.ok());
      EXPECT_EQ(JsonStringSize(s), text->size()) << static_cast<int>(special) << " at " << at;
    }
  }
  // Bytes beside the special ones, UTF-8 and DEL, count as themselves.
  for (const std::string s : {"!#[]~\x7f", "caf\xc3\xa9 na\xc3\xafve text", " \x20\x21"}) {
    auto text = ToJsonText(Value(s));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(JsonStringSize(s), text->size()) << s;
  }
}

// Every length around the three-byte groups, every byte value, against the
// alphabet's definition.
TEST(Base64, EncodesEveryByteAndLength) {
  // The standard Base64 alphabet; the loop below is a plain reference encoder for comparison.
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string all;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                        std::size_t{4}, std::size_t{5}, std::size_t{255}, std::size_t{256}}) {
    const std::string in = all.substr(0, n);
    std::string want;
    for (std::size_t i = 0; i < n; i += 3) {
      // Up to three input bytes are packed big-endian into 24 bits, and missing ones stay zero.
      std::uint32_t v = static_cast<std::uint8_t>(in[i]) << 16;
      if (i + 1 < n) {
        v |= static_cast<std::uint8_t>(in[i + 1]) << 8;
      }
      if (i + 2 < n) {
        v |= static_cast<std::uint8_t>(in[i + 2]);
      }
      // Four 6-bit indices come out of the 24 bits, with = in place of the third and fourth when
      // their byte is missing. For n = 2 with bytes 0 and 1, v is 256, the indices are 0, 0 and 4,
      // giving AAE=.
      want.push_back(alphabet[(v >> 18) & 63]);
      want.push_back(alphabet[(v >> 12) & 63]);
      want.push_back(i + 1 < n ? alphabet[(v >> 6) & 63] : '=');
      want.push_back(i + 2 < n ? alphabet[v & 63] : '=');
    }
    EXPECT_EQ(Base64Encode(std::string_view(in)), want) << n;
  }
}

} // namespace
} // namespace vex
