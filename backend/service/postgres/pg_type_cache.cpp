/*
 * Marks json and jsonb in a connection's type catalogue for exact JSON decoding. A row already
 * loaded for that OID is kept and only its codec changes; a missing row is created with the
 * lower-case name and category 'U'.
 */
#include "backend/service/postgres/pg_type_cache.h"

#include <utility>

#include "backend/service/postgres/pg_type_oids.h"

namespace vex {

void registerExactJSONCodecs(PgTypeCache &types) {
  for (auto [oid, name] : {std::pair<std::uint32_t, const char *>{pg::kOidJson, "json"},
                           std::pair<std::uint32_t, const char *>{pg::kOidJsonb, "jsonb"}}) {
    PgTypeInfo info;
    if (const PgTypeInfo *known = types.find(oid)) {
      info = *known;
    } else {
      info.name = name;
      info.category = 'U';
    }
    info.codec = PgCodec::ExactJson;
    types.put(oid, std::move(info));
  }
}

} // namespace vex
