/*
 * Checks how a query text is read before it is sent: header directives, the language it is
 * detected or named as, and the time range it asks for. cwlParse is driven with a fixed now and a
 * default span, and its parts cwlTimeRange, cwlInstant, cwlRelativeRange and the language helpers
 * are checked alone. Time tests run under ZoneGuard in zones whose offsets are not whole hours.
 * Instants without a zone are read as local time there, while those with Z or an offset must not
 * move.
 */
#include "backend/service/cloudwatch/cloudwatch_query.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace vex {
namespace {

using namespace std::chrono_literals;

// Runs the body's checks in a time zone with an odd offset, restoring the
// process's own zone afterwards.
class ZoneGuard {
public:
  // tzset makes mktime and the parser see the new TZ at once. The old value is kept only if one
  // was set, so the destructor can unset TZ instead of setting it empty.
  explicit ZoneGuard(const char *zone) {
    if (const char *old = std::getenv("TZ")) {
      old_ = old;
      had_ = true;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

private:
  std::string old_;
  bool had_ = false;
};

// Builds an instant from UTC calendar fields, free of the process's zone.
CwlInstant utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  using namespace std::chrono;
  return CwlInstant(sys_days(year{y} / month{m} / day{d}) + hours{hh} + minutes{mm} + seconds{ss});
}

const CwlInstant kNow = utc(2026, 2, 1, 12, 0);

TEST(CwlParse, HeaderDirectivesAndQuery) {
  struct Case {
    const char *name;
    std::string text;
    std::string query;
    std::string language;
    std::vector<std::string> groups;
    CwlSpan span; // end is now, start is now minus this
    int limit;
  };
  // Directive keys ignore case and spaces, so "Log Groups", "LOGGROUPS" and "loggroup" all name
  // the log groups. Group lists add up and drop empty pieces, while a later limit or time replaces
  // an earlier one. Trailing semicolons go, CR LF becomes LF, and a header comment that is no
  // directive stays in the query. The first code word picks the language unless a language
  // directive names one.
  const Case cases[] = {
      {"groups and a plain query",
       "# logGroups: /a, /b\nfields @message",
       "fields @message",
       "CWLI",
       {"/a", "/b"},
       1h,
       0},
      {"two-word key and an empty piece",
       "-- Log Groups : /a ,\nfields @message",
       "fields @message",
       "CWLI",
       {"/a"},
       1h,
       0},
      {"directives add up and later ones replace",
       "# loggroup: /a\n# LOGGROUPS: /b\n# limit: 5\n# limit: +7\n# time: 3 hours\nfields x",
       "fields x",
       "CWLI",
       {"/a", "/b"},
       3h,
       7},
      {"a comment keeps the header open and stays",
       "# note\n# logGroups: /a\n# time: 2h\nfields @message",
       "# note\nfields @message",
       "CWLI",
       {"/a"},
       2h,
       0},
      {"a directive after the code is kept as written",
       "# logGroups: /a\nfields @message\n# limit: 5",
       "fields @message\n# limit: 5",
       "CWLI",
       {"/a"},
       1h,
       0},
      {"SQL needs no groups", "SELECT * FROM `x`;;", "SELECT * FROM `x`", "SQL", {}, 1h, 0},
      {"select( is SQL", "select(1)", "select(1)", "SQL", {}, 1h, 0},
      {"with is SQL",
       "  with a as (select 1) select * from a",
       "with a as (select 1) select * from a",
       "SQL",
       {},
       1h,
       0},
      {"PPL source", "source = my_index | head 5", "source = my_index | head 5", "PPL", {}, 1h, 0},
      {"PPL search", "search source=x", "search source=x", "PPL", {}, 1h, 0},
      {"SOURCE command stays Insights without groups",
       "SOURCE logGroups(namePrefix: ['/a']) | fields @message",
       "SOURCE logGroups(namePrefix: ['/a']) | fields @message",
       "CWLI",
       {},
       1h,
       0},
      {"language named",
       "# language: Logs Insights\n# logGroups: /a\nselect 1",
       "select 1",
       "CWLI",
       {"/a"},
       1h,
       0},
      {"limit at the top of the range",
       "# limit: 100000\nselect 1",
       "select 1",
       "SQL",
       {},
       1h,
       100000},
      {"CR LF line ends",
       "# logGroups: /a\r\n# time: 1w\r\nfields a\r\n| limit 3",
       "fields a\n| limit 3",
       "CWLI",
       {"/a"},
       7 * 24h,
       0},
      {"span with last and upper case",
       "# time: LAST 2W\nselect 1",
       "select 1",
       "SQL",
       {},
       14 * 24h,
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The third argument is the span used when no time directive is given, here one hour.
    auto r = cwlParse(c.text, kNow, 1h);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->query, c.query);
    EXPECT_EQ(r->language, c.language);
    EXPECT_EQ(r->logGroups, c.groups);
    EXPECT_EQ(r->end, kNow);
    EXPECT_EQ(r->start, kNow - c.span);
    EXPECT_EQ(r->limit, c.limit);
  }
}

TEST(CwlParse, Refusals) {
  // The trailing comma leaves an empty last piece, which is dropped, so this names fifty groups.
  // Adding "/last" makes 51.
  std::string fifty = "# logGroups: ";
  for (int i = 0; i < 50; ++i) {
    fifty += "/g" + std::to_string(i) + ",";
  }
  struct Case {
    const char *name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"Insights without groups", "# time: 2h\nfields @message",
       "Choose the log groups to search in the editor toolbar, or start the query with a line "
       "such as `# logGroups: /aws/lambda/one, /aws/lambda/two`, or use a SOURCE command or a SQL "
       "FROM clause."},
      {"only blanks, comments and semicolons", "\n  # a comment\n-- another\n ;;\n", "Empty query"},
      {"51 groups", fifty + "/last\nfields x",
       "a query can search at most 50 log groups, and this names 51"},
      {"limit 0", "# limit: 0\nselect 1", "the limit must be a number from 1 to 100000, not \"0\""},
      {"limit too large", "# limit: 100001\nselect 1",
       "the limit must be a number from 1 to 100000, not \"100001\""},
      {"limit in words", "# limit: ten\nselect 1",
       "the limit must be a number from 1 to 100000, not \"ten\""},
      {"unknown language", "# language: kql\nselect 1",
       "unknown query language \"kql\". Use cwli, sql or ppl"},
      {"first failing directive wins", "# time: yesterday\n# limit: 0\nselect 1",
       "cannot read the time \"yesterday\". Use a span such as 30m, 3h or 7d, or a range such as "
       "2026-01-31 08:00 .. 2026-01-31 12:00"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto r = cwlParse(c.text, kNow, 1h);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Exactly fifty are fine.
  auto ok = cwlParse(fifty + "\nfields x", kNow, 1h);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->logGroups.size(), 50u);
}

TEST(CwlTimeRange, SpansRangesAndInstants) {
  // The two zones sit at odd quarter- and half-hour offsets, and UTC is the baseline.
  for (const char *zone : {"Asia/Kathmandu", "America/St_Johns", "UTC"}) {
    SCOPED_TRACE(zone);
    ZoneGuard tz(zone);
    // Builds a local time as the process's zone reads it. A tm_isdst of -1 lets mktime decide
    // whether daylight time applies.
    auto local = [](int y, int m, int d, int hh, int mm) {
      std::tm tm{};
      tm.tm_year = y - 1900;
      tm.tm_mon = m - 1;
      tm.tm_mday = d;
      tm.tm_hour = hh;
      tm.tm_min = mm;
      tm.tm_isdst = -1;
      return CwlInstant(std::chrono::seconds(std::mktime(&tm)));
    };

    // "to" separates a range as ".." does. Forms without a zone are local, so only the start is
    // compared with local() and the four-hour length is checked.
    auto r = cwlTimeRange("2026-01-31 08:00 to 2026-01-31 12:00", kNow);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, local(2026, 1, 31, 8, 0));
    EXPECT_EQ(r->second - r->first, 4h);

    r = cwlTimeRange("2026-01-31T08:00:00.5Z .. now", kNow);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, utc(2026, 1, 31, 8, 0) + 500ms);
    EXPECT_EQ(r->second, kNow);

