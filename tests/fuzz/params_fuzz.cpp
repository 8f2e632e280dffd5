// Parameter rewriting: never a fault, a text without records comes back as
// it was, and no byte of a value ever reaches the rewritten text.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/service/params.h"
#include "fuzz/fuzz_check.h"

namespace {

using vex::fuzz::Fail;

// Every value carries this byte, and the texts never do: finding it in the
// rewritten text means a value was pasted into the statement.
constexpr char kMark = '\x01';

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto style = static_cast<vex::ParamPlaceholderStyle>(in.ConsumeIntegralInRange<int>(0, 2));
  std::vector<vex::ParamValue> params;
  const int n = in.ConsumeIntegralInRange<int>(0, 5);
  static const char *const kKeys[] = {"a", "b", "id", "$1", "$2", "?", "x_1"};
  for (int i = 0; i < n; ++i) {
    vex::ParamValue p;
    p.key = in.ConsumeBool() ? std::string(kKeys[in.ConsumeIntegralInRange<int>(0, 6)])
                             : in.ConsumeRandomLengthString(6);
    p.value = in.ConsumeRandomLengthString(16) + kMark;
    p.isNull = in.ConsumeBool();
    p.isList = in.ConsumeBool();
    params.push_back(std::move(p));
  }
  std::string sql = in.ConsumeRemainingBytesAsString();
  std::erase(sql, kMark);
  for (auto &p : params)
    std::erase(p.key, kMark);

  const vex::RewrittenParams r = vex::RewriteParams(sql, params, style);
  if (r.sql.find(kMark) != std::string::npos)
    Fail("a value reached the rewritten text", sql);
  for (const vex::Value &a : r.args)
    if (!a.isNull() && a.kind() != vex::Value::Kind::Text)
      Fail("an argument that is neither text nor null", sql);

  const vex::RewrittenParams plain = vex::RewriteParams(sql, {}, style);
  if (plain.sql != sql || !plain.args.empty())
    Fail("a text without records was changed", sql);

  if (style == vex::ParamPlaceholderStyle::PlaceholderDollar) {
    for (std::size_t k = 1; k <= r.args.size(); ++k)
      if (r.sql.find("$" + std::to_string(k)) == std::string::npos)
        Fail("an argument without its placeholder", sql);
  }
  return 0;
}
