#include <mutex>

#include "backend/platform/shared_library.h"
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {

Status LoadDuckDB() {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [] {
    // The library the build linked against first, so a build tree runs
    // without an installed DuckDB; then whatever the loader's path finds.
    auto lib = SharedLibrary::Open(
        {
#ifdef VEX_DUCKDB_LIBRARY
            VEX_DUCKDB_LIBRARY,
#endif
            "libduckdb.so"},
        "DuckDB library");
    if (!lib.ok()) {
      outcome = lib.error();
      return;
    }
#define VEX_DUCKDB_RESOLVE(name) lib->Resolve(duckdb_api::p_##name, #name);
    VEX_DUCKDB_SYMBOLS(VEX_DUCKDB_RESOLVE)
#undef VEX_DUCKDB_RESOLVE
    outcome = lib->Done();
  });
  return outcome;
}

} // namespace vex
