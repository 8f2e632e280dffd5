/*
 * Checks the bytes CborWriter emits for single values of each kind by rendering the writer's
 * buffer as hex and comparing it with the expected encoding.
 */
#include "backend/platform/cbor.h"

#include <gtest/gtest.h>

#include "support/cbor_testing.h"

namespace vex {
namespace {

using testing::Hex;

TEST(Cbor, ScalarForms) {
  struct Case {
    const char *name;
    Value v;
    const char *hex;
  };
  // Some cases pin equivalences: a BigInt small enough for a plain head encodes exactly like the
  // integer Value with the same number, and a zero TimePoint flagged true encodes like null.
  // Floats and doubles each keep their own width.
  const Case cases[] = {
      {"zero", Value(0), "00"},
      {"23", Value(23), "17"},
      {"24", Value(24), "1818"},
      {"256", Value(256), "190100"},
      {"-1", Value(-1), "20"},
      {"-25", Value(-25), "3818"},
      {"int64 min", Value(std::numeric_limits<std::int64_t>::min()), "3b7fffffffffffffff"},
      {"uint64 max", Value(std::numeric_limits<std::uint64_t>::max()), "1bffffffffffffffff"},
      {"f64 keeps width", Value(1.5), "fb3ff8000000000000"},
      {"f32 keeps width", Value(1.5f), "fa3fc00000"},
      {"nan", Value(std::numeric_limits<double>::quiet_NaN()), "f97e00"},
      {"+inf", Value(std::numeric_limits<double>::infinity()), "f97c00"},
      {"-inf f32", Value(-std::numeric_limits<float>::infinity()), "f9fc00"},
      {"null", Value(), "f6"},
      {"true", Value(true), "f5"},
      {"text", Value("a"), "6161"},
      {"ill-formed text replaced", Value(std::string("a\xff")), "6461efbfbd"},
      {"bytes untagged", Value(Bytes{1, 2}), "420102"},
      {"bignum fits head", Value(BigInt{false, {0x01, 0x00}}), "190100"},
      {"negative bignum fits head", Value(BigInt{true, {0x01}}), "20"},
      {"bignum tag 2", Value(BigInt{false, {1, 0, 0, 0, 0, 0, 0, 0, 0}}), "c249010000000000000000"},
      {"bignum tag 3", Value(BigInt{true, {1, 0, 0, 0, 0, 0, 0, 0, 0}}), "c348ffffffffffffffff"},
      {"zero time is null", Value(TimePoint{0, true}), "f6"},
      {"time seconds", Value(TimePoint{60, false}), "183c"},
      {"union", Value::Union("n", Value(1)), "a26576616c75650163746167616e"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new writer per case keeps one case's bytes from prefixing the next.
    CborWriter w;
    w.Write(c.v);
    EXPECT_EQ(Hex(w.bytes()), c.hex);
  }
}

} // namespace
} // namespace vex
