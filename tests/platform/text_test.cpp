#include "backend/platform/text.h"

#include <gtest/gtest.h>

namespace vex {
namespace {

TEST(QuotedText, EscapesWhatIsNotVisible) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"\xc2\xa0|\xe2\x80\x8b|\xef\xbb\xbf", "\"\\u00a0|\\u200b|\\ufeff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xef\xbf\xbe|\xef\xb7\x90", "\"\\ufffe|\\ufdd0\""},
      {"\xd8\x80|\xf3\xa0\x80\x81", "\"\\u0600|\\U000e0001\""},
  };
  for (const Case &c : cases) {
    // Labels a failure with its input, since the loop gives no row index.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuotedText(c.in), c.want);
  }
}

} // namespace
} // namespace vex
