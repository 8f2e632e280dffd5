#include "backend/platform/json.h"

#include <charconv>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/platform/base64.h"
#include "backend/platform/cbor.h"
#include "backend/platform/record.h"

namespace vex {

namespace {

// Deeper documents are refused: every walk over a node tree is recursive, and
// a 10 MiB line of "[" must not overflow the stack.
constexpr std::size_t kMaxDepth = 10000;

class TreeBuilder {
public:
  using json = nlohmann::json;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return Put(JsonNode{}); }
  bool boolean(bool b) {
    JsonNode n;
    n.kind = JsonNode::Kind::Bool;
    n.boolean = b;
    return Put(std::move(n));
  }
  bool number_integer(json::number_integer_t v) { return Number(std::to_string(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return Number(std::to_string(v)); }
  bool number_float(json::number_float_t, const string_t &raw) { return Number(raw); }
  bool string(string_t &s) {
    JsonNode n;
    n.kind = JsonNode::Kind::String;
    n.text = std::move(s);
    return Put(std::move(n));
  }
  bool binary(binary_t &) { return false; }
  bool start_object(std::size_t) { return Open(JsonNode::Kind::Object); }
  bool key(string_t &k) {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(JsonNode::Kind::Array); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) {
    error_ = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " prefix.
    if (auto p = error_.find("] "); p != std::string::npos && error_.rfind("[json.", 0) == 0) {
      error_ = error_.substr(p + 2);
    }
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string &error() const { return error_; }
  JsonNode takeRoot() { return std::move(root_); }

private:
  bool Number(std::string text) {
    JsonNode n;
    n.kind = JsonNode::Kind::Number;
    n.text = std::move(text);
    return Put(std::move(n));
  }

  JsonNode *Slot() {
    if (stack_.empty())
      return &root_;
    JsonNode *top = stack_.back();
    if (top->kind == JsonNode::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    top->members.emplace_back(std::move(pendingKey_), JsonNode{});
    return &top->members.back().second;
  }

  bool Put(JsonNode n) {
    *Slot() = std::move(n);
    return true;
  }

  bool Open(JsonNode::Kind k) {
    if (stack_.size() >= kMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    JsonNode *slot = Slot();
    slot->kind = k;
    stack_.push_back(slot);
    return true;
  }

  bool Close() {
    stack_.pop_back();
    return true;
  }

  JsonNode root_;
  // Pointers into the tree stay valid: a container only grows while it is
  // the innermost open one, and its children are never touched after close.
  std::vector<JsonNode *> stack_;
  std::string pendingKey_;
  std::string error_;
  bool tooDeep_ = false;
};

void AppendNumber(std::string &out, double d) {
  char buf[32];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  out.append(buf, p);
}

bool AppendValue(std::string &out, const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    out += "null";
    return true;
  case Value::Kind::Bool:
    out += v.asBool() ? "true" : "false";
    return true;
  case Value::Kind::Int:
    out += std::to_string(v.asInt());
    return true;
  case Value::Kind::Uint:
    out += std::to_string(v.asUint());
    return true;
  case Value::Kind::Float32:
    if (!std::isfinite(v.asFloat32()))
      return false;
    {
      char buf[32];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.asFloat32());
      (void)ec;
      out.append(buf, p);
    }
    return true;
  case Value::Kind::Float64:
    if (!std::isfinite(v.asFloat64()))
      return false;
    AppendNumber(out, v.asFloat64());
    return true;
  case Value::Kind::Text:
    AppendJsonString(out, v.asText());
    return true;
  case Value::Kind::Bytes:
    out.push_back('"');
    out += Base64Encode(v.asBytes());
    out.push_back('"');
    return true;
  case Value::Kind::NumberText:
    out += v.asNumberText().text;
    return true;
  case Value::Kind::List: {
    out.push_back('[');
    bool first = true;
    for (const auto &e : v.asList()) {
      if (!first)
        out.push_back(',');
      first = false;
      if (!AppendValue(out, e))
        return false;
    }
    out.push_back(']');
    return true;
  }
  case Value::Kind::Map: {
    out.push_back('{');
    bool first = true;
    for (const auto &[k, e] : v.asMap()) {
      if (!first)
        out.push_back(',');
      first = false;
      AppendJsonString(out, k);
      out.push_back(':');
      if (!AppendValue(out, e))
        return false;
    }
    out.push_back('}');
    return true;
  }
  case Value::Kind::BigInt: {
    // Decimal digits of the magnitude by repeated division; values here are
    // rarely long, and this only serves measurement and debugging.
    Bytes m = v.asBigInt().magnitude;
    std::string digits;
    bool nonzero = true;
    while (nonzero) {
      nonzero = false;
      unsigned rem = 0;
      for (auto &b : m) {
        const unsigned cur = rem * 256 + b;
        b = static_cast<std::uint8_t>(cur / 10);
        rem = cur % 10;
        if (b != 0)
          nonzero = true;
      }
      digits.push_back(static_cast<char>('0' + rem));
    }
    while (digits.size() > 1 && digits.back() == '0')
      digits.pop_back();
    if (v.asBigInt().negative && digits != "0")
      digits.push_back('-');
    out.append(digits.rbegin(), digits.rend());
    return true;
  }
  case Value::Kind::Time:
    if (v.asTime().isZero) {
      out += "null";
    } else {
      out += std::to_string(v.asTime().unixSeconds);
    }
    return true;
  }
  return false;
}

std::size_t DecimalDigits(std::uint64_t m) {
  std::size_t n = 1;
  while (m >= 10) {
    m /= 10;
    ++n;
  }
  return n;
}

std::size_t JsonStringSize(std::string_view s) {
  std::size_t n = 2;
  for (unsigned char c : s) {
    if (JsonShortEscape(c) != nullptr) {
      n += 2;
    } else {
      n += c < 0x20 ? 6 : 1;
    }
  }
  return n;
}

void AppendNode(std::string &out, const JsonNode &n) {
  switch (n.kind) {
  case JsonNode::Kind::Null:
    out += "null";
    break;
  case JsonNode::Kind::Bool:
    out += n.boolean ? "true" : "false";
    break;
  case JsonNode::Kind::Number:
    out += n.text;
    break;
  case JsonNode::Kind::String:
    AppendJsonString(out, n.text);
    break;
  case JsonNode::Kind::Array: {
    out.push_back('[');
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      if (i)
        out.push_back(',');
      AppendNode(out, n.items[i]);
    }
    out.push_back(']');
    break;
  }
  case JsonNode::Kind::Object: {
    out.push_back('{');
    for (std::size_t i = 0; i < n.members.size(); ++i) {
      if (i)
        out.push_back(',');
      AppendJsonString(out, n.members[i].first);
      out.push_back(':');
      AppendNode(out, n.members[i].second);
    }
    out.push_back('}');
    break;
  }
  }
}

} // namespace

const JsonNode *JsonNode::find(std::string_view key) const {
  const JsonNode *found = nullptr;
  for (const auto &[k, v] : members) {
    if (k == key)
      found = &v;
  }
  return found;
}

Result<JsonNode> ParseJson(std::string_view text) {
  TreeBuilder b;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) {
    if (b.tooDeep())
      return Error("json: exceeded max depth");
    return Error("json: " + (b.error().empty() ? std::string("invalid document") : b.error()));
  }
  return b.takeRoot();
}

void AppendJsonString(std::string &out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    if (const char *esc = JsonShortEscape(c)) {
      out += esc;
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string ToJsonText(const JsonNode &node) {
  std::string out;
  AppendNode(out, node);
  return out;
}

Result<std::string> ToJsonText(const Value &v) {
  std::string out;
  if (!AppendValue(out, v))
    return Error("json: unsupported value: NaN or Inf");
  return out;
}

std::size_t JsonSize(const Value &v) {
  switch (v.kind()) {
  case Value::Kind::Null:
    return 4;
  case Value::Kind::Bool:
    return v.asBool() ? 4 : 5;
  case Value::Kind::Text:
    return JsonStringSize(v.asText());
  case Value::Kind::Bytes:
    return 2 + (v.asBytes().size() + 2) / 3 * 4;
  case Value::Kind::NumberText:
    return v.asNumberText().text.size();
  case Value::Kind::Int: {
    const std::int64_t i = v.asInt();
    std::uint64_t m = i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
    return (i < 0 ? 1 : 0) + DecimalDigits(m);
  }
  case Value::Kind::Uint:
    return DecimalDigits(v.asUint());
  case Value::Kind::Float32: {
    if (!std::isfinite(v.asFloat32()))
      return std::isnan(v.asFloat32()) ? 3 : 4;
    char buf[32];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.asFloat32()).ptr - buf);
  }
  case Value::Kind::Float64: {
    if (!std::isfinite(v.asFloat64()))
      return std::isnan(v.asFloat64()) ? 3 : 4;
    char buf[32];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v.asFloat64()).ptr - buf);
  }
  case Value::Kind::List: {
    std::size_t n = 2;
    const auto &l = v.asList();
    for (const auto &e : l)
      n += JsonSize(e);
    if (l.size() > 1)
      n += l.size() - 1;
    return n;
  }
  case Value::Kind::Map: {
    std::size_t n = 2;
    const auto &m = v.asMap();
    for (const auto &[k, e] : m)
      n += JsonStringSize(k) + 1 + JsonSize(e);
    if (m.size() > 1)
      n += m.size() - 1;
    return n;
  }
  default:
    break;
  }
  std::string out;
  AppendValue(out, v);
  return out.size();
}

