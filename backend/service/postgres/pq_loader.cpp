/*
 * Resolves every libpq pointer once per process and keeps the first outcome in a function-local
 * static, whose initialisation the language runs once even when threads race.
 */
#include "backend/platform/shared_library.h"
#include "backend/service/postgres/pq_api.h"

namespace vex {

Status LoadLibpq() {
  static const Status outcome =
      SharedLibrary::Load(LibraryCandidates(ClientLibrary::kLibpq),
                          "PostgreSQL client library (libpq)", [](SharedLibrary &lib) {
#define VEX_PQ_RESOLVE(name) lib.Resolve(pq_api::p_##name, #name);
                            VEX_PQ_SYMBOLS(VEX_PQ_RESOLVE)
#undef VEX_PQ_RESOLVE
                          });
  return outcome;
}

} // namespace vex
