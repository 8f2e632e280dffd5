#include "backend/service/secret_mask.h"

#include <string>
#include <vector>

#include <re2/re2.h>

namespace vex {
namespace {

// Openers of a value. The regular expression finds a keyword followed by an
// opener; ScanValue then finds where the value ends, which a regular
// expression cannot do for dollar quotes (the closing tag repeats the opening
// one).
constexpr std::string_view kSingle = R"(')";
constexpr std::string_view kDouble = R"(")";
constexpr std::string_view kEscape = R"(E')";
constexpr std::string_view kDollar = R"(\$(?:[A-Za-z_][A-Za-z0-9_]*)?\$)";
constexpr std::string_view kMap = R"(MAP\s*\{)";

// A user or plugin name as MySQL writes it: quoted in any of its three ways,
// or bare (CURRENT_USER() included).
constexpr std::string_view kName =
    R"((?:'(?:[^'\\]|''|\\(?s:.))*'|"(?:[^"\\]|""|\\(?s:.))*"|`(?:[^`]|``)*`|[^\s'"`=@;,]+))";

struct Rule {
  std::string prefix; // matched case-insensitively
  std::vector<std::string_view> openers;
  std::string_view before; // the masked text: before [+ kept name + after] + value
  bool keeps_name = false; // prefix holds one group, written back as it was
  std::string_view after = {};
  bool closing_paren = false; // PASSWORD('...'): the ")" after the value is part of the match
};

// Earlier rules win where two could start at the same byte. MySQL quotes
// strings with either quote; PostgreSQL and DuckDB also write E'...' and
// dollar quotes, but take double quotes for names, so those are not secrets
// after DuckDB's secret keys.
const std::vector<Rule> &Rules() {
  static const auto *rules = [] {
    const std::string name(kName);
    return new std::vector<Rule>{
        {R"(PASSWORD\s+)", {kSingle, kDouble, kEscape, kDollar}, "PASSWORD "},
        {R"(SECRET\s+)", {kSingle, kEscape, kDollar}, "SECRET "},
        {R"(KEY_ID\s+)", {kSingle, kEscape, kDollar}, "KEY_ID "},
        {R"(IDENTIFIED\s+BY\s+)", {kSingle, kDouble}, "IDENTIFIED BY "},
        {R"(PASSWORD\s*=\s*)", {kSingle, kDouble, kEscape, kDollar}, "PASSWORD="},
        {R"(WITH\s+PASSWORD\s+)", {kSingle, kDouble, kEscape, kDollar}, "WITH PASSWORD "},
        {R"(IDENTIFIED\s+WITH\s+()" + name + R"()\s+BY\s+)",
         {kSingle, kDouble},
         "IDENTIFIED WITH ",
         true,
         " BY "},
        {R"(PASSWORD\s*\(\s*)", {kSingle, kDouble}, "PASSWORD(", false, {}, true},
        {R"(PASSWORD\s+FOR\s+()" + name + R"((?:\s*@\s*)" + name + R"()?)\s*=\s*)",
         {kSingle, kDouble},
         "PASSWORD FOR ",
         true,
         " = "},
        // SESSION_TOKEN and BEARER_TOKEN end in TOKEN, CLIENT_SECRET in
        // SECRET, PROXY_PASSWORD in PASSWORD: a match inside the longer word
        // keeps its first part as written.
        {R"(TOKEN\s+)", {kSingle, kEscape, kDollar}, "TOKEN "},
        {R"(CONNECTION_STRING\s+)", {kSingle, kEscape, kDollar}, "CONNECTION_STRING "},
        {R"(EXTRA_HTTP_HEADERS\s+)", {kMap}, "EXTRA_HTTP_HEADERS "},
        // ALTER USER ... REPLACE 'current password'.
        {R"(REPLACE\s+)", {kSingle, kDouble}, "REPLACE "},
    };
  }();
  return *rules;
}

constexpr std::string_view kMasked = "'***REDACTED***'";

struct Matcher {
  RE2 re;
  // Per rule, the index of its prefix group; a kept name is the next group.
  std::vector<int> group_of_rule;
  int groups = 0;

