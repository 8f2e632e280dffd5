#include "backend/platform/text.h"

#include <gtest/gtest.h>

namespace vex {
namespace {

TEST(Text, QuotedTextEscapesLikePercentQ) {
  const struct {
    std::string in;
    const char *want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},           // a sequence cut short
      {"\xc2\x85", R"("\u0085")"},             // C1 control
      {"\xc2\xa0", R"("\u00a0")"},             // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},         // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},         // byte-order mark
      {"\xef\xbf\xbe", R"("\ufffe")"},         // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"}, // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuotedText(c.in), c.want);
  }
}

} // namespace
} // namespace vex
