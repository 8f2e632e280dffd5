#pragma once

// One generic mechanism maps records to CBOR and decodes them leniently from
// JSON. A record lists its fields once:
//
//   struct QueryStats {
//     std::int64_t executionTimeMs = 0;
//     std::optional<bool> hasNext;
//     static constexpr auto fields() {
//       using S = QueryStats;
//       return std::make_tuple(Field("executionTimeMs", &S::executionTimeMs),
//                              Field("hasNext", &S::hasNext, kOmitEmpty));
//     }
//   };
//
// Presence: kAlways fields are always written (an empty list as [], an absent
// optional as null); kOmitEmpty fields are left out when empty text, zero,
// false, an empty list or map, or an absent optional. An std::optional<T>
// field with kOmitEmpty is "absent or a value": a present false or 0 is written.
//
// Decoding follows the host's JSON rules: a key matches a field exactly, else
// without regard to ASCII case; each member in document order sets its field,
// so the last occurrence wins; members the record lacks are ignored; null
// leaves a field as it was; a value of the wrong JSON kind is a failure, yet
// the other fields are still filled; integers must be whole numbers in range;
// byte fields are standard base64 text.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/platform/base64.h"
#include "backend/platform/cbor.h"
#include "backend/platform/json.h"
#include "backend/platform/result.h"
#include "backend/platform/secret_bytes.h"
#include "backend/platform/text.h"
#include "backend/platform/value.h"

namespace vex {

enum class Presence { Always, OmitEmpty };
inline constexpr Presence kAlways = Presence::Always;
inline constexpr Presence kOmitEmpty = Presence::OmitEmpty;

template <class R, class T> struct FieldDesc {
  const char *key;
  T R::*member;
  Presence presence;
};

template <class R, class T>
constexpr FieldDesc<R, T> Field(const char *key, T R::*member, Presence p = kAlways) {
  return {key, member, p};
}

template <class T>
concept Record = requires {
  T::fields();
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};

// ---------------------------------------------------------------- emptiness

template <class T> bool IsEmptyField(const T &v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, SecretBytes>) {
    return true; // secrets never leave the process
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.isNull() || (v.kind() == Value::Kind::List && v.asList().empty()) ||
           (v.kind() == Value::Kind::Map && v.asMap().empty());
  } else if constexpr (std::is_same_v<T, JsonNode>) {
    return v.isNull() || (v.kind == JsonNode::Kind::Object && v.members.empty()) ||
           (v.kind == JsonNode::Kind::Array && v.items.empty());
  } else {
    return false; // a nested record by value is always written
  }
}

// ---------------------------------------------------------------- CBOR out

void EncodeJsonNodeCbor(CborWriter &w, const JsonNode &n);

template <class T> void EncodeCbor(CborWriter &w, const T &v);

template <Record R> void EncodeRecordCbor(CborWriter &w, const R &r) {
  constexpr auto fs = R::fields();
  std::size_t n = 0;
  std::apply(
      [&](const auto &...f) {
        ((n += (f.presence == kAlways || !IsEmptyField(r.*(f.member))) ? 1 : 0), ...);
      },
      fs);
  w.MapHeader(n);
  std::apply(
      [&](const auto &...f) {
        (
            [&] {
              const auto &fv = r.*(f.member);
              if (f.presence == kAlways || !IsEmptyField(fv)) {
                w.AsciiText(f.key);
                EncodeCbor(w, fv);
              }
            }(),
            ...);
      },
      fs);
}

