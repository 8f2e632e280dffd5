#include "backend/service/secret_mask.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "backend/service/sql_text.h"

namespace vex {
namespace {

// Openers of a value. The regular expression finds a keyword followed by an
// opener; the SQL scanner then says where the value ends, which a regular
// expression cannot do for dollar quotes (the closing tag repeats the opening
// one) nor for the quoting rules that differ between engines.
// A single-quoted string, with the prefixes that change its reading but not
// that it is one: E'...', U&'...', N'...', B'...', X'...' and a MySQL
// character-set introducer such as _utf8mb4 before the quote.
constexpr std::string_view kSingle = R"((?:U&|[ENBX]|_[A-Za-z0-9_]+\s*)?')";
constexpr std::string_view kDouble = R"(")";
constexpr std::string_view kDollar = R"(\$(?:[A-Za-z_][A-Za-z0-9_]*)?\$)";
constexpr std::string_view kMap = R"(MAP\s*\{)";

// A user or plugin name as MySQL writes it: quoted in any of its three ways,
// or bare (CURRENT_USER() included).
constexpr std::string_view kName =
    R"((?:'(?:[^'\\]|''|\\(?s:.))*'|"(?:[^"\\]|""|\\(?s:.))*"|`(?:[^`]|``)*`|[^[:space:]'"`=@;,]+))";

struct Rule {
  std::string prefix; // matched case-insensitively
  std::vector<std::string_view> openers;
  std::string_view before; // the masked text: before [+ kept name + after] + value
  bool keeps_name = false; // prefix holds one group, written back as it was
  std::string_view after = {};
  bool closing_paren = false; // PASSWORD('...'): the ")" after the value is part of the match
  // Counts only after IDENTIFIED earlier in the same code: the words are
  // common elsewhere, where the string after them is no secret.
  bool after_identified = false;
  bool keeps_prefix = false; // the matched prefix is written back as it was
};

