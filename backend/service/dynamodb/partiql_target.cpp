/*
 * Finds the table, and the optional index, that a PartiQL SELECT reads. tokenize splits the
 * statement into words, quoted names, literals and one-character symbols, dropping blanks and
 * comments. It fails on an unterminated quote, block comment or backtick literal, and on a
 * non-ASCII byte outside them. partiQLReadTarget then checks the token shape SELECT … FROM
 * name[.index] followed by the end or WHERE. Strings, quoted names and backtick literals are
 * single tokens, so a FROM inside them never counts as the keyword.
 */
#include "backend/service/dynamodb/partiql_target.h"

#include <vector>

#include "backend/platform/text.h"

namespace vex {
namespace {

enum class TokenKind { Word, QuotedName, Literal, Symbol };

struct Token {
  TokenKind kind;
  std::string text; // a quoted name without its quotes, doublings undone
};

bool wordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// '$' may continue a word but cannot start one.
bool wordChar(char c) { return wordStart(c) || (c >= '0' && c <= '9') || c == '$'; }

// Reads a text closed by quote, where a doubled quote stands for one; false
// when it is not closed.
bool readQuoted(std::string_view s, std::size_t &i, char quote, std::string &out) {
  // i enters on the opening quote and leaves just past the closing one; 'it''s' yields it's.
  for (++i; i < s.size(); ++i) {
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        out += quote;
        ++i;
        continue;
      }
      ++i;
      return true;
    }
    out += s[i];
  }
  return false;
}

std::optional<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      const std::size_t lf = s.find('\n', i);
      // A -- comment with no newline simply runs to the end of the statement.
      i = lf == std::string_view::npos ? s.size() : lf + 1;
    } else if (s.substr(i, 2) == "/*") {
      const std::size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      i = end + 2;
    } else if (c == '\'' || c == '"') {
      Token t{c == '"' ? TokenKind::QuotedName : TokenKind::Literal, {}};
      if (!readQuoted(s, i, c, t.text)) {
        return std::nullopt;
      }
      out.push_back(std::move(t));
    } else if (c == '`') {
      // An Ion literal runs to the next backtick, whatever it holds.
      const std::size_t end = s.find('`', i + 1);
      if (end == std::string_view::npos) {
        return std::nullopt;
      }
      out.push_back({TokenKind::Literal, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else if (wordStart(c)) {
      const std::size_t start = i;
      while (i < s.size() && wordChar(s[i])) {
        ++i;
      }
      out.push_back({TokenKind::Word, std::string(s.substr(start, i - start))});
    } else if (c >= '0' && c <= '9') {
      const std::size_t start = i;
      // A number runs on through letters, digits, '$' and '.', so 1.5e3 or 12abc is one Literal;
      // the '-' in 1e-3 becomes a separate Symbol.
      while (i < s.size() && (wordChar(s[i]) || s[i] == '.')) {
        ++i;
      }
      out.push_back({TokenKind::Literal, std::string(s.substr(start, i - start))});
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back({TokenKind::Symbol, std::string(1, c)});
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool isWord(const Token &t, std::string_view word) {
  return t.kind == TokenKind::Word && AsciiEqualFold(t.text, word);
}

bool isName(const Token &t) { return t.kind == TokenKind::Word || t.kind == TokenKind::QuotedName; }

// Symbol tokens always hold exactly one character, so text[0] is their whole text.
bool isSymbol(const Token &t, char c) { return t.kind == TokenKind::Symbol && t.text[0] == c; }

} // namespace

std::optional<PartiQLReadTarget> partiQLReadTarget(std::string_view statement) {
  auto tokens = tokenize(statement);
  if (!tokens || tokens->empty() || !isWord(tokens->front(), "SELECT")) {
    return std::nullopt;
  }
  std::size_t from = 0;
  int froms = 0;
  // Counts every FROM token, including those in nested queries, so a statement with more than one
  // gets no target.
  for (std::size_t i = 0; i < tokens->size(); ++i) {
    if (isWord((*tokens)[i], "FROM")) {
      from = i;
      ++froms;
    }
  }
  if (froms != 1) {
    return std::nullopt;
  }
  const auto &t = *tokens;
  std::size_t i = from + 1;
  if (i >= t.size() || !isName(t[i])) {
    return std::nullopt;
  }
  PartiQLReadTarget target{t[i].text, {}};
  ++i;
  // A '.' after the table must be followed by an index name; the check that follows then rejects
  // anything other than the end or WHERE, such as a second dot.
  if (i < t.size() && isSymbol(t[i], '.')) {
    if (i + 1 >= t.size() || !isName(t[i + 1])) {
      return std::nullopt;
    }
    target.index = t[i + 1].text;
    i += 2;
  }
  if (i < t.size() && !isWord(t[i], "WHERE")) {
    return std::nullopt;
  }
  return target;
}

} // namespace vex
