#include <mutex>

#include "backend/platform/shared_library.h"
#include "backend/service/postgres/pq_api.h"

namespace vex {

Status LoadLibpq() {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [] {
    // By libpq's ABI name, as the loader would have found it at start.
    auto lib = SharedLibrary::Open({"libpq.so.5"}, "PostgreSQL client library (libpq)");
    if (!lib.ok()) {
      outcome = lib.error();
      return;
    }
#define VEX_PQ_RESOLVE(name) lib->Resolve(pq_api::p_##name, #name);
    VEX_PQ_SYMBOLS(VEX_PQ_RESOLVE)
#undef VEX_PQ_RESOLVE
    outcome = lib->Done();
  });
  return outcome;
}

} // namespace vex
