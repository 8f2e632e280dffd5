#pragma once

// Readers of the texts the server writes in its pinned output settings
// (DateStyle ISO, IntervalStyle postgres, bytea_output hex): each turns a
// delivered text into a Decoded value, or nothing when the text does not
// read as its type.

#include <optional>
#include <string_view>

#include "backend/platform/result_memory.h"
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

enum class ArrayTextOutcome { Written, Unread, TooLarge };

// The text formatArray writes for the array a delivered text of type holds,
// appended to out while the text is read, element by element: a large array
// never stands as a tree of its elements. The bytes are claimed from memory
// (when given) as out grows. Unread when the text does not read as the array
// (out then holds part of it), TooLarge when a claim failed.
ArrayTextOutcome writeArrayText(const Resolved &type, std::string_view text,
                                const PgTypeCache &types, std::string &out, RowMemory *memory);

} // namespace vex::pg
