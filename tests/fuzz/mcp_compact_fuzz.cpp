// The MCP bridge's compaction: it accepts every JSON text the request
// decoder accepts, what it gives is the same JSON value with nothing left to
// remove, and it never faults on any other body.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/mcp_json_scan.h"
#include "backend/platform/json.h"
#include "fuzz/fuzz_check.h"

namespace {

using vex::fuzz::Fail;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string body(reinterpret_cast<const char *>(data), size);
  auto compact = vex::compactJSON(body);
  (void)vex::hasJSONRPCID(body);
  auto tree = vex::ParseJson(body);
  if (!compact.ok()) {
    // Bodies shorter than the bridge's nesting limit cannot reach it.
    if (tree.ok() && size < 10000)
      Fail("compaction refused valid JSON", body);
    return 0;
  }
  auto again = vex::compactJSON(*compact);
  if (!again.ok() || *again != *compact)
    Fail("compacted text compacts further", body);
  if (vex::hasJSONRPCID(*compact) != vex::hasJSONRPCID(body))
    Fail("compaction changed whether the message has an id", body);
  if (tree.ok()) {
    auto after = vex::ParseJson(*compact);
    if (!after.ok())
      Fail("compacted text no longer parses", body);
    if (vex::ToJsonText(*after) != vex::ToJsonText(*tree))
      Fail("compaction changed the JSON value", body);
  }
  return 0;
}
