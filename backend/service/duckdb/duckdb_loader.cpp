#include "backend/platform/descriptor_guard.h"
#include "backend/platform/shared_library.h"
#include "backend/service/duckdb/duckdb_api.h"

namespace vex {

Status LoadDuckDB() {
  // The library the build linked against first, so a build tree runs
  // without an installed DuckDB; then whatever the loader's path finds.
  //
  // No statement of any DuckDB source may open the process's own streams
  // (the request pipe above all); the guard is in place before DuckDB runs.
  static const Status outcome = [] {
    std::vector<std::string> names;
#ifdef VEX_DUCKDB_LIBRARY
    names.push_back(VEX_DUCKDB_LIBRARY);
#endif
    for (auto &name : LibraryCandidates(ClientLibrary::kDuckDB)) {
      names.push_back(std::move(name));
    }
    Status guarded = OkStatus();
    Status loaded = SharedLibrary::Load(names, "DuckDB library", [&guarded](SharedLibrary &lib) {
#define VEX_DUCKDB_RESOLVE(name) lib.Resolve(duckdb_api::p_##name, #name);
      VEX_DUCKDB_SYMBOLS(VEX_DUCKDB_RESOLVE)
#undef VEX_DUCKDB_RESOLVE
      guarded = GuardLibraryOpens(lib.handle());
    });
    if (!loaded.ok()) {
      return loaded;
    }
    if (!guarded.ok()) {
      return Status(Error::Wrap("DuckDB library not available: ", guarded.error()));
    }
    return OkStatus();
  }();
  return outcome;
}

} // namespace vex
