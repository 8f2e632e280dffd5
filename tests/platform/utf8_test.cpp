/*
 * Tests UTF-8 checking and repair. IsValidUTF8 is run on a named table of well-formed and
 * ill-formed byte strings. ToValidUTF8 is run on a few inputs to show that ill-formed bytes are
 * replaced and well-formed text is left as it is.
 */
#include "backend/platform/utf8.h"

#include <gtest/gtest.h>

namespace vex {
namespace {

TEST(IsValidUTF8, RejectsWhatIsNotWellFormed) {
  struct Case {
    const char *name;
    std::string bytes;
    bool want;
  };
  // The cases with long ASCII runs put an invalid byte after, inside or across those runs, and a
  // valid multi-byte sequence across one, so the check must hold at any offset and not only on
  // short inputs.
  const Case cases[] = {
      {"ascii", "abc", true},
      {"two bytes", "\xc3\xa9", true},
      {"three bytes", "\xe2\x82\xac", true},
      {"four bytes", "\xf0\x9f\x98\x80", true},
      {"max code point", "\xf4\x8f\xbf\xbf", true},
      {"nul", std::string("\x00", 1), true},
      {"lone continuation", "\x80", false},
      {"overlong two", "\xc0\xaf", false},
      {"overlong three", "\xe0\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above max", "\xf4\x90\x80\x80", false},
      {"truncated", "\xe2\x82", false},
      {"bad continuation", "\xe2\x28\xa1", false},
      {"ff", "\xff", false},
      {"long ascii", "abcdefghijklmnopq", true},
      {"long with two bytes", "abcdefgh\xc3\xa9ijklmnop", true},
      {"bad after an ascii word", "abcdefghij\xff", false},
      {"bad inside a word", "abc\xff" "defghijk", false},
      {"sequence across a word", "abcdefg\xe2\x82\xac", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUTF8(c.bytes), c.want);
  }
}

TEST(ToValidUTF8, ReplacesOnlyIllFormedBytes) {
  EXPECT_EQ(ToValidUTF8("ok \xc3\xa9"), "ok \xc3\xa9");
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  // The two bytes of a truncated sequence each become one replacement sequence, the same one that
  // stands in for the single bad byte above, rather than one for the whole fragment.
  EXPECT_EQ(ToValidUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
}

} // namespace
} // namespace vex