// Earlier rules win where two could start at the same byte. MySQL quotes
// strings with either quote; PostgreSQL and DuckDB also write E'...' and
// dollar quotes, but take double quotes for names, so those are not secrets
// after DuckDB's secret keys.
const std::vector<Rule> &Rules() {
  static const auto *rules = [] {
    const std::string name(kName);
    return new std::vector<Rule>{
        {R"(PASSWORD\s*)", {kSingle, kDouble, kDollar}, "PASSWORD "},
        {R"(SECRET\s*)", {kSingle, kDollar}, "SECRET "},
        {R"(KEY_ID\s*)", {kSingle, kDollar}, "KEY_ID "},
        {R"(IDENTIFIED\s+BY\s*)", {kSingle, kDouble}, "IDENTIFIED BY "},
        {R"(PASSWORD\s*=\s*)", {kSingle, kDouble, kDollar}, "PASSWORD="},
        {R"(WITH\s+PASSWORD\s*)", {kSingle, kDouble, kDollar}, "WITH PASSWORD "},
        {R"(IDENTIFIED\s+WITH\s+()" + name + R"()\s+BY\s*)",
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
        {R"(TOKEN\s*)", {kSingle, kDollar}, "TOKEN "},
        {R"(CONNECTION_STRING\s*)", {kSingle, kDollar}, "CONNECTION_STRING "},
        {R"(EXTRA_HTTP_HEADERS\s*)", {kMap}, "EXTRA_HTTP_HEADERS "},
        // ALTER USER ... REPLACE 'current password'.
        {R"(REPLACE\s*)", {kSingle, kDouble}, "REPLACE "},
        // An authentication string (a password hash, a plugin's secret):
        // IDENTIFIED VIA plugin USING '...' OR plugin USING '...', and
        // IDENTIFIED WITH plugin AS '...'.
        {R"(USING\s*)", {kSingle, kDouble}, "USING ", false, {}, false, true},
        {R"(\b(?:IDENTIFIED|OR)\s+(?:(?:VIA|WITH)\s+)?)" + name + R"(\s+AS\s*)",
         {kSingle, kDouble},
         "",
         false,
         {},
         false,
         true,
         true},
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

  // \s of the rules as the servers read white space: vertical tab too.
  static std::string AnySpace(std::string_view re) {
    std::string out;
    for (std::size_t i = 0; i < re.size(); ++i) {
      if (re[i] == '\\' && i + 1 < re.size() && re[i + 1] == 's') {
        out += "[[:space:]]";
        ++i;
      } else {
        out += re[i];
        if (re[i] == '\\' && i + 1 < re.size())
          out += re[++i];
      }
    }
    return out;
  }

  static std::string Pattern() {
    std::string p = "(?i)";
    for (const Rule &r : Rules()) {
      if (p.size() > 4)
        p += '|';
      p += "(";
      p += AnySpace(r.prefix);
      p += ")(?:";
      for (std::size_t i = 0; i < r.openers.size(); ++i) {
        if (i > 0)
          p += '|';
        p += AnySpace(r.openers[i]);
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
    // Bytes, not UTF-8: a byte that is no valid UTF-8 still matches a class
    // such as [^@], so it cannot end a value early.
    o.set_encoding(RE2::Options::EncodingLatin1);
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

bool IsSqlSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A libpq or ODBC connection string, or a URL with a password in it, as
// CREATE SUBSCRIPTION ... CONNECTION and dblink_connect take them.
bool holdsConnectionPassword(std::string_view body) {
  if (body.find('=') == std::string_view::npos && body.find('@') == std::string_view::npos)
    return false;
  static const RE2 *re =
      new RE2(R"((?i)(?:password|pwd)[[:space:]]*=|://[^/?#@]*:[^@]*@)", Matcher::Options());
  return RE2::PartialMatch(re2::StringPiece(body.data(), body.size()), *re);
}

// A secret found: the bytes [start, end) of the text are written as text.
struct Span {
  std::size_t start;
  std::size_t end;
  std::string text;
};

// How deep dollar-quoted bodies (function bodies, DO blocks) are searched in
// turn: each level is read again in full, so the depth bounds the work.
constexpr int kMaxBodyDepth = 3;

// Brackets may hold code (DuckDB's lists), so a reading that takes them for a
// group does not hide what is inside from the search.
SqlLexis maskingLexis(SqlLexis lx) {
  if (lx.brackets == SqlLexis::Brackets::kGroup) {
    lx.brackets = SqlLexis::Brackets::kCode;
  }
  return lx;
}

struct Region {
  std::size_t start; // in the whole text
  std::size_t end;
  int depth;
  bool inComment; // a comment's body: read for strings only, to its end
};

// The secrets of one region, as one lexis reads it. The search runs over a
// copy in which comments are blanks and the contents of strings and names are
// filler bytes, at the same offsets: a keyword can then only match in code,
// and the value after it must be a string that opens right there. Comments
// and dollar-quoted bodies are searched as regions of their own.
void collectSpans(std::string_view whole, const Region &region, const SqlLexis &lx,
                  std::vector<Region> &pending, std::vector<Span> &out) {
  const Matcher &m = GetMatcher();
  const std::vector<Rule> &rules = Rules();
  const std::string_view text = whole.substr(region.start, region.end - region.start);
  // Every value opens with one of these; most comments hold none of them.
  if (text.find_first_of("'\"${") == std::string_view::npos) {
    return;
  }
  std::string code(text);
  std::vector<SqlToken> values; // strings, names and dollar quotes, in order
  std::size_t tokenEnd = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    // A comment's body is read for strings only: an opener of a comment
    // there is text (and would cost a search to the end at every one).
    const char c = text[i];
    if (region.inComment && (c == '-' || c == '/' || c == '#')) {
      ++i;
      continue;
    }
    auto t = sqlTokenAt(text, i, lx, i == tokenEnd);
    if (!t) {
      ++i;
      continue;
    }
    switch (t->kind) {
    case SqlToken::Kind::kLineComment:
    case SqlToken::Kind::kBlockComment:
      std::fill(code.begin() + static_cast<std::ptrdiff_t>(t->start),
                code.begin() + static_cast<std::ptrdiff_t>(t->end), ' ');
      pending.push_back(
          {region.start + t->bodyStart, region.start + t->bodyEnd, region.depth, true});
      break;
    case SqlToken::Kind::kDollar:
      if (!region.inComment && region.depth < kMaxBodyDepth) {
        pending.push_back(
            {region.start + t->bodyStart, region.start + t->bodyEnd, region.depth + 1, false});
      }
      [[fallthrough]];
    default:
      std::fill(code.begin() + static_cast<std::ptrdiff_t>(t->bodyStart),
                code.begin() + static_cast<std::ptrdiff_t>(t->bodyEnd), '\x01');
      values.push_back(*t);
      break;
    }
    i = tokenEnd = t->end;
  }

  auto tokenAt = [&](std::size_t o) -> const SqlToken * {
    auto it = std::lower_bound(values.begin(), values.end(), o,
                               [](const SqlToken &t, std::size_t p) { return t.start < p; });
    return it != values.end() && it->start == o ? &*it : nullptr;
  };
  // The string that opens at o, where the expression saw an opener, or
  // nothing. A prefix the lexis reads as code (U&, N, an introducer; E where
  // it has no escape strings) comes before it.
  auto valueAt = [&](std::size_t o) -> const SqlToken * {
    if (const SqlToken *t = tokenAt(o))
      return t;
    std::size_t q = o;
    if (q + 1 < code.size() && code[q + 1] == '&' && (code[q] == 'U' || code[q] == 'u')) {
      q += 2;
    } else if (code[q] == '_') {
      while (q < code.size() &&
             (std::isalnum(static_cast<unsigned char>(code[q])) || code[q] == '_'))
        ++q;
      while (q < code.size() && IsSqlSpace(code[q]))
        ++q;
    } else if (code[q] != '\0' && std::strchr("EeNnBbXx", code[q]) != nullptr) {
      ++q;
    }
    return q > o ? tokenAt(q) : nullptr;
  };
  // Strings that follow a value with nothing but white space and comments
  // between are one value with it: PostgreSQL joins them across a line break,
  // MySQL on one line too.
  auto continued = [&](std::size_t end) {
    for (;;) {
      std::size_t j = end;
      while (j < code.size() && IsSqlSpace(code[j]))
        ++j;
      const SqlToken *next = j > end && j < code.size() ? tokenAt(j) : nullptr;
      if (next == nullptr)
        return end;
      end = next->end;
    }
  };
  // Before the value at o, in this code, stands IDENTIFIED: where the word
  // first stands, found once.
  std::optional<std::size_t> identifiedAt;
  auto afterIdentified = [&](std::size_t o) {
    if (!identifiedAt) {
      static const RE2 *identified = new RE2("(?i)(IDENTIFIED)", Matcher::Options());
      re2::StringPiece found;
      identifiedAt = RE2::PartialMatch(code, *identified, &found)
                         ? static_cast<std::size_t>(found.data() - code.data())
                         : code.size();
    }
    return *identifiedAt < o;
  };

  // A connection string holds its password inside: the whole string goes.
  for (const SqlToken &v : values) {
    if (holdsConnectionPassword(text.substr(v.bodyStart, v.bodyEnd - v.bodyStart)))
      out.push_back({region.start + v.start, region.start + v.end, std::string(kMasked)});
  }

  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(m.groups) + 1);
  std::size_t pos = 0;
  while (pos < code.size() && m.re.Match(code, pos, code.size(), RE2::UNANCHORED, groups.data(),
                                         static_cast<int>(groups.size()))) {
    std::size_t r = 0;
    while (groups[static_cast<std::size_t>(m.group_of_rule[r])].data() == nullptr)
      ++r;
    const Rule &rule = rules[r];
    const re2::StringPiece prefix = groups[static_cast<std::size_t>(m.group_of_rule[r])];
    const std::size_t start = static_cast<std::size_t>(prefix.data() - code.data());
    const std::size_t o = start + prefix.size();
    std::size_t end = 0;
    if (code[o] == 'M' || code[o] == 'm') { // MAP { ... }: braces in code only
      int depth = 0;
      end = code.size();
      for (std::size_t j = code.find('{', o); j < code.size(); ++j) {
        if (code[j] == '{') {
          ++depth;
        } else if (code[j] == '}' && --depth == 0) {
          end = j + 1;
          break;
        }
      }
    } else if (const SqlToken *v = valueAt(o);
               v != nullptr && (!rule.after_identified || afterIdentified(o))) {
      end = continued(v->end);
    } else {
      pos = start + 1;
      continue;
    }
    bool closedParen = false;
    if (rule.closing_paren) {
      std::size_t j = end;
      while (j < code.size() && (code[j] == ' ' || (code[j] >= '\t' && code[j] <= '\r')))
        ++j;
      if (j < code.size() && code[j] == ')') {
        end = j + 1;
        closedParen = true;
      }
    }
    Span span{region.start + start, region.start + end, std::string(rule.before)};
    if (rule.keeps_prefix)
      span.text.append(text.substr(start, prefix.size()));
    if (rule.keeps_name) {
      const re2::StringPiece kept = groups[static_cast<std::size_t>(m.group_of_rule[r]) + 1];
      const std::size_t k = static_cast<std::size_t>(kept.data() - code.data());
      span.text.append(text.substr(k, kept.size()));
      span.text.append(rule.after);
    }
    span.text.append(kMasked);
    if (closedParen)
      span.text.push_back(')');
    out.push_back(std::move(span));
    pos = end;
  }
}

// The text with the markers of executable comments ("/*!", "/*M!", their
// version numbers, and the "*/" that closes each) made blanks, at the same
// offsets, read as lx reads it: strings, names and other comments are
// passed whole, and inside an executable comment the text is code.
std::string openExecutableComments(std::string_view text, const SqlLexis &lx) {
  std::string out(text);
  if (text.find("/*") == std::string_view::npos)
    return out;
  bool inside = false;
  std::size_t tokenEnd = std::string::npos;
  for (std::size_t i = 0; i < out.size();) {
    if (inside && out.compare(i, 2, "*/") == 0) {
      out[i] = out[i + 1] = ' ';
      inside = false;
      i += 2;
      continue;
    }
    if (!inside && out.compare(i, 2, "/*") == 0) {
      std::size_t j = i + 2;
      if (j < out.size() && out[j] == 'M')
        ++j;
      if (j < out.size() && out[j] == '!') {
        ++j;
        while (j < out.size() && std::isdigit(static_cast<unsigned char>(out[j])))
          ++j;
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(i),
                  out.begin() + static_cast<std::ptrdiff_t>(j), ' ');
        inside = true;
        i = j;
        continue;
      }
    }
    const auto t = sqlTokenAt(out, i, lx, i == tokenEnd);
    i = t ? (tokenEnd = t->end) : i + 1;
  }
  return out;
}

} // namespace

RedactedText redactSecrets(std::string_view text) {
  // Fails closed: a pattern this RE2 cannot compile must not let secrets by.
  if (!GetMatcher().re.ok())
    return {std::string(kMasked), true};
  // Every engine's reading, and one that mixes PostgreSQL's strings with
  // MySQL's "#" comments: a text no engine would run is still logged, and a
  // secret that any of these readings sees is masked. Readings that cannot
  // differ from another on this text are skipped.
  SqlLexis mixed = kPostgresLexis;
  mixed.hashComments = true;
  const bool hash = text.find('#') != std::string_view::npos;
  bool mysqlDiffers = hash || text.find('\\') != std::string_view::npos;
  for (std::size_t d = text.find("--"); !mysqlDiffers && d != std::string_view::npos;
       d = text.find("--", d + 2)) {
    mysqlDiffers = d + 2 < text.size() && static_cast<unsigned char>(text[d + 2]) > ' ';
  }
  std::vector<SqlLexis> readings{kPostgresLexis, kSQLiteLexis};
  if (mysqlDiffers) {
    readings.push_back(kMySQLLexis);
  }
  if (hash) {
    readings.push_back(mixed);
  }
  std::vector<Span> spans;
  auto read = [&](std::string_view whole, const SqlLexis &engine) {
    const SqlLexis lx = maskingLexis(engine);
    std::vector<Region> pending{{0, whole.size(), 0, false}};
    while (!pending.empty()) {
      const Region region = pending.back();
      pending.pop_back();
      collectSpans(whole, region, lx, pending, spans);
    }
  };
  for (const SqlLexis &engine : readings) {
    read(text, engine);
  }
  // MySQL runs the inside of /*! ... */ and /*M! ... */ as code, so a
  // keyword outside one and its value inside are read together too, the
  // strings around them as each reading finds them.
  if (text.find("/*") != std::string_view::npos && text.find('!') != std::string_view::npos) {
    if (!mysqlDiffers)
      readings.push_back(kMySQLLexis);
    for (const SqlLexis &engine : readings) {
      if (const std::string opened = openExecutableComments(text, maskingLexis(engine));
          opened != text)
        read(opened, engine);
    }
  }
  if (spans.empty())
    return {std::string(text), false};
  std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  RedactedText out;
  out.redacted = true;
  std::size_t pos = 0;
  for (const Span &s : spans) {
    if (s.start < pos) {
      // Overlaps what is masked already: the masking reaches as far as either.
      pos = std::max(pos, s.end);
      continue;
    }
    out.text.append(text.substr(pos, s.start - pos));
    out.text.append(s.text);
    pos = s.end;
  }
  out.text.append(text.substr(pos));
  return out;
}

} // namespace vex