void EncodeJsonNodeCbor(CborWriter &w, const JsonNode &n) {
  switch (n.kind) {
  case JsonNode::Kind::Null:
    w.Null();
    break;
  case JsonNode::Kind::Bool:
    w.Bool(n.boolean);
    break;
  case JsonNode::Kind::Number: {
    std::int64_t i = 0;
    std::uint64_t u = 0;
    if (ParseStrictInt(n.text, i)) {
      w.Int(i);
    } else if (ParseStrictInt(n.text, u)) {
      w.Uint(u);
    } else {
      double d = 0;
      std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
      w.Float64(d);
    }
    break;
  }
  case JsonNode::Kind::String:
    w.Text(n.text);
    break;
  case JsonNode::Kind::Array:
    w.ArrayHeader(n.items.size());
    for (const auto &e : n.items)
      EncodeJsonNodeCbor(w, e);
    break;
  case JsonNode::Kind::Object:
    w.MapHeader(n.members.size());
    for (const auto &[k, e] : n.members) {
      w.Text(k);
      EncodeJsonNodeCbor(w, e);
    }
    break;
  }
}

const char *JsonKindName(JsonNode::Kind k) {
  switch (k) {
  case JsonNode::Kind::Null:
    return "null";
  case JsonNode::Kind::Bool:
    return "bool";
  case JsonNode::Kind::Number:
    return "number";
  case JsonNode::Kind::String:
    return "string";
  case JsonNode::Kind::Array:
    return "array";
  case JsonNode::Kind::Object:
    return "object";
  }
  return "value";
}

} // namespace vex
