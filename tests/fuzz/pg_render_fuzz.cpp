// PostgreSQL text renderers: whatever text a server sends for a column of
// any known type, rendering it never faults and the cell encodes as
// well-formed CBOR; the exact JSON reader settles after one round of writing
// and reading back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/cbor.h"
#include "backend/service/postgres/pg_json.h"
#include "backend/service/postgres/pg_render.h"
#include "fuzz/fuzz_check.h"
#include "support/cbor_reader.h"

namespace {

using vex::fuzz::Fail;

struct TypeRow {
  std::uint32_t oid;
  const char *name;
  char category;
  std::uint32_t elem;
  std::uint32_t base = 0;
};

// The built-in types of the catalogue and a few a user would create: enum,
// composite, ranges, a domain, an extension type.
constexpr TypeRow kTypes[] = {
    {16, "bool", 'B', 0},
    {17, "bytea", 'U', 0},
    {18, "char", 'Z', 0},
    {20, "int8", 'N', 0},
    {21, "int2", 'N', 0},
    {23, "int4", 'N', 0},
    {25, "text", 'S', 0},
    {26, "oid", 'N', 0},
    {114, "json", 'U', 0},
    {600, "point", 'G', 0},
    {601, "lseg", 'G', 0},
    {602, "path", 'G', 0},
    {603, "box", 'G', 0},
    {604, "polygon", 'G', 0},
    {628, "line", 'G', 0},
    {650, "cidr", 'I', 0},
    {700, "float4", 'N', 0},
    {701, "float8", 'N', 0},
    {718, "circle", 'G', 0},
    {774, "macaddr8", 'U', 0},
    {790, "money", 'N', 0},
    {829, "macaddr", 'U', 0},
    {869, "inet", 'I', 0},
    {1042, "bpchar", 'S', 0},
    {1043, "varchar", 'S', 0},
    {1082, "date", 'D', 0},
    {1083, "time", 'D', 0},
    {1114, "timestamp", 'D', 0},
    {1184, "timestamptz", 'D', 0},
    {1186, "interval", 'T', 0},
    {1266, "timetz", 'D', 0},
    {1560, "bit", 'V', 0},
    {1562, "varbit", 'V', 0},
    {1700, "numeric", 'N', 0},
    {2950, "uuid", 'U', 0},
    {3614, "tsvector", 'U', 0},
    {3802, "jsonb", 'U', 0},
    {3904, "int4range", 'R', 23},
    {3906, "numrange", 'R', 1700},
    {3908, "tsrange", 'R', 1114},
    {3910, "tstzrange", 'R', 1184},
    {3912, "daterange", 'R', 1082},
    {4451, "int4multirange", 'R', 23},
    {1000, "_bool", 'A', 16},
    {1001, "_bytea", 'A', 17},
    {1007, "_int4", 'A', 23},
    {1009, "_text", 'A', 25},
    {1020, "_box", 'A', 603},
    {1017, "_point", 'A', 600},
    {1022, "_float8", 'A', 701},
    {1041, "_inet", 'A', 869},
    {1182, "_date", 'A', 1082},
    {1185, "_timestamptz", 'A', 1184},
    {1187, "_interval", 'A', 1186},
    {1231, "_numeric", 'A', 1700},
    {2951, "_uuid", 'A', 2950},
    {3807, "_jsonb", 'A', 3802},
    {3905, "_int4range", 'A', 3904},
    {1563, "_varbit", 'A', 1562},
    {90001, "mood", 'E', 0},
    {90002, "_mood", 'A', 90001},
    {90003, "comp", 'C', 0},
    {90004, "_comp", 'A', 90003},
    {90005, "textrange", 'R', 25},
    {90007, "hstore", 'U', 0},
    {90008, "geometry", 'U', 0},
    {90009, "posint", 'N', 0, 23},
    {90010, "_posint", 'A', 90009},
};

const vex::PgTypeMap &Types() {
  static const vex::PgTypeMap *m = [] {
    auto *types = new vex::PgTypeMap();
    for (const TypeRow &r : kTypes) {
      vex::PgTypeInfo info;
      info.name = r.name;
      info.category = r.category;
      info.elemOid = r.elem;
      info.baseOid = r.base;
      info.delimiter = r.oid == 603 ? ';' : ',';
      types->put(r.oid, info);
    }
    vex::registerExactJSONCodecs(*types);
    return types;
  }();
  return *m;
}

// Whatever a cell became, it leaves as well-formed CBOR.
void CheckCell(const vex::Value &v) {
  vex::CborWriter w;
  w.Write(v);
  if (!vex::testing::ReadCbor(w.bytes()).ok())
    Fail("a rendered cell does not encode as well-formed CBOR");
}

void CheckJson(std::string_view text) {
  auto first = vex::unmarshalJSONExact(text);
  if (!first.ok())
    return;
  const std::string once = vex::marshalJSONExact(*first);
  auto second = vex::unmarshalJSONExact(once);
  if (!second.ok())
    Fail("exact JSON writer produced text its reader refuses");
  if (vex::marshalJSONExact(*second) != once)
    Fail("exact JSON changes on a second round");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1)
    return 0;
  const TypeRow &t = kTypes[data[0] % std::size(kTypes)];
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::vector<vex::PgColumnType> cols{vex::describePostgresColumn(t.oid, Types())};
  vex::Row row{vex::Value(text)};
  // A JSON cell the exact reader refuses is the one failure rendering has.
  if (vex::normalizePostgresRowValues(row, cols, Types()).ok())
    CheckCell(row[0]);
  CheckJson(text);
  return 0;
}
