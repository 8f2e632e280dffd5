/*
 * Maps a PostgreSQL type OID to the reader that decodes its delivered text. resolveType tries
 * three sources in a fixed order. First the switch of built-in scalar OIDs, then the built-in
 * array and range tables, then the connection's PgTypeCache row. From that row it uses the
 * exact-JSON codec, the array element or range subtype, and finally the domain base type.
 * Following a domain base restarts the search, at most eight times. Anything unresolved gets the
 * default Resolved, whose Text reader keeps the cell as the server sent it.
 */
#include "backend/service/postgres/pg_type_oids.h"

#include <optional>

namespace vex::pg {

namespace {

// Built-in scalars by fixed OID; nullopt sends resolveType on to the tables and the catalogue.
// json and jsonb land on Json here, but resolveType keeps that only when the catalogue marks them
// ExactJson.
std::optional<PgDecoder> builtinDecoder(std::uint32_t oid) {
  switch (oid) {
  case kOidBool:
    return PgDecoder::Bool;
  case kOidBytea:
    return PgDecoder::Bytea;
  case kOidChar:
    return PgDecoder::Char;
  case kOidInt8:
  case kOidInt2:
  case kOidInt4:
  case kOidOid:
    return PgDecoder::Int;
  case kOidJson:
  case kOidJsonb:
    return PgDecoder::Json;
  case kOidPoint:
    return PgDecoder::Point;
  case kOidLseg:
    return PgDecoder::Lseg;
  case kOidPath:
    return PgDecoder::Path;
  case kOidBox:
    return PgDecoder::Box;
  case kOidPolygon:
    return PgDecoder::Polygon;
  case kOidLine:
    return PgDecoder::Line;
  case kOidCidr:
  case kOidInet:
    return PgDecoder::Inet;
  case kOidFloat4:
    return PgDecoder::Float4;
  case kOidFloat8:
    return PgDecoder::Float8;
  case kOidCircle:
    return PgDecoder::Circle;
  case kOidMacaddr8:
  case kOidMacaddr:
    return PgDecoder::Macaddr;
  case kOidDate:
    return PgDecoder::Date;
  case kOidTime:
    return PgDecoder::Time;
  case kOidTimestamp:
    return PgDecoder::Timestamp;
  case kOidTimestamptz:
    return PgDecoder::Timestamptz;
  case kOidInterval:
    return PgDecoder::Interval;
  case kOidBit:
  case kOidVarbit:
    return PgDecoder::Bits;
  case kOidNumeric:
    return PgDecoder::Numeric;
  case kOidUuid:
    return PgDecoder::Uuid;
  default:
    return std::nullopt;
  }
}

// Arrays and ranges of the built-in types, so that they read right even when
// the catalogue was loaded without element types or range subtypes.
struct OidPair {
  std::uint32_t oid;
  // Element OID for an array, subtype OID for a range; nonzero in every row, because lookupPair
  // uses zero to mean no match.
  std::uint32_t inner;
};

// Array OID to element OID. An element given as a bare number is resolved again by resolveType
// when elements are read, through the range table or the catalogue, or as text.
constexpr OidPair kBuiltinArrays[] = {
    {1000, kOidBool},
    {1001, kOidBytea},
    {1002, kOidChar},
    {1003, 19},
    {1016, kOidInt8},
    {1005, kOidInt2},
    {1007, kOidInt4},
    {1009, 25},
    {1028, kOidOid},
    {199, kOidJson},
    {143, 142},
    {1017, kOidPoint},
    {1018, kOidLseg},
    {1019, kOidPath},
    {1020, kOidBox},
    {1027, kOidPolygon},
    {629, kOidLine},
    {651, kOidCidr},
    {1021, kOidFloat4},
    {1022, kOidFloat8},
    {719, kOidCircle},
    {775, kOidMacaddr8},
    {1040, kOidMacaddr},
    {1041, kOidInet},
    {1014, 1042},
    {1015, 1043},
    {1182, kOidDate},
    {1183, kOidTime},
    {1115, kOidTimestamp},
    {1185, kOidTimestamptz},
    {1187, kOidInterval},
    {1270, 1266},
    {1561, kOidBit},
    {1563, kOidVarbit},
    {1231, kOidNumeric},
    {2951, kOidUuid},
    {3643, 3614},
    {3807, kOidJsonb},
    {791, 790},
    {3905, 3904},
    {3907, 3906},
    {3909, 3908},
    {3911, 3910},
    {3913, 3912},
    {3927, 3926},
};

// Range OID to subtype OID, consulted before the catalogue so a range column decodes its bounds
// even without pg_range data.
constexpr OidPair kBuiltinRanges[] = {
    {3904, kOidInt4},      {3906, kOidNumeric},     {3908, kOidTimestamp}, {3910, kOidTimestamptz},
    {3912, kOidDate},      {3926, kOidInt8},        {4451, kOidInt4},      {4532, kOidNumeric},
    {4533, kOidTimestamp}, {4534, kOidTimestamptz}, {4535, kOidDate},      {4536, kOidInt8},
};

// Linear scan where the first matching row wins; 0 for a miss lets callers test the result
// directly in an if.
template <std::size_t N> std::uint32_t lookupPair(const OidPair (&table)[N], std::uint32_t oid) {
  for (const OidPair &p : table) {
    if (p.oid == oid) {
      return p.inner;
    }
  }
  return 0;
}

// The catalogue's typdelim when the element type is known; otherwise ';' for box, whose own text
// is full of commas, and ',' for the rest.
char delimiterOf(std::uint32_t elemOid, const PgTypeCache &types) {
  if (const PgTypeInfo *info = types.find(elemOid)) {
    return info->delimiter;
  }
  return elemOid == kOidBox ? ';' : ',';
}

} // namespace

Resolved resolveType(std::uint32_t oid, const PgTypeCache &types) {
  // Domains over domains: a short chain is plenty, and a loop in a damaged
  // catalogue must not hang the renderer.
  for (int hop = 0; hop < 8; ++hop) {
    // Built-ins are answered before the catalogue is consulted, so a catalogue row cannot change
    // how an int4 column is read; only json and jsonb look at it, for their codec.
    if (std::optional<PgDecoder> d = builtinDecoder(oid)) {
      if (*d == PgDecoder::Json) {
        const PgTypeInfo *info = types.find(oid);
        if (info == nullptr || info->codec != PgCodec::ExactJson) {
          return {};
        }
      }
      return {*d, 0, ','};
    }
    if (std::uint32_t elem = lookupPair(kBuiltinArrays, oid)) {
      // e.g. OID 1020 gives elem kOidBox and delimiter ';', unless the catalogue holds a box row
      // with another typdelim.
      return {PgDecoder::Array, elem, delimiterOf(elem, types)};
    }
    if (std::uint32_t sub = lookupPair(kBuiltinRanges, oid)) {
      return {PgDecoder::Range, sub, ','};
    }
    const PgTypeInfo *info = types.find(oid);
    if (info == nullptr) {
      return {};
    }
    // A non-built-in OID marked ExactJson reads as JSON. A domain over json instead reaches the
    // built-in branch on the next hop.
    if (info->codec == PgCodec::ExactJson) {
      return {PgDecoder::Json, 0, ','};
    }
    // Arrays and ranges missing from the tables, such as those of extension or user types, come
    // from category and elemOid. A zero elemOid means the catalogue did not supply one, so the row
    // falls through.
    if (info->category == 'A' && info->elemOid != 0) {
      return {PgDecoder::Array, info->elemOid, delimiterOf(info->elemOid, types)};
    }
    if (info->category == 'R' && info->elemOid != 0) {
      return {PgDecoder::Range, info->elemOid, ','};
    }
    // No base type: an enum, composite or other plain user type reads as text.
    if (info->baseOid == 0) {
      return {};
    }
    // A domain repeats with its base type. A domain over a domain over int4 resolves to Int on the
    // third hop.
    oid = info->baseOid;
  }
  return {};
}

} // namespace vex::pg
