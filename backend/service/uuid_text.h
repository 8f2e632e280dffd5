#pragma once

// The canonical text of a UUID, shared by every engine that receives UUIDs as
// their 16 raw bytes (PostgreSQL, DuckDB).

#include <cstdint>
#include <span>
#include <string>

namespace vex {

// 16 bytes as lower-case hexadecimal digits in groups of 8, 4, 4, 4 and 12,
// joined by "-".
std::string uuidToString(std::span<const std::uint8_t, 16> bytes);

} // namespace vex
