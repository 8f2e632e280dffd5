#pragma once

// Twin uuids: U + "-ro" names the read-only twin of data source U, the one
// door AI agents have. The service keeps twins under these names, the engines
// tighten a twin's session by them and the query log marks its entries.

#include <string>
#include <string_view>

namespace vex {

bool IsTwinUUID(std::string_view uuid);
// The uuid without one trailing "-ro".
std::string BaseUUID(std::string_view uuid);
std::string TwinUUID(std::string_view uuid);

} // namespace vex
