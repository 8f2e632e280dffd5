/*
 * Checks the number text helpers: FloatText writes the shortest text that reads back to the same
 * value in printf %g style. ParseFloatText and ParseIntText read text into a value of a given bit
 * width and tell syntax errors apart from range errors. Each table pairs an input with the exact
 * output or error expected.
 */
#include "backend/platform/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vex {
namespace {

TEST(NumberText, FloatTextIsShortestInTheGStyle) {
  // The cases pin where exponent form begins: 123456 stays plain while 1000000 becomes 1e+06, and
  // 0.0001 stays plain while 0.00001 becomes 1e-05. NaN and the infinities are written as words.
  const struct {
    double v;
    const char *want;
  } doubles[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {123456, "123456"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000015, "1.5e-05"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto &c : doubles) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FloatText(c.v), c.want);
  }
  // A float is written at its own precision.
  EXPECT_EQ(FloatText(0.1f), "0.1");
  // A float argument is shortest at float precision, so 0.1f prints 0.1 rather than the longer
  // text of its double value, and float-sized values keep exactly the digits a float needs.
  EXPECT_EQ(FloatText(16777216.0f), "1.6777216e+07");
  EXPECT_EQ(FloatText(3.4028235e38f), "3.4028235e+38");
}

TEST(NumberText, ParseFloatText) {
  // The accepted spellings are wider than JSON: a leading plus, a dot with no digits on one side,
  // upper-case E, hex mantissas with a required p exponent (0x1 alone is a syntax error) and
  // infinity words in any case. Overflow past the chosen width is a Range error, while underflow
  // gives zero with no error. With 32 bits the result is rounded to float, so 0.1 returns
  // 0.10000000149011612.
  const struct {
    const char *text;
    int bits;
    double want;
    NumberParseError error;
  } cases[] = {
      {"1.5", 64, 1.5, NumberParseError::None},
      {"+1.5", 64, 1.5, NumberParseError::None},
      {"-.5e1", 64, -5, NumberParseError::None},
      {"5.", 64, 5, NumberParseError::None},
      {"1E3", 64, 1000, NumberParseError::None},
      {"0x1p-2", 64, 0.25, NumberParseError::None},
      {"-0X1.8P+1", 64, -3, NumberParseError::None},
      {"0x.8p1", 64, 1, NumberParseError::None},
      {"1e39", 64, 1e39, NumberParseError::None},
      {"1e39", 32, 0, NumberParseError::Range},
      {"-1e309", 64, 0, NumberParseError::Range},
      {"0x1p1024", 64, 0, NumberParseError::Range},
      {"3.4028235e38", 32, 3.4028234663852886e38, NumberParseError::None},
      {"1e-400", 64, 0, NumberParseError::None},
      {"1e-46", 32, 0, NumberParseError::None},
      {"0x1p-2000", 64, 0, NumberParseError::None},
      {"4e-320", 64, 4e-320, NumberParseError::None},
      {"0.1", 32, 0.10000000149011612, NumberParseError::None},
      {"1e99999999999", 64, 0, NumberParseError::Range},
      {"Infinity", 64, std::numeric_limits<double>::infinity(), NumberParseError::None},
      {"-inf", 32, -std::numeric_limits<double>::infinity(), NumberParseError::None},
      {"+INF", 64, std::numeric_limits<double>::infinity(), NumberParseError::None},
      {"infin", 64, 0, NumberParseError::Syntax},
      {"+NaN", 64, 0, NumberParseError::Syntax},
      {"0x1", 64, 0, NumberParseError::Syntax},
      {"0x", 64, 0, NumberParseError::Syntax},
      {"1_000", 64, 0, NumberParseError::Syntax},
      {" 1", 64, 0, NumberParseError::Syntax},
      {"1e", 64, 0, NumberParseError::Syntax},
      {"1e+", 64, 0, NumberParseError::Syntax},
      {".", 64, 0, NumberParseError::Syntax},
      {"1.2.3", 64, 0, NumberParseError::Syntax},
      {"+-1", 64, 0, NumberParseError::Syntax},
      {"", 64, 0, NumberParseError::Syntax},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.bits));
    const ParsedFloat f = ParseFloatText(c.text, c.bits);
    EXPECT_EQ(f.error, c.error);
    if (c.error == NumberParseError::None) {
      // The value is compared only when no error is expected.
      EXPECT_EQ(f.value, c.want);
    }
  }
  // NaN is accepted in any case when unsigned, whereas +NaN is refused above; an underflow to zero
  // keeps its minus sign.
  EXPECT_TRUE(std::isnan(ParseFloatText("nAn", 32).value));
  EXPECT_TRUE(std::signbit(ParseFloatText("-1e-400", 64).value));
}

TEST(NumberText, ParseIntText) {
  // The second argument is the bit width of the signed target, so 8 bits allows -128 to 127.
  // Leading zeros are accepted at any length. A lone sign, separators, spaces, hex and fractions
  // are refused, and an over-long digit string fails instead of wrapping.
  EXPECT_EQ(ParseIntText("+42", 64), 42);
  EXPECT_EQ(ParseIntText("-0", 8), 0);
  EXPECT_EQ(ParseIntText("-128", 8), -128);
  EXPECT_EQ(ParseIntText("127", 8), 127);
  EXPECT_EQ(ParseIntText("-9223372036854775808", 64), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(ParseIntText("000000000000000000000000001", 64), 1);
  for (const char *bad :
       {"128", "-129", "", "+", "-", "1_0", " 1", "0x1", "1.0", "++1", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseIntText(bad, 8));
  }
  // One past the int64 maximum fails at 64 bits.
  EXPECT_FALSE(ParseIntText("9223372036854775808", 64));
}

} // namespace
} // namespace vex
