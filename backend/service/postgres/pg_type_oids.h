#pragma once

// How a column's delivered text is read, chosen by its type OID: the OIDs of
// the built-in types, and the reader a type resolves to through domains,
// arrays and ranges.

#include <cstdint>

#include "backend/service/postgres/pg_type_cache.h"

namespace vex {

// How a column's delivered text is read; fixed by its type OID.
enum class PgDecoder : std::uint8_t {
  Text,
  Bool,
  Int,
  Float4,
  Float8,
  Numeric,
  Bytea,
  Char,
  Uuid,
  Json,
  Date,
  Time,
  Timestamp,
  Timestamptz,
  Interval,
  Inet,
  Macaddr,
  Bits,
  Point,
  Line,
  Lseg,
  Box,
  Path,
  Polygon,
  Circle,
  Array,
  Range,
};

namespace pg {

// ---------------------------------------------------------------- built-in types

// OIDs of the built-in types are fixed across server versions, so the readers
// are chosen by OID, as a driver's type map does; the rendering rules go by
// name.
enum : std::uint32_t {
  kOidBool = 16,
  kOidBytea = 17,
  kOidChar = 18,
  kOidInt8 = 20,
  kOidInt2 = 21,
  kOidInt4 = 23,
  kOidOid = 26,
  kOidJson = 114,
  kOidPoint = 600,
  kOidLseg = 601,
  kOidPath = 602,
  kOidBox = 603,
  kOidPolygon = 604,
  kOidLine = 628,
  kOidCidr = 650,
  kOidFloat4 = 700,
  kOidFloat8 = 701,
  kOidCircle = 718,
  kOidMacaddr8 = 774,
  kOidMacaddr = 829,
  kOidInet = 869,
  kOidDate = 1082,
  kOidTime = 1083,
  kOidTimestamp = 1114,
  kOidTimestamptz = 1184,
  kOidInterval = 1186,
  kOidBit = 1560,
  kOidVarbit = 1562,
  kOidNumeric = 1700,
  kOidUuid = 2950,
  kOidJsonb = 3802,
};

// The reader of a type, with the element type of arrays (and its delimiter)
// and the subtype of ranges.
struct Resolved {
  PgDecoder decoder = PgDecoder::Text;
  std::uint32_t elemOid = 0;
  char delimiter = ',';
};

Resolved resolveType(std::uint32_t oid, const PgTypeCache &types);

} // namespace pg
} // namespace vex
