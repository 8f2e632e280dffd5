#pragma once

// The shared records of the service core: connection requests, results,
// parameters and TLS settings. Every record lists its fields once (record.h)
// for CBOR encoding and lenient JSON decoding.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/platform/record.h"

namespace vex {

// How an engine writes bound-parameter placeholders.
enum class ParamPlaceholderStyle : int {
  PlaceholderQuestion = 0, // "?"
  PlaceholderDollar = 1,   // "$1", "$2", ... counted over all arguments
  PlaceholderCQL = 2,      // "?", and "//" also opens a line comment
};

struct ParamValue {
  std::string key;
  std::string value;
  bool isNull = false;
  bool isList = false;
  static constexpr auto fields() {
    using S = ParamValue;
    return std::make_tuple(Field("key", &S::key), Field("value", &S::value),
                           Field("isNull", &S::isNull), Field("isList", &S::isList));
  }
};

struct SSLConfig {
  std::string mode;
  std::string rootCertPath;
  std::string clientCertPath;
  std::string clientKeyPath;
  static constexpr auto fields() {
    using S = SSLConfig;
    return std::make_tuple(Field("mode", &S::mode),
                           Field("rootCertPath", &S::rootCertPath, kOmitEmpty),
                           Field("clientCertPath", &S::clientCertPath, kOmitEmpty),
                           Field("clientKeyPath", &S::clientKeyPath, kOmitEmpty));
  }
};

} // namespace vex
