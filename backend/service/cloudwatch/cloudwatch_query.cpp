/*
 * Turns the host's query text into a CwlQuery. Comment lines before the first line of code are
 * read as directives for log groups, time, language and limit, and every other line is kept as the
 * query. Times are read as relative spans, "now", or dates in a few fixed forms. Zoned dates are
 * converted directly; other dates go through mktime in the local zone. The language comes from a
 * directive, or else from the first word of the first code line, and the regular expressions are
 * compiled once and shared by every call.
 */
#include "backend/service/cloudwatch/cloudwatch_query.h"

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <ctime>
#include <limits>

#include "backend/platform/civil_date.h"
#include "backend/platform/text.h"
#include "backend/service/sql_text.h"

namespace vex {
namespace {

using std::chrono::nanoseconds;

struct Patterns {
  // The key may contain spaces, so "log groups" matches. The lazy value with a trailing \s* leaves
  // trailing spaces out of the value.
  RE2 directive{R"((?i)^\s*(?:#|--)\s*(log\s*groups?|time|language|limit)\s*:\s*(.*?)\s*$)"};
  RE2 comment{R"(^\s*(?:#|--))"};
  RE2 span{R"((?i)^(?:last\s+)?(\d+)\s*(m|min|mins|minutes?|h|hours?|d|days?|w|weeks?)$)"};
  // The lazy first group splits at the first ".." or the word "to". For example, "2026-01-31 08:00
  // .. now" gives "2026-01-31 08:00" and "now".
  RE2 range{R"((?i)^(.+?)\s*(?:\.\.|\bto\b)\s*(.+)$)"};
  RE2 pplSource{R"((?i)^source\s*=)"};
};

// A function-local static is built on the first call, and the language makes that first
// initialisation thread-safe.
const Patterns &patterns() {
  static const Patterns p;
  return p;
}

bool isComment(std::string_view line) { return RE2::PartialMatch(line, patterns().comment); }

bool isBlank(std::string_view line) { return TrimSpace(line).empty(); }

// The views point into text, so text must outlive them. A trailing newline yields a final empty
// line, and empty text yields one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// Only a CR directly before an LF is dropped; a lone CR stays in the text.
std::string withoutCR(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// A decimal integer with an optional sign, nothing around it.
std::optional<long long> readInteger(std::string_view s) {
  // from_chars does not accept a leading '+', so one is removed here. "++5" and "+-5" are refused,
  // and an out-of-range value fails through ec.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
      return std::nullopt;
    }
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return v;
}

// Fixed-width digits at s[i..i+n), advancing i.
bool digits(std::string_view s, std::size_t &i, std::size_t n, int &out) {
  // On failure, neither i nor out is changed.
  if (i + n > s.size()) {
    return false;
  }
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  i += n;
  out = v;
  return true;
}

bool literal(std::string_view s, std::size_t &i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12; readForm checks the month before calling this.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

struct Civil {
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long long nanos = 0;
  bool zoned = false;
  int offsetSeconds = 0;
};

// The date, then the separator and the clock in one of the accepted forms.
// sep is 'T' or ' ', or 0 for the date alone; zoned asks for an RFC 3339 zone.
bool readForm(std::string_view s, char sep, bool withSeconds, bool zoned, Civil &c) {
  std::size_t i = 0;
  if (!digits(s, i, 4, c.year) || !literal(s, i, '-') || !digits(s, i, 2, c.month) ||
      !literal(s, i, '-') || !digits(s, i, 2, c.day)) {
    return false;
  }
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > daysIn(c.year, c.month)) {
    return false;
  }
  if (sep == 0) {
    return i == s.size();
  }
  if (!literal(s, i, sep) || !digits(s, i, 2, c.hour) || !literal(s, i, ':') ||
      !digits(s, i, 2, c.minute)) {
    return false;
  }
  if (c.hour > 23 || c.minute > 59) {
    return false;
  }
  if (withSeconds) {
    if (!literal(s, i, ':') || !digits(s, i, 2, c.second) || c.second > 59) {
      return false;
    }
    // A fraction is read only when a digit follows the '.' or ','. Each digit is scaled from 1e8
    // down, so ".25" gives 250000000 ns. Digits past the ninth are consumed, but their scale is 0.
    if (i < s.size() && (s[i] == '.' || s[i] == ',') && i + 1 < s.size() && s[i + 1] >= '0' &&
        s[i + 1] <= '9') {
      ++i;
      long long scale = 100000000;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        c.nanos += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
    }
  }
  if (zoned) {
    if (i < s.size() && s[i] == 'Z') {
      ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      int sign = s[i] == '-' ? -1 : 1;
      ++i;
      int hh = 0, mm = 0;
      if (!digits(s, i, 2, hh) || !literal(s, i, ':') || !digits(s, i, 2, mm) || hh > 23 ||
          mm > 59) {
        return false;
      }
      c.offsetSeconds = sign * (hh * 3600 + mm * 60);
    } else {
      return false;
    }
    c.zoned = true;
  }
  return i == s.size();
}

CwlInstant fromCivil(const Civil &c) {
  using namespace std::chrono;
  // Zoned times need no zone lookup: the seconds since the epoch come from the day count plus the
  // clock, minus the offset.
  if (c.zoned) {
    long long days = DaysFromCivil(c.year, c.month, c.day);
    long long secs = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - c.offsetSeconds;
    return CwlInstant(nanoseconds(secs * 1'000'000'000LL + c.nanos));
  }
  // A wall-clock time in the process's zone; mktime settles daylight saving.
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // With -1, mktime itself decides whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return CwlInstant(nanoseconds(static_cast<long long>(t) * 1'000'000'000LL + c.nanos));
}

std::optional<CwlInstant> readInstant(std::string_view s) {
  struct Form {
    char sep;
    bool seconds;
    bool zoned;
  };
  // Each form must consume the whole text, so at most one form matches. The forms are:
  // "2026-01-31T08:00:00Z" (or with +hh:mm), "2026-01-31T08:00:00", "2026-01-31T08:00", the same
  // two with a space in place of T, and a bare date, which is read as local midnight.
  static constexpr Form kForms[] = {
      {'T', true, true},  {'T', true, false},  {'T', false, false},
      {' ', true, false}, {' ', false, false}, {0, false, false},
  };
  for (const Form &f : kForms) {
    Civil c;
    if (readForm(s, f.sep, f.seconds, f.zoned, c)) {
      return fromCivil(c);
    }
  }
  return std::nullopt;
}

} // namespace

std::string cwlFirstCode(std::string_view text) {
  for (std::string_view line : splitLines(text)) {
    if (!isBlank(line) && !isComment(line)) {
      return std::string(TrimSpace(line));
    }
  }
  return {};
}

std::string cwlDetectLanguage(std::string_view query) {
  std::string line = cwlFirstCode(query);
  std::string lower = AsciiLower(line);
  std::string_view word = lower;
  // The word ends at the first space, tab or '(' so that "select(" and "SELECT *" both give
  // "select". Without a separator, the whole line is the word.
  word = word.substr(0, word.find_first_of(" \t("));
  if (word == "select" || word == "with") {
    return std::string(kCwlLanguageSQL);
  }
  // The original-case line is matched here; the (?i) in the pattern covers "SOURCE=" as well as
  // "source =".
  if (word == "search" || RE2::PartialMatch(line, patterns().pplSource)) {
    return std::string(kCwlLanguagePPL);
  }
  return std::string(kCwlLanguageInsights);
}

Result<std::string> cwlLanguageNamed(std::string_view value) {
  std::string v = AsciiLower(TrimSpace(value));
  // All five names are aliases for Logs Insights. The value is trimmed and lowercased first.
  if (v == "cwli" || v == "logs" || v == "logsql" || v == "insights" || v == "logs insights") {
    return std::string(kCwlLanguageInsights);
  }
  if (v == "sql") {
    return std::string(kCwlLanguageSQL);
  }
  if (v == "ppl") {
    return std::string(kCwlLanguagePPL);
  }
  return Error("unknown query language " + QuotedText(value) + ". Use cwli, sql or ppl");
}

std::optional<CwlSpan> cwlRelativeRange(std::string_view value) {
  std::string count, unit;
  std::string_view v = TrimSpace(value);
  if (!RE2::FullMatch(v, patterns().span, &count, &unit)) {
    return std::nullopt;
  }
  std::optional<long long> n = readInteger(count);
  if (!n || *n <= 0) {
    return std::nullopt;
  }
  long long unitSeconds = 60;
  // The regex makes the unit non-empty. Its first letter decides the size, and every m form falls
  // through to 60 seconds.
  switch (AsciiLower(unit).front()) {
  case 'd':
    unitSeconds = 24 * 3600;
    break;
  case 'h':
    unitSeconds = 3600;
    break;
  case 'w':
    unitSeconds = 7 * 24 * 3600;
    break;
  default:
    break;
  }
  // Spans past what the clock can hold are no spans at all.
  constexpr long long kMax = std::numeric_limits<long long>::max() / 1'000'000'000LL;
  if (*n > kMax / unitSeconds) {
    return std::nullopt;
  }
  return CwlSpan(*n * unitSeconds * 1'000'000'000LL);
}

Result<CwlInstant> cwlInstant(std::string_view value, CwlInstant now) {
  std::string_view v = TrimSpace(value);
  if (AsciiLower(v) == "now") {
    return now;
  }
  if (std::optional<CwlInstant> t = readInstant(v)) {
    return *t;
  }
  return Error("cannot read the time " + QuotedText(value) +
               ". Use a span such as 30m, 3h or 7d, or a range such as 2026-01-31 08:00 .. "
               "2026-01-31 12:00");
}

Result<std::pair<CwlInstant, CwlInstant>> cwlTimeRange(std::string_view value, CwlInstant now) {
  if (std::optional<CwlSpan> span = cwlRelativeRange(value)) {
    // A span always ends at now; for example, "3h" with now at 12:00 gives 09:00 to 12:00.
    return std::pair{now - *span, now};
  }
  std::string first, second;
  if (RE2::FullMatch(TrimSpace(value), patterns().range, &first, &second)) {
    Result<CwlInstant> start = cwlInstant(first, now);
    if (!start.ok()) {
      return start.error();
    }
    Result<CwlInstant> end = cwlInstant(second, now);
    if (!end.ok()) {
      return end.error();
    }
    // Equal ends are refused as well, so every range has positive length.
    if (!(*end > *start)) {
      return Error("the time range ends before it starts");
    }
    return std::pair{*start, *end};
  }
  // A lone instant is never accepted. If it reads as a time, the answer suggests a range ending at
  // now; if it does not, its reading error is passed on.
  Result<CwlInstant> single = cwlInstant(value, now);
  if (!single.ok()) {
    return single.error();
  }
  return Error("the time " + QuotedText(value) + " needs an end. Write it as a range, such as " +
               std::string(value) + " .. now");
}

Result<CwlQuery> cwlParse(std::string_view text, CwlInstant now, CwlSpan defaultSpan) {
  CwlQuery q;
  // These defaults hold unless a time directive replaces them.
  q.start = now - defaultSpan;
  q.end = now;
  bool languageNamed = false;

  std::string normalised = withoutCR(text);
  std::vector<std::string_view> lines = splitLines(normalised);
  std::string kept;
  // Directives count only while header is true, meaning before the first line of code. Later
  // comment lines that look like directives stay in the query text.
  bool header = true;
  bool firstKept = true;
  auto keep = [&](std::string_view line) {
    if (!firstKept) {
      kept.push_back('\n');
    }
    kept.append(line);
    firstKept = false;
  };
  for (std::string_view line : lines) {
    if (header && !isBlank(line) && !isComment(line)) {
      header = false;
    }
    std::string key, value;
    // Blank lines and non-directive comments in the header are kept too, so leading comments
    // remain in the query sent to the service; only directive lines are dropped.
    if (!header || !RE2::FullMatch(line, patterns().directive, &key, &value)) {
      keep(line);
      continue;
    }
    std::string k;
    // Whitespace is removed from the key, so "Log Groups" becomes "loggroups" and matches the
    // "loggroup" prefix.
    for (char c : AsciiLower(key)) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != '\v') {
        k.push_back(c);
      }
    }
    // Names are split at commas and empty pieces are skipped. Several log group directives add to
    // one list, and duplicates are kept.
    if (k.rfind("loggroup", 0) == 0) {
      std::string_view rest = value;
      for (;;) {
        std::size_t comma = rest.find(',');
        std::string_view piece = TrimSpace(rest.substr(0, comma));
        if (!piece.empty()) {
          q.logGroups.emplace_back(piece);
        }
        if (comma == std::string_view::npos) {
          break;
        }
        rest.remove_prefix(comma + 1);
      }
    } else if (k == "time") {
      // A later time directive overrides an earlier one.
      auto range = cwlTimeRange(value, now);
      if (!range.ok()) {
        return range.error();
      }
      q.start = range->first;
      q.end = range->second;
    } else if (k == "language") {
      auto language = cwlLanguageNamed(value);
      if (!language.ok()) {
        return language.error();
      }
      q.language = *language;
      languageNamed = true;
    } else {
      // The directive pattern leaves limit as the only other key.
      std::optional<long long> n = readInteger(value);
      if (!n || *n < 1 || *n > kCwlMaxLimit) {
        return Error("the limit must be a number from 1 to 100000, not " + QuotedText(value));
      }
      q.limit = static_cast<int>(*n);
    }
  }

  std::string_view query = TrimSpace(kept);
  // Only semicolons at the very end are removed: "fields @message;;" becomes "fields @message",
  // while "x ; ;" keeps "x ;".
  while (!query.empty() && query.back() == ';') {
    query.remove_suffix(1);
  }
  q.query = std::string(TrimSpace(query));

  std::string firstCode = cwlFirstCode(q.query);
  // A text of only comments, blank lines and directives is refused here.
  if (firstCode.empty()) {
    return Error("Empty query");
  }
  if (!languageNamed) {
    q.language = cwlDetectLanguage(q.query);
  }
  if (q.logGroups.size() > static_cast<std::size_t>(kCwlMaxLogGroups)) {
    return Error("a query can search at most " + std::to_string(kCwlMaxLogGroups) +
                 " log groups, and this names " + std::to_string(q.logGroups.size()));
  }
  // The check for "source" is a lowercase prefix test on the first code line. It lets an Insights
  // query that starts with a SOURCE command run without a log groups directive.
  if (q.language == kCwlLanguageInsights && q.logGroups.empty() &&
      AsciiLower(firstCode).rfind("source", 0) != 0) {
    return Error("Choose the log groups to search in the editor toolbar, or start the query with "
                 "a line such as `# logGroups: /aws/lambda/one, /aws/lambda/two`, or use a SOURCE "
                 "command or a SQL FROM clause.");
  }
  return q;
}

} // namespace vex
