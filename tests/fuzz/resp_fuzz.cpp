// The RESP reader: whatever a server sends, fed whole or a few bytes at a
// time, gives the same replies and the same failure, and never crashes or
// recurses (a reply nested to any depth is read on the heap).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/platform/redis/resp.h"
#include "fuzz/fuzz_check.h"

namespace {

using vex::redis::Reply;
using vex::redis::RespReader;

// A reply's shape, walked without recursion.
std::string Shape(const Reply &r) {
  std::string out;
  std::vector<const Reply *> todo{&r};
  while (!todo.empty()) {
    const Reply *x = todo.back();
    todo.pop_back();
    out += std::to_string(static_cast<int>(x->type));
    out += ':' + std::to_string(x->str.size()) + ':' + std::to_string(x->integer) + ':' +
           std::to_string(x->elements.size()) + ';';
    for (auto it = x->elements.rbegin(); it != x->elements.rend(); ++it) {
      todo.push_back(&*it);
    }
  }
  return out;
}

// Every reply the reader gives for the input fed in pieces of step bytes
// (0: all at once), then "!" if it failed.
std::string ReadAll(const std::uint8_t *data, std::size_t size, std::size_t step) {
  RespReader reader;
  std::string out;
  std::size_t fed = 0;
  while (true) {
    auto next = reader.Next();
    if (!next.ok()) {
      return out + "!";
    }
    if (next->has_value()) {
      out += Shape(**next) + "|";
      continue;
    }
    if (fed == size) {
      return out;
    }
    const std::size_t n = step == 0 ? size - fed : std::min(step, size - fed);
    reader.Feed(reinterpret_cast<const char *>(data) + fed, n);
    fed += n;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t step = 1 + data[0] % 7;
  const std::string whole = ReadAll(data + 1, size - 1, 0);
  const std::string pieces = ReadAll(data + 1, size - 1, step);
  if (whole != pieces) {
    vex::fuzz::Fail("replies differ when the same bytes arrive in pieces");
  }
  return 0;
}
