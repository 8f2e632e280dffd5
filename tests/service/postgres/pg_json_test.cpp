/*
 * Tests the exact JSON path that a result cell takes: unmarshalJSONExact parses the text,
 * floatsWhereExact rewrites numbers in place, and marshalJSONExact prints the canonical text. The
 * three calls must run in that order, and the canonical helper chains them so that each case is
 * one string in and one string out. The tables pin down number spelling, key order and duplicate
 * keys, string escaping, replacement of invalid UTF-8, error wording for malformed input, and very
 * deep nesting. The helpers jsonFloatText, exactDecimalEqual and IsValidUTF8 are also checked on
 * their own.
 */
#include "backend/service/postgres/pg_json.h"

#include <gtest/gtest.h>

#include <string>

namespace vex {
namespace {

// The canonical text of a JSON input, through the same steps as a result cell.
std::string canonical(std::string_view in) {
  // A parse failure comes back as text starting with "error: ", so one EXPECT_EQ can compare
  // successes and failures against a single expected string.
  Result<PgJson> v = unmarshalJSONExact(in);
  if (!v.ok()) {
    return "error: " + v.error().message();
  }
  // Runs between parsing and printing, as it does for a result cell. The cases below show its
  // effect: "1.0" prints as 1, while 123456789012345678 keeps every digit instead of the double's
  // nearest value.
  floatsWhereExact(*v);
  return marshalJSONExact(*v);
}

// Numbers keep their exact value but not their spelling. "1E2" becomes 100 and "0.10" becomes 0.1.
// Values outside the double range, such as 1e400, are written back as given rather than as
// infinity. Plain notation holds from 0.000001 up to 100000000000000000000, and outside that range
// exponent form appears: 0.0000001 becomes 1e-7 and 1e21 becomes 1e+21.
TEST(PgJson, NumbersStayExact) {
  struct C {
    const char *in;
    const char *want;
  };
  const C cases[] = {
      {"1.0", "1"},
      {"-0", "-0"},
      {"0.0", "0"},
      {"1E2", "100"},
      {"0.10", "0.1"},
      {"2.5e-3", "0.0025"},
      {"123456789012345678", "123456789012345678"}, // the double would end in ...680
      {"12345678901234567890", "12345678901234567890"},
      {"9007199254740993", "9007199254740993"}, // 2^53 + 1
      {"9007199254740992", "9007199254740992"},
      {"0.1000000000000000055511151231257827", "0.1000000000000000055511151231257827"},
      {"1e400", "1e400"},
      {"1e-400", "1e-400"},
      {"5e-324", "5e-324"},
      {"1e21", "1e+21"},
      {"100000000000000000000", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1.5e-10", "1.5e-10"},
      {"[1.0,{\"a\":0.50}]", "[1,{\"a\":0.5}]"},
  };
  for (const C &c : cases) {
    // Names the failing input in the gtest output, since one loop carries every case.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonical(c.in), c.want);
  }
}

TEST(PgJson, StringsAndStructure) {
  struct C {
    const char *name;
    std::string in;
    std::string want;
  };
  const C cases[] = {
      {"sorted by bytes", R"({"b":1,"B":2,"a":{"d":[],"c":{}}})",
       R"({"B":2,"a":{"c":{},"d":[]},"b":1})"},
      {"non-ASCII keys after ASCII", "{\"\xc3\xa9\":1,\"z\":2}", "{\"z\":2,\"\xc3\xa9\":1}"},
      {"duplicate keys keep the last", R"({"a":1,"b":0,"a":3})", R"({"a":3,"b":0})"},
      {"white space dropped", " [ 1 , true , null , \"x\" ] ", R"([1,true,null,"x"])"},
      {"html characters", R"("<a href='x'>&</a>")",
       R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"short escapes", R"("\b\f\n\r\t\"\\\/")", R"("\b\f\n\r\t\"\\/")"},
      {"other controls", R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"line separators", "\"\xe2\x80\xa8\xe2\x80\xa9\"", R"("\u2028\u2029")"},
      {"DEL and non-ASCII raw", "\"\x7f\xc3\xa9\"", "\"\x7f\xc3\xa9\""},
      {"escaped non-ASCII decoded", R"("\u00e9")", "\"\xc3\xa9\""},
      {"invalid UTF-8 replaced",
       "\"a\xff"
       "b\"",
       "\"a\xef\xbf\xbd"
       "b\""},
      {"high surrogate before a non-surrogate escape", R"("\ud800\u0041")",
       "\"\xef\xbf\xbd"
       "A\""},
      {"lone low surrogate", R"("\udc00")", "\"\xef\xbf\xbd\""},
      {"only the first value is read", "1 2", "1"},
  };
  for (const C &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical(c.in), c.want);
  }
}

// The expected messages must match word for word; a truncated value of any kind reports
// "unexpected end of JSON input" rather than the character it stopped at.
TEST(PgJson, MalformedInputFails) {
  struct C {
    const char *in;
    const char *want;
  };
  const C cases[] = {
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\":}", "invalid character '}' looking for beginning of value"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal (expecting 'l')"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"a\nb\"", "invalid character '\\x0a' in string literal"},
  };
  for (const C &c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(canonical(c.in), std::string("error: ") + c.want);
  }
}

// With 200000 levels, a reader or writer that used one native call frame per level would risk
// exhausting the thread stack, so this case only passes when both walk the nesting without
// recursion.
TEST(PgJson, DeepNestingNeedsNoStack) {
  // Deeper than the server's own parser goes, arrays and objects mixed.
  constexpr int kDepth = 200000;
  std::string deep;
  for (int i = 0; i < kDepth; ++i) {
    // An even i opens an array and an odd i opens an object with key "k", so the text begins
    // [{"k":[{"k": and the two kinds alternate all the way down.
    deep += i % 2 == 0 ? "[" : "{\"k\":";
  }
  deep += "1.0";
  // Counts down so that each closer matches the opener written for the same i, keeping the
  // brackets balanced.
  for (int i = kDepth - 1; i >= 0; --i) {
    deep += i % 2 == 0 ? "]" : "}";
  }
  Result<PgJson> v = unmarshalJSONExact(deep);
  ASSERT_TRUE(v.ok()) << v.error().message();
  floatsWhereExact(*v);
  std::string out = marshalJSONExact(*v);
  // The input has no white space and its only number is 1.0, so the one change canonical output
  // can make is 1.0 becoming 1, which removes exactly two characters.
  EXPECT_EQ(out.size(), deep.size() - 2); // 1.0 became 1
  EXPECT_EQ(out.substr(0, 12), "[{\"k\":[{\"k\":");
}

TEST(PgJson, WriterReplacesInvalidUtf8InValuesBuiltByHand) {
  PgJson s;
  s.kind = PgJson::Kind::String;
  s.text = "a\xc0\xaf";
  EXPECT_EQ(marshalJSONExact(s), R"("a\ufffd\ufffd")");
}

// jsonFloatText switches to exponent form at 1e21 and below 1e-6, keeps the sign of negative zero,
// and prints the shortest text that reads back as the same double, as 0.1 shows.
TEST(PgJson, FloatText) {
  EXPECT_EQ(jsonFloatText(1e21), "1e+21");
  EXPECT_EQ(jsonFloatText(1e20), "100000000000000000000");
  EXPECT_EQ(jsonFloatText(1e-6), "0.000001");
  EXPECT_EQ(jsonFloatText(1e-7), "1e-7");
  EXPECT_EQ(jsonFloatText(1.23e-98), "1.23e-98");
  EXPECT_EQ(jsonFloatText(-0.0), "-0");
  EXPECT_EQ(jsonFloatText(0.1), "0.1");
}

// Equality is by decimal value, not by spelling: leading and trailing zeros, exponent form and the
// sign of zero do not matter. Text that is not a number, including "nan", "1e" and the empty
// string, is unequal even to itself.
TEST(PgJson, ExactDecimalEqual) {
  EXPECT_TRUE(exactDecimalEqual("1.500000", "1.5"));
  EXPECT_TRUE(exactDecimalEqual("0.1", "1e-1"));
  EXPECT_TRUE(exactDecimalEqual("100", "1E+2"));
  EXPECT_TRUE(exactDecimalEqual("-0", "0.000"));
  EXPECT_TRUE(exactDecimalEqual("0012.3400", "12.34"));
  EXPECT_FALSE(exactDecimalEqual("1", "1.0000000001"));
  EXPECT_FALSE(exactDecimalEqual("-1", "1"));
  // These two differ only in their last four digits, a gap smaller than the spacing of doubles at
  // this size, so only a digit-by-digit comparison tells them apart.
  EXPECT_FALSE(exactDecimalEqual("12345678901234567168", "12345678901234567890"));
  EXPECT_FALSE(exactDecimalEqual("nan", "nan"));
  EXPECT_FALSE(exactDecimalEqual("1e", "1"));
  EXPECT_FALSE(exactDecimalEqual("", ""));
}

// The empty string is valid. The rejected cases are an overlong form, an encoded surrogate, a code
// point above U+10FFFF, a sequence cut short, and a lone continuation byte.
TEST(PgJson, Utf8Validation) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8("abc\xc3\xa9\xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));         // overlong
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));     // surrogate
  EXPECT_FALSE(IsValidUTF8("\xf4\x90\x80\x80")); // above U+10FFFF
  EXPECT_FALSE(IsValidUTF8("\xe2\x82"));         // cut short
  EXPECT_FALSE(IsValidUTF8("\x80"));
}

} // namespace
} // namespace vex