    // 08:00 at +05:45 is 02:15 UTC, and 08:00 at -03:30 is 11:30 UTC, whatever the process zone.
    r = cwlTimeRange("2026-01-31T08:00:00+05:45..2026-01-31T08:00:00-03:30", kNow);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->first, utc(2026, 1, 31, 2, 15));
    EXPECT_EQ(r->second, utc(2026, 1, 31, 11, 30));

    // A range whose end equals its start is refused with the same message as a reversed one.
    for (const char *v : {"2026-01-31 12:00 .. 2026-01-31 08:00", "2026-01-31 .. 2026-01-31"}) {
      r = cwlTimeRange(v, kNow);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "the time range ends before it starts");
    }
  }

  // A single instant is no range, so it is refused with a hint to add an end.
  auto single = cwlTimeRange("2026-01-31", kNow);
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().message(), "the time \"2026-01-31\" needs an end. Write it as a range, "
                                      "such as 2026-01-31 .. now");

  // 0m is no span, so it is read as an instant, which fails.
  auto zero = cwlTimeRange("0m", kNow);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().message().rfind("cannot read the time \"0m\"", 0), 0u);
}

TEST(CwlInstant, Forms) {
  ZoneGuard tz("UTC");
  struct Case {
    const char *value;
    bool ok;
    CwlInstant want;
  };
  // Month and day need two digits, and an hour of 24 is refused. Z or an offset needs seconds, and
  // an offset needs two-digit hours. A date alone is midnight, surrounding spaces are trimmed,
  // "now" ignores case, and a leap day is accepted only in a leap year.
  const Case cases[] = {
      {"2026-01-31T08:00:00Z", true, utc(2026, 1, 31, 8, 0)},
      {"2026-01-31T08:00:00+02:00", true, utc(2026, 1, 31, 6, 0)},
      {"2026-01-31T08:00:00", true, utc(2026, 1, 31, 8, 0)},
      {"2026-01-31T08:00", true, utc(2026, 1, 31, 8, 0)},
      {"2026-01-31 08:00:07.25", true, utc(2026, 1, 31, 8, 0, 7) + 250ms},
      {"2026-01-31 08:00", true, utc(2026, 1, 31, 8, 0)},
      {" 2026-01-31 ", true, utc(2026, 1, 31, 0, 0)},
      {"NOW", true, kNow},
      {"2024-02-29", true, utc(2024, 2, 29, 0, 0)},
      {"2026-02-29", false, {}},
      {"2026-01-31 24:00", false, {}},
      {"2026-1-31", false, {}},
      {"2026-01-31T08:00Z", false, {}},
      {"2026-01-31T08:00:00+2:00", false, {}},
      {"yesterday", false, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    auto r = cwlInstant(c.value, kNow);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(CwlRelativeRange, Units) {
  struct Case {
    const char *value;
    std::optional<CwlSpan> want;
  };
  // Units are minutes, hours, days and weeks in short or long form. The space and a leading "last"
  // are optional, and case is ignored. Zero, negative, month and bare-unit spans give nullopt, as
  // does a count too large to read or to hold as a span.
  const Case cases[] = {
      {"30m", 30min},
      {"3 hours", 3h},
      {"last 7 days", 7 * 24h},
      {"LAST 2W", 14 * 24h},
      {"1week", 7 * 24h},
      {"5 mins", 5min},
      {"1 minute", 1min},
      {"0m", std::nullopt},
      {"2 months", std::nullopt},
      {"-3h", std::nullopt},
      {"h", std::nullopt},
      {"99999999999999999999d", std::nullopt},
      {"300000w", std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(cwlRelativeRange(c.value), c.want);
  }
}

TEST(CwlLanguage, NamesAndDetection) {
  // Names are trimmed and matched without case. "LOGSQL" names Insights too.
  EXPECT_EQ(*cwlLanguageNamed(" Logs Insights "), "CWLI");
  EXPECT_EQ(*cwlLanguageNamed("LOGSQL"), "CWLI");
  EXPECT_EQ(*cwlLanguageNamed("Sql"), "SQL");
  EXPECT_EQ(*cwlLanguageNamed("ppl"), "PPL");
  // The refused name is quoted with its own quote escaped.
  EXPECT_EQ(cwlLanguageNamed("k\"ql").error().message(),
            "unknown query language \"k\\\"ql\". Use cwli, sql or ppl");

  // The first code is the first line that is neither blank nor a comment, trimmed. A text of only
  // comments gives "".
  EXPECT_EQ(cwlFirstCode("\n # c\n -- d\n  fields a  \nx"), "fields a");
  EXPECT_EQ(cwlFirstCode("# only\n\n"), "");
  // Detection reads the first code, so a leading comment is skipped and a tab after SELECT still
  // counts.
  EXPECT_EQ(cwlDetectLanguage("# c\nSELECT\t1"), "SQL");
  EXPECT_EQ(cwlDetectLanguage("Source=abc"), "PPL");
  // Only the word "source" marks PPL, so "sources" stays Insights.
  EXPECT_EQ(cwlDetectLanguage("sources = x"), "CWLI");
  EXPECT_EQ(cwlDetectLanguage("stats count(*)"), "CWLI");
}

} // namespace
} // namespace vex
