/*
 * Case helpers that touch only ASCII letters, a hex digit reader, a quoter for error messages and
 * a whitespace trimmer. QuotedText reads its input one UTF-8 sequence at a time through
 * DecodeUTF8. It then either copies the sequence's bytes as they are or writes an escape,
 * depending on a named control, isVisible and the code point's size. appendHex writes the
 * fixed-width lowercase hex that every numeric escape uses.
 */
#include "backend/platform/text.h"

#include "backend/platform/utf8.h"

namespace vex {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

namespace {

// Only 'A'..'Z' change, so bytes of 0x80 and above pass through even where char is signed, since
// negative values fail the range test.
char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    c = lowerByte(c);
  }
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folding both sides byte by byte keeps UTF-8 bytes compared exactly, so "É" and "é" stay
    // different.
    if (lowerByte(a[i]) != lowerByte(b[i]))
      return false;
  }
  return true;
}

bool AsciiHasPrefixFold(std::string_view s, std::string_view prefix) {
  // The size test comes first so a prefix longer than s is rejected without building a shorter
  // slice to compare.
  return s.size() >= prefix.size() && AsciiEqualFold(s.substr(0, prefix.size()), prefix);
}

} // namespace vex

namespace vex {
namespace {

// Characters that are not letters, marks, numbers, punctuation, symbols or the
// ASCII space: the controls, the other spaces and the invisible format
// characters, plus private use and the non-characters.
bool isVisible(char32_t cp) {
  // C0 controls, DEL and the C1 controls (0x7F..0x9F) are all invisible.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
    return false;
  }
  // (cp & 0xFFFE) == 0xFFFE catches the last two code points of every plane, e.g. 0xFFFE, 0x1FFFF,
  // 0x10FFFE.
  if (cp == 0xA0 || cp == 0xAD || cp == 0x061C || cp == 0x1680 || cp == 0x180E ||
      (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF ||
      (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE ||
      (cp >= 0xFDD0 && cp <= 0xFDEF) || cp >= 0xF0000) {
    return false;
  }
  // The remaining format characters: Arabic and Syriac marks, shorthand and
  // musical format controls, tags.
  static constexpr char32_t kFormat[][2] = {
      {0x600, 0x605},     {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},
      {0x8E2, 0x8E2},     {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto &r : kFormat) {
    if (cp >= r[0] && cp <= r[1]) {
      return false;
    }
  }
  return true;
}

void appendHex(std::string &out, char32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The shift walks down from the top digit, so digits=2 with v=0x7F writes "7f" and digits=4 with
  // v=0xA0 writes "00a0"; higher bits of v are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

} // namespace

std::string QuotedText(std::string_view s) {
  std::string out;
  // Escapes can make the output longer; the reserve only covers the common case of plain text and
  // the two quotes.
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = DecodeUTF8(s, i, cp);
    // An ill-formed byte is escaped alone and scanning resumes at the next byte, so "\xC3("
    // becomes \xc3 followed by '('.
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (isVisible(cp)) {
        // The original bytes are copied rather than re-encoded from cp.
        out.append(s.substr(i, n));
      } else if (cp < 0x80) {
        out += "\\x";
        appendHex(out, cp, 2);
      } else if (cp < 0x10000) {
        out += "\\u";
        appendHex(out, cp, 4);
      } else {
        out += "\\U";
        appendHex(out, cp, 8);
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  return TrimWhere(s, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  });
}

} // namespace vex