template <class T> void EncodeCbor(CborWriter &w, const T &v) {
  if constexpr (Record<T>) {
    EncodeRecordCbor(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.Text(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.ByteString(v);
  } else if constexpr (std::is_same_v<T, SecretBytes>) {
    w.Null();
  } else if constexpr (std::is_same_v<T, Value>) {
    w.Write(v);
  } else if constexpr (std::is_same_v<T, JsonNode>) {
    EncodeJsonNodeCbor(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      EncodeCbor(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.ArrayHeader(v.size());
    for (const auto &e : v)
      EncodeCbor(w, e);
  } else {
    static_assert(sizeof(T) == 0, "type has no CBOR form");
  }
}

// A borrowed, type-erased value to encode later (the "data" of a response).
class CborRef {
public:
  CborRef() = default;
  template <class T>
  CborRef(const T &v)
      : p_(&v),
        fn_([](CborWriter &w, const void *p) { EncodeCbor(w, *static_cast<const T *>(p)); }) {}
  bool empty() const { return p_ == nullptr; }
  void Encode(CborWriter &w) const { fn_(w, p_); }

private:
  const void *p_ = nullptr;
  void (*fn_)(CborWriter &, const void *) = nullptr;
};

// ---------------------------------------------------------------- JSON in

// Collects the first failure of a decode while decoding goes on.
class JsonDecodeState {
public:
  void Fail(std::string message) {
    if (!failed_) {
      failed_ = true;
      first_ = Error(std::move(message));
    }
  }
  bool failed() const { return failed_; }
  const Error &error() const { return first_; }

private:
  bool failed_ = false;
  Error first_;
};

const char *JsonKindName(JsonNode::Kind k);

template <class T>
void DecodeJsonInto(const JsonNode &n, T &out, JsonDecodeState &st, std::string_view where);

template <class Int> bool ParseStrictInt(const std::string &text, Int &out) {
  // A JSON integer: no fraction, no exponent, in range.
  if (text.find_first_of(".eE") != std::string::npos)
    return false;
  const char *b = text.data();
  const char *e = b + text.size();
  if constexpr (std::is_unsigned_v<Int>) {
    if (b != e && *b == '-')
      return false;
  }
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

template <Record R>
void DecodeRecordJson(const JsonNode &n, R &out, JsonDecodeState &st, std::string_view where) {
  if (n.isNull())
    return;
  if (n.kind != JsonNode::Kind::Object) {
    st.Fail("json: cannot unmarshal " + std::string(JsonKindName(n.kind)) + " into " +
            std::string(where));
    return;
  }
  constexpr auto fs = R::fields();
  for (const auto &member : n.members) {
    // Plain references: lambdas may not capture structured bindings before
    // clang 16.
    const std::string &key = member.first;
    const JsonNode &val = member.second;
    bool matched = false;
    // Exact key first, then without regard to case.
    std::apply(
        [&](const auto &...f) {
          (
              [&] {
                if (!matched && key == f.key) {
                  matched = true;
                  DecodeJsonInto(val, out.*(f.member), st, f.key);
                }
              }(),
              ...);
        },
        fs);
    if (matched)
      continue;
    std::apply(
        [&](const auto &...f) {
          (
              [&] {
                if (!matched && AsciiEqualFold(key, f.key)) {
                  matched = true;
                  DecodeJsonInto(val, out.*(f.member), st, f.key);
                }
              }(),
              ...);
        },
        fs);
  }
}

template <class T>
void DecodeJsonInto(const JsonNode &n, T &out, JsonDecodeState &st, std::string_view where) {
  using K = JsonNode::Kind;
  if constexpr (std::is_same_v<T, JsonNode>) {
    if (!n.isNull())
      out = n;
    return;
  } else {
    if (n.isNull())
      return;
    auto mismatch = [&](const char *want) {
      st.Fail("json: cannot unmarshal " + std::string(JsonKindName(n.kind)) + " into field " +
              std::string(where) + " of type " + want);
    };
    if constexpr (Record<T>) {
      DecodeRecordJson(n, out, st, where);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (n.kind != K::Bool)
        return mismatch("bool");
      out = n.boolean;
    } else if constexpr (std::is_integral_v<T>) {
      if (n.kind != K::Number)
        return mismatch("integer");
      T v{};
      if (!ParseStrictInt(n.text, v)) {
        st.Fail("json: cannot unmarshal number " + n.text + " into field " + std::string(where) +
                " of type integer");
        return;
      }
      out = v;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (n.kind != K::Number)
        return mismatch("number");
      double d = 0;
      auto [p, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
      if (ec != std::errc() || p != n.text.data() + n.text.size()) {
        st.Fail("json: cannot unmarshal number " + n.text + " into field " + std::string(where));
        return;
      }
      out = static_cast<T>(d);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (n.kind != K::String)
        return mismatch("string");
      out = n.text;
    } else if constexpr (std::is_same_v<T, Bytes>) {
      if (n.kind != K::String)
        return mismatch("[]byte");
      auto b = Base64Decode(n.text);
      if (!b.ok()) {
        st.Fail(b.error().message());
        return;
      }
      out = std::move(b).value();
    } else if constexpr (std::is_same_v<T, SecretBytes>) {
      if (n.kind != K::String)
        return mismatch("[]byte");
      auto b = Base64DecodeSecret(n.text);
      if (!b.ok()) {
        st.Fail(b.error().message());
        return;
      }
      out = std::move(b).value();
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type v{};
      if (out.has_value())
        v = *out;
      JsonDecodeState inner;
      DecodeJsonInto(n, v, inner, where);
      if (inner.failed()) {
        st.Fail(inner.error().message());
        // A record still keeps the fields that did decode.
        if constexpr (!Record<typename T::value_type>)
          return;
      }
      out = std::move(v);
    } else if constexpr (IsVector<T>::value) {
      if (n.kind != K::Array)
        return mismatch("array");
      T v;
      v.reserve(n.items.size());
      for (const auto &item : n.items) {
        typename T::value_type e{};
        DecodeJsonInto(item, e, st, where);
        v.push_back(std::move(e));
      }
      out = std::move(v);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON decoding");
    }
  }
}

// Decodes a JSON node into a record; on failure the record still holds every
// field that decoded.
template <Record R> Status DecodeJson(const JsonNode &n, R &out) {
  JsonDecodeState st;
  DecodeRecordJson(n, out, st, "record");
  if (st.failed())
    return st.error();
  return {};
}

template <Record R> Status DecodeJson(std::string_view text, R &out) {
  auto n = ParseJson(text);
  if (!n.ok())
    return n.error();
  return DecodeJson(*n, out);
}

} // namespace vex
