#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "backend/platform/cbor.h"
#include "backend/platform/record.h"

namespace vex::testing {

// The CBOR bytes our writer produces for v.
template <class T> std::string Cbor(const T &v) {
  CborWriter w;
  EncodeCbor(w, v);
  return w.take();
}

// Lower-case hex of the bytes, for comparing encodings against literals.
std::string Hex(const std::string &s);

// The CBOR of v read back as JSON text; ordered_json keeps the keys in the
// order the encoder wrote them, which is what the declared-order checks need.
template <class T> std::string CborAsJson(const T &v) {
  std::string bytes = Cbor(v);
  return nlohmann::ordered_json::from_cbor(bytes.begin(), bytes.end()).dump();
}

} // namespace vex::testing
