// The request line: the lenient JSON reader and the record decoder take any
// line without a fault, and a tree the reader accepts is written out as JSON
// text that reads back as the same tree.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/platform/cbor.h"
#include "backend/platform/json.h"
#include "backend/platform/record.h"
#include "backend/request_loop.h"
#include "backend/service/records.h"
#include "fuzz/fuzz_check.h"
#include "support/cbor_reader.h"

namespace {

using vex::fuzz::Fail;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char *>(data), size);
  auto node = vex::ParseJson(line);
  if (!node.ok())
    return 0;
  const std::string text = vex::ToJsonText(*node);
  auto back = vex::ParseJson(text);
  if (!back.ok())
    Fail("the JSON text of a tree does not read back", line);
  if (vex::ToJsonText(*back) != text)
    Fail("the JSON text of a tree reads back as another tree", line);

  // As the request loop reads a line: the envelope, then the payload as the
  // richest record an action decodes (nested records, lists, optional
  // fields, integers and booleans).
  vex::Request req;
  (void)vex::DecodeJson(*node, req);
  const vex::JsonNode *payload = node->find("data");
  vex::ConnectParams connect;
  (void)vex::DecodeJson(payload != nullptr ? *payload : *node, connect);
  std::vector<vex::ParamValue> params;
  vex::JsonDecodeState st;
  vex::DecodeJsonInto(*node, params, st, "params");

  // Data that came in goes out again as CBOR, e.g. when echoed in an error.
  vex::CborWriter w;
  vex::EncodeJsonNodeCbor(w, *node);
  if (!vex::testing::ReadCbor(w.bytes()).ok())
    Fail("the CBOR of a tree is not well-formed", line);
  return 0;
}