  static std::string Pattern() {
    std::string p = "(?i)";
    for (const Rule &r : Rules()) {
      if (p.size() > 4)
        p += '|';
      p += "(";
      p += r.prefix;
      p += ")(?:";
      for (std::size_t i = 0; i < r.openers.size(); ++i) {
        if (i > 0)
          p += '|';
        p += r.openers[i];
      }
      p += ")";
    }
    return p;
  }

  static RE2::Options Options() {
    RE2::Options o;
    // Standard error carries the sidecar's own diagnostics only; a DFA that
    // runs out of memory falls back to a slower engine on its own.
    o.set_log_errors(false);
    return o;
  }

  Matcher() : re(Pattern(), Options()) {
    for (const Rule &r : Rules()) {
      group_of_rule.push_back(groups + 1);
      groups += r.keeps_name ? 2 : 1;
    }
  }
};

const Matcher &GetMatcher() {
  static const Matcher *m = new Matcher();
  return *m;
}

// The end of a quoted run opened at i by q: a doubled q or a backslash
// escape stays inside. Unterminated, it runs to the end.
std::size_t SkipQuoted(std::string_view s, std::size_t i, char q) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == q) {
      if (i + 1 < s.size() && s[i + 1] == q) {
        ++i;
      } else {
        return i + 1;
      }
    }
  }
  return s.size();
}

// The end of the value whose opener starts at i (the regular expression has
// already checked the opener).
std::size_t ScanValue(std::string_view s, std::size_t i) {
  switch (s[i]) {
  case '\'':
  case '"':
    return SkipQuoted(s, i, s[i]);
  case 'E':
  case 'e':
    return SkipQuoted(s, i + 1, '\'');
  case '$': {
    std::size_t close_tag = s.find('$', i + 1);
    std::string_view tag = s.substr(i, close_tag - i + 1);
    std::size_t end = s.find(tag, close_tag + 1);
    return end == std::string_view::npos ? s.size() : end + tag.size();
  }
  default: { // MAP { ... }
    int depth = 0;
    for (std::size_t j = s.find('{', i); j < s.size();) {
      char c = s[j];
      if (c == '\'' || c == '"') {
        j = SkipQuoted(s, j, c);
        continue;
      }
      if (c == '{')
        ++depth;
      if (c == '}' && --depth == 0)
        return j + 1;
      ++j;
    }
    return s.size();
  }
  }
}

} // namespace

RedactedText redactSecrets(std::string_view text) {
  const Matcher &m = GetMatcher();
  // Fails closed: a pattern this RE2 cannot compile must not let secrets by.
  if (!m.re.ok())
    return {std::string(kMasked), true};
  const std::vector<Rule> &rules = Rules();
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(m.groups) + 1);
  RedactedText out;
  std::size_t pos = 0;
  while (pos < text.size() && m.re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(),
                                         static_cast<int>(groups.size()))) {
    std::size_t r = 0;
    while (groups[static_cast<std::size_t>(m.group_of_rule[r])].data() == nullptr)
      ++r;
    const Rule &rule = rules[r];
    const re2::StringPiece prefix = groups[static_cast<std::size_t>(m.group_of_rule[r])];
    const std::size_t start = static_cast<std::size_t>(prefix.data() - text.data());
    std::size_t end = ScanValue(text, start + prefix.size());
    bool closed_paren = false;
    if (rule.closing_paren) {
      std::size_t j = end;
      while (j < text.size() && (text[j] == ' ' || (text[j] >= '\t' && text[j] <= '\r')))
        ++j;
      if (j < text.size() && text[j] == ')') {
        end = j + 1;
        closed_paren = true;
      }
    }

    out.text.append(text.substr(pos, start - pos));
    out.text.append(rule.before);
    if (rule.keeps_name) {
      const re2::StringPiece kept = groups[static_cast<std::size_t>(m.group_of_rule[r]) + 1];
      out.text.append(kept.data(), kept.size());
      out.text.append(rule.after);
    }
    out.text.append(kMasked);
    if (closed_paren)
      out.text.push_back(')');
    out.redacted = true;
    pos = end;
  }
  if (!out.redacted)
    return {std::string(text), false};
  out.text.append(text.substr(pos));
  return out;
}

} // namespace vex
