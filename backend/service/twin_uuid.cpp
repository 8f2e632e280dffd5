/*
 * Maps a data source uuid to and from its read-only twin by adding or stripping one trailing
 * "-ro".
 */
#include "backend/service/twin_uuid.h"

namespace vex {

bool IsTwinUUID(std::string_view uuid) { return uuid.size() >= 3 && uuid.ends_with("-ro"); }

std::string BaseUUID(std::string_view uuid) {
  if (uuid.ends_with("-ro")) {
    uuid.remove_suffix(3);
  }
  return std::string(uuid);
}

std::string TwinUUID(std::string_view uuid) { return BaseUUID(uuid) + "-ro"; }

} // namespace vex
