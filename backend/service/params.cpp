#include "backend/service/params.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <unordered_map>

#include "backend/service/sql_text.h"

namespace vex {
namespace {

// The rewrite runs on every parameterised request, so every search below is
// either consumed by the scan or remembered: the whole pass stays linear in
// the text's length, also for texts full of openers that never close.

constexpr std::size_t npos = std::string_view::npos;

unsigned char at(std::string_view s, std::size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

bool isLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isTagByte(unsigned char c) { return isLetter(c) || isDigit(c) || c == '_'; }

// The end of the identifier (a letter or "_", then letters, digits and "_")
// that starts at i; i itself when none starts there.
std::size_t readIdent(std::string_view s, std::size_t i) {
  if (!isLetter(at(s, i)) && at(s, i) != '_') {
    return i;
  }
  std::size_t j = i + 1;
  while (j < s.size() && isTagByte(at(s, j))) {
    ++j;
  }
  return j;
}

// The next position of one byte at or after a position. Remembered, because a
// reference opener without its closer ("#{" with no "}") must not send every
// later opener searching the rest of the text again. Positions asked for
// never decrease.
class NextByte {
public:
  explicit NextByte(char c) : c_(c) {}
  std::size_t Find(std::string_view s, std::size_t from) {
    if (!known_ || (pos_ != npos && pos_ < from)) {
      pos_ = s.find(c_, from);
      known_ = true;
    }
    return pos_;
  }

private:
  char c_;
  std::size_t pos_ = npos;
  bool known_ = false;
};

// Every "$tag$" of the text (tag: letters, digits and "_", possibly empty),
// each linked to the next one with the same tag. Built only once an opening
// delimiter turns out never to close: from then on a plain search for each of
// many distinct unclosed tags would rescan the rest of the text per tag. Each
// "$" starts at most one such delimiter, so the index is linear in size.
class DollarDelimiters {
public:
  explicit DollarDelimiters(std::string_view s) {
    for (std::size_t p = s.find('$'); p != npos; p = s.find('$', p + 1)) {
      std::size_t r = p + 1;
      while (r < s.size() && isTagByte(at(s, r))) {
        ++r;
      }
      if (at(s, r) == '$') {
        occurrences_.push_back({p, r - p - 1, npos});
      }
    }
    std::unordered_map<std::string_view, std::size_t> lastWithTag;
    lastWithTag.reserve(occurrences_.size());
    for (std::size_t k = 0; k < occurrences_.size(); ++k) {
      std::string_view tag = s.substr(occurrences_[k].pos + 1, occurrences_[k].tagLen);
      auto [it, fresh] = lastWithTag.try_emplace(tag, k);
      if (!fresh) {
        occurrences_[it->second].next = k;
        it->second = k;
      }
    }
  }

  // The position of the first delimiter equal to the one at open that starts
  // at or after from; npos when none. Openers are asked for in text order.
  std::size_t NextSame(std::size_t open, std::size_t from) {
    while (cursor_ < occurrences_.size() && occurrences_[cursor_].pos < open) {
      ++cursor_;
    }
    if (cursor_ == occurrences_.size() || occurrences_[cursor_].pos != open) {
      return npos;
    }
    std::size_t k = occurrences_[cursor_].next;
    while (k != npos && occurrences_[k].pos < from) {
      k = occurrences_[k].next;
    }
    return k == npos ? npos : occurrences_[k].pos;
  }

private:
  struct Occurrence {
    std::size_t pos;
    std::size_t tagLen;
    std::size_t next; // index of the next occurrence with the same tag, or npos
  };
  std::vector<Occurrence> occurrences_;
  std::size_t cursor_ = 0;
};

// The first bytes of every rule of the scan.
bool opensRule(unsigned char c) {
  switch (c) {
  case '-':
  case '/':
  case '"':
  case '\'':
  case '`':
  case '#':
  case '%':
  case '?':
  case '$':
  case ':':
  case '@':
    return true;
  default:
    return false;
  }
}

class Rewriter {
public:
  Rewriter(std::string_view sql, const std::vector<ParamValue> &params, ParamPlaceholderStyle style)
      : s_(sql), style_(style) {
    table_.reserve(params.size());
    for (const ParamValue &p : params) {
      table_[p.key] = &p; // a later record with the same key wins
    }
    out_.sql.reserve(sql.size() + 16);
    out_.args.reserve(params.size());
  }

  RewrittenParams Run() {
    while (i_ < s_.size()) {
      // Bytes that open no rule go over in runs, not one append each.
      std::size_t j = i_;
      while (j < s_.size() && !opensRule(at(s_, j))) {
        ++j;
      }
      copyTo(j);
      if (i_ < s_.size()) {
        step();
      }
    }
    return std::move(out_);
  }

private:
  void step() {
    const unsigned char c = at(s_, i_);
    const unsigned char c1 = at(s_, i_ + 1);
    switch (c) {
    case '-':
      return c1 == '-' ? copyLineComment() : copyBytes(1);
    case '/':
      if (c1 == '/' && style_ == ParamPlaceholderStyle::PlaceholderCQL) {
        return copyLineComment();
      }
      return c1 == '*' ? copyTo(SkipPast(s_, i_ + 2, "*/")) : copyBytes(1);
    case '"':
    case '\'':
      return copyTo(SkipQuoted(s_, i_));
    case '`':
      return copyTo(SkipPast(s_, i_ + 1, "`"));
    case '#':
      return c1 == '{' && tryEnclosed(closeBrace_, 1) ? void() : copyBytes(1);
    case '%':
      return c1 == '(' && tryEnclosed(closeParen_, 2) ? void() : copyBytes(1);
    case '?':
      if (c1 == '&' || c1 == '?' || c1 == '|') {
        return copyBytes(2);
      }
      return bareQuestionMark();
    case '$':
      return dollar(c1);
    case ':':
    case '@':
      if (c1 == c) {
        return copyBytes(2); // "::" casts, "@@" system variables
      }
      if (std::size_t e = readIdent(s_, i_ + 1); e > i_ + 1) {
        return reference(s_.substr(i_ + 1, e - i_ - 1), e);
      }
      return copyBytes(1);
    default:
      return copyBytes(1);
    }
  }

  void copyTo(std::size_t end) {
    out_.sql.append(s_.substr(i_, end - i_));
    i_ = end;
  }
  void copyBytes(std::size_t n) { copyTo(std::min(i_ + n, s_.size())); }

  // Up to, not including, the line feed.
  void copyLineComment() {
    std::size_t e = s_.find('\n', i_ + 2);
    copyTo(e == npos ? s_.size() : e);
  }

  // "#{ key }", "${ key }" (closer "}", suffix 1) and "%( key )s" (closer ")",
  // suffix 2): a reference when the closer comes, "%(...)" is followed by "s",
  // and the trimmed key is not empty.
  bool tryEnclosed(NextByte &closer, std::size_t suffix) {
    std::size_t j = closer.Find(s_, i_ + 2);
    if (j == npos || (suffix == 2 && at(s_, j + 1) != 's')) {
      return false;
    }
    std::string_view key = TrimSpace(s_.substr(i_ + 2, j - i_ - 2));
    if (key.empty()) {
      return false;
    }
    reference(key, j + suffix);
    return true;
  }

  // A lone "?" is the next of the positional references "?1", "?2", ...,
  // counted whether or not a record binds it.
  void bareQuestionMark() {
    char key[24] = {'?'};
    auto r = std::to_chars(key + 1, key + sizeof key, ++bareCount_);
    reference(std::string_view(key, r.ptr - key), i_ + 1);
  }

  void dollar(unsigned char c1) {
    if (c1 == '{' && tryEnclosed(closeBrace_, 1)) {
      return;
    }
    if (c1 == '{') {
      return copyBytes(1);
    }
    if (isDigit(c1)) {
      std::size_t e = i_ + 1;
      while (isDigit(at(s_, e))) {
        ++e;
      }
      if (at(s_, e) != '$') {
        return reference(s_.substr(i_, e - i_), e); // the key keeps its "$"
      }
    }
    std::size_t t = readIdent(s_, i_ + 1);
    if (at(s_, t) == '$') {
      std::size_t close = closingDelimiter(t + 1 - i_);
      if (close != npos) {
        return copyTo(close + (t + 1 - i_));
      }
    }
    copyBytes(1);
  }

  // Where the delimiter of length len at i_ occurs again, or npos. A search
  // that finds it is paid for by the scan, which goes on after it; the first
  // one that fails switches to the index.
  std::size_t closingDelimiter(std::size_t len) {
    if (!delimiters_) {
      std::size_t p = s_.find(s_.substr(i_, len), i_ + len);
      if (p != npos) {
        return p;
      }
      delimiters_.emplace(s_);
      return npos;
    }
    return delimiters_->NextSame(i_, i_ + len);
  }

  // The reference spans from i_ to end; key is what the records are keyed by.
  void reference(std::string_view key, std::size_t end) {
    auto it = table_.find(key);
    if (it == table_.end()) {
      return copyTo(end);
    }
    const ParamValue &p = *it->second;
    i_ = end;
    if (p.isNull) {
      placeholder();
      out_.args.emplace_back();
    } else if (p.isList) {
      expandList(p.value);
    } else {
      placeholder();
      out_.args.emplace_back(p.value);
    }
  }

  // "a, b,,c " binds three values; a list without items becomes NULL, which
  // keeps "IN (NULL)" valid SQL that matches nothing.
  void expandList(std::string_view value) {
    bool any = false;
    std::size_t from = 0;
    while (from <= value.size()) {
      std::size_t comma = value.find(',', from);
      std::size_t to = comma == npos ? value.size() : comma;
      std::string_view item = TrimSpace(value.substr(from, to - from));
      if (!item.empty()) {
        if (any) {
          out_.sql.append(", ");
        }
        placeholder();
        out_.args.emplace_back(std::string(item));
        any = true;
      }
      from = to + 1;
    }
    if (!any) {
      out_.sql.append("NULL");
    }
  }

  void placeholder() {
    ++placeholders_;
    if (style_ == ParamPlaceholderStyle::PlaceholderDollar) {
      char buf[24] = {'$'};
      auto r = std::to_chars(buf + 1, buf + sizeof buf, placeholders_);
      out_.sql.append(buf, r.ptr);
    } else {
      out_.sql.push_back('?');
    }
  }

  std::string_view s_;
  ParamPlaceholderStyle style_;
  std::unordered_map<std::string_view, const ParamValue *> table_;
  RewrittenParams out_;
  std::size_t i_ = 0;
  std::size_t placeholders_ = 0;
  std::size_t bareCount_ = 0;
  NextByte closeBrace_{'}'};
  NextByte closeParen_{')'};
  std::optional<DollarDelimiters> delimiters_;
};

} // namespace

RewrittenParams RewriteParams(std::string_view sql, const std::vector<ParamValue> &params,
                              ParamPlaceholderStyle style) {
  if (params.empty()) {
    return {std::string(sql), {}};
  }
  return Rewriter(sql, params, style).Run();
}

} // namespace vex
