// JSON cells as the documents they hold.

#include "backend/service/duckdb/duckdb_values_detail.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "backend/platform/json.h"

// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {
namespace duckdb_values_detail {

// A JSON number, exact for integers of any size.
Value jsonNumber(const std::string &text) {
  if (text.find_first_of(".eE") == std::string::npos) {
    std::int64_t i = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), i);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      return Value(static_cast<long long>(i));
    }
    std::uint64_t u = 0;
    r = std::from_chars(text.data(), text.data() + text.size(), u);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
      return Value(static_cast<unsigned long long>(u));
    }
    BigInt b;
    std::size_t start = 0;
    if (!text.empty() && text[0] == '-') {
      b.negative = true;
      start = 1;
    }
    for (std::size_t k = start; k < text.size(); ++k) {
      unsigned carry = static_cast<unsigned>(text[k] - '0');
      for (std::size_t j = b.magnitude.size(); j-- > 0;) {
        const unsigned v = b.magnitude[j] * 10u + carry;
        b.magnitude[j] = static_cast<std::uint8_t>(v & 0xFF);
        carry = v >> 8;
      }
      while (carry != 0) {
        b.magnitude.insert(b.magnitude.begin(), static_cast<std::uint8_t>(carry & 0xFF));
        carry >>= 8;
      }
    }
    return Value(std::move(b));
  }
  return Value(std::strtod(text.c_str(), nullptr));
}

// The decoded document; an object's repeated key keeps its last value.
Value jsonValue(const JsonNode &n) {
  switch (n.kind) {
  case JsonNode::Kind::Null:
    return Value();
  case JsonNode::Kind::Bool:
    return Value(n.boolean);
  case JsonNode::Kind::Number:
    return jsonNumber(n.text);
  case JsonNode::Kind::String:
    return Value(n.text);
  case JsonNode::Kind::Array: {
    Value::List list;
    list.reserve(n.items.size());
    for (const auto &item : n.items) {
      list.push_back(jsonValue(item));
    }
    return Value(std::move(list));
  }
  case JsonNode::Kind::Object: {
    Value::Map map;
    map.reserve(n.members.size());
    // Where each key went in map, so that a document of many keys is read in
    // linear time; the views point into n, which outlives the index.
    std::unordered_map<std::string_view, std::size_t> at;
    at.reserve(n.members.size());
    for (const auto &[key, member] : n.members) {
      auto [it, fresh] = at.try_emplace(key, map.size());
      if (fresh) {
        map.emplace_back(key, jsonValue(member));
      } else {
        map[it->second].second = jsonValue(member);
      }
    }
    return Value(std::move(map));
  }
  }
  return Value();
}

Value jsonCell(std::string_view text) {
  auto doc = ParseJson(text);
  if (!doc.ok()) {
    return Value(std::string(text));
  }
  return jsonValue(*doc);
}

} // namespace duckdb_values_detail

} // namespace vex
