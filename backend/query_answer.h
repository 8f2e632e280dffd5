#pragma once

// The answer to a query: an "ERROR" result is one failure line; any other
// result goes out as a metadata chunk followed by the rows in batches of at
// most about 4,096 bytes of JSON, so no line grows with the result.

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/framing.h"
#include "backend/platform/value.h"
#include "backend/service/records.h"

namespace vex {

inline constexpr std::size_t kChunkRowBytes = 4096;

// Length of the row as compact JSON: the array of its cells, number-as-text
// cells bare. A cell JSON cannot hold (a non-finite float) counts by its
// text form, so no row measures zero.
std::size_t rowJsonSize(const Row &row);

// The batches as [begin, end) row indexes, in order. A batch is closed when
// the next row would take it past limit; a row larger than limit travels
// alone. No rows give one empty batch.
std::vector<std::pair<std::size_t, std::size_t>>
splitRowBatches(const std::vector<Row> &rows, std::size_t limit = kChunkRowBytes);

// Writes every line of the answer to result, one after another.
void writeQueryAnswer(LineSink &out, std::string_view requestId, const DBResult &result);

} // namespace vex
