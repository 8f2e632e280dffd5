#include <dlfcn.h>

#include <mutex>
#include <string>

#include "backend/service/duckdb/duckdb_api.h"

namespace vex {

namespace {

Status LoadOnce() {
  // The library the build linked against first, so a build tree runs
  // without an installed DuckDB; then whatever the loader's path finds.
  const char *candidates[] = {
#ifdef VEX_DUCKDB_LIBRARY
      VEX_DUCKDB_LIBRARY,
#endif
      "libduckdb.so"};
  void *lib = nullptr;
  std::string why;
  for (const char *path : candidates) {
    lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib != nullptr) {
      break;
    }
    const char *e = dlerror();
    why = e != nullptr ? e : path;
  }
  if (lib == nullptr) {
    return Error("DuckDB library not available: " + why);
  }
  std::string missing;
#define VEX_DUCKDB_RESOLVE(name)                                                                   \
  duckdb_api::p_##name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));                   \
  if (duckdb_api::p_##name == nullptr && missing.empty()) {                                        \
    missing = #name;                                                                               \
  }
  VEX_DUCKDB_SYMBOLS(VEX_DUCKDB_RESOLVE)
#undef VEX_DUCKDB_RESOLVE
  if (!missing.empty()) {
    // The handle stays open: pointers already resolved may still be read.
    return Error("DuckDB library too old: it lacks " + missing);
  }
  return {};
}

} // namespace

Status LoadDuckDB() {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [] { outcome = LoadOnce(); });
  return outcome;
}

} // namespace vex
