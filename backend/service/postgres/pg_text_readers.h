#pragma once

// Readers of the texts the server writes in its pinned output settings
// (DateStyle ISO, IntervalStyle postgres, bytea_output hex): each turns a
// delivered text into a Decoded value, or nothing when the text does not
// read as its type.

#include <optional>
#include <string_view>

#include "backend/service/postgres/pg_decoded.h"
#include "backend/service/postgres/pg_type_cache.h"
#include "backend/service/postgres/pg_type_oids.h"

namespace vex::pg {

// Nested arrays and ranges deeper than this do not read.
constexpr int kMaxNesting = 8;

// The value of a delivered text read as type; nothing when it does not read.
// depth counts the arrays and ranges the text sits in.
std::optional<Decoded> decodeAs(const Resolved &type, std::string_view text,
                                const PgTypeCache &types, int depth);

} // namespace vex::pg
