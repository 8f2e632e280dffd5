#include "backend/platform/shared_library.h"
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {

Status LoadDuckDB() {
  // The library the build linked against first, so a build tree runs
  // without an installed DuckDB; then whatever the loader's path finds.
  static const Status outcome = SharedLibrary::Load(
      {
#ifdef VEX_DUCKDB_LIBRARY
          VEX_DUCKDB_LIBRARY,
#endif
          "libduckdb.so"},
      "DuckDB library", [](SharedLibrary &lib) {
#define VEX_DUCKDB_RESOLVE(name) lib.Resolve(duckdb_api::p_##name, #name);
        VEX_DUCKDB_SYMBOLS(VEX_DUCKDB_RESOLVE)
#undef VEX_DUCKDB_RESOLVE
      });
  return outcome;
}

} // namespace vex
