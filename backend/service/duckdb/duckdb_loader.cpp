#include "backend/platform/shared_library.h"
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {

Status LoadDuckDB() {
  // The library the build linked against first, so a build tree runs
  // without an installed DuckDB; then whatever the loader's path finds.
  static const Status outcome = [] {
    std::vector<std::string> names;
#ifdef VEX_DUCKDB_LIBRARY
    names.push_back(VEX_DUCKDB_LIBRARY);
#endif
    for (auto &name : LibraryCandidates(ClientLibrary::kDuckDB)) {
      names.push_back(std::move(name));
    }
    return SharedLibrary::Load(names, "DuckDB library", [](SharedLibrary &lib) {
#define VEX_DUCKDB_RESOLVE(name) lib.Resolve(duckdb_api::p_##name, #name);
      VEX_DUCKDB_SYMBOLS(VEX_DUCKDB_RESOLVE)
#undef VEX_DUCKDB_RESOLVE
    });
  }();
  return outcome;
}

} // namespace vex
