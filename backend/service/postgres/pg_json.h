#pragma once

// Exact JSON for PostgreSQL's json and jsonb results. The reader keeps every
// number as the digits the server sent, so a 20-digit integer or a long
// fraction never passes through a double; floatsWhereExact then turns into
// doubles only the numbers a double represents exactly as written. The writer
// gives one canonical text: compact, object members sorted by key, strings
// escaped like the classic encoders that are safe to embed in HTML.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/result.h"
#include "backend/platform/utf8.h"

namespace vex {

// Move-only: documents can nest tens of thousands of levels deep, and a
// copy would recurse as deep; destruction does not.
struct PgJson {
  enum class Kind { Null, Bool, Digits, Float, String, Array, Object };
  PgJson() = default;
  PgJson(PgJson &&) noexcept = default;
  PgJson &operator=(PgJson &&) noexcept = default;
  PgJson(const PgJson &) = delete;
  PgJson &operator=(const PgJson &) = delete;
  ~PgJson();

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0; // Float
  // Digits: the number exactly as sent; String: the decoded content.
  std::string text;
  std::vector<PgJson> items;
  // Sorted by key in byte order, one member per key (the last one sent wins).
  std::vector<std::pair<std::string, PgJson>> members;
};

// Decodes the first JSON value of the bytes, numbers kept as their digits.
// Invalid UTF-8 and lone surrogate escapes in strings become U+FFFD.
Result<PgJson> unmarshalJSONExact(std::string_view bytes);

// Replaces, throughout the value, every number whose double prints back to
// the same exact value as its digits with that double; the others keep their
// digits.
void floatsWhereExact(PgJson &value);

// Compact JSON text: members sorted by key, <, >, & and U+2028/U+2029 written
// as \u escapes, invalid UTF-8 as \ufffd, digits as they are, doubles in the
// shortest text that reads back (exponent form below 1e-6 and from 1e21).
std::string marshalJSONExact(const PgJson &value);

// The shortest JSON text of a finite double, as marshalJSONExact writes it.
std::string jsonFloatText(double f);

// True when both texts are plain decimal numbers (optional sign, digits,
// optional fraction, optional exponent) of the same exact value.
bool exactDecimalEqual(std::string_view a, std::string_view b);

} // namespace vex
