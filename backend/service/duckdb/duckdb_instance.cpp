/*
 * Opens DuckDB databases and shares one open database per file within the process. AcquireInstance
 * turns a file path into a canonical key, takes that key's Slot from a process-wide cache, and
 * opens the database under the slot's mutex only if none is open there, then counts a reference.
 * Destroying an Instance drops its reference, closes the database at zero, and asks the cache to
 * forget the slot if no one else holds it. Memory paths get a fresh, uncached slot each time.
 */
#include "backend/service/duckdb/duckdb_instance.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backend/service/duckdb/duckdb_handles.h"
// Last: its macros route every C API call through the loaded library.
#include "backend/service/duckdb/duckdb_api.h"

namespace vex::duckdb_detail {
namespace {

// A null or empty DuckDB error text still yields a message.
std::string Text(const char *p, std::string_view fallback) {
  return p != nullptr && *p != '\0' ? std::string(p) : std::string(fallback);
}

// Any path beginning ":memory:", such as ":memory:x", is treated as in memory, so it is never
// cached or shared.
bool IsMemoryPath(const std::string &path) {
  return path.empty() || path == ":memory:" || path.rfind(":memory:", 0) == 0;
}

// "./a.db" and "d/../a.db" reach one key. If canonicalising fails, the lexically normal absolute
// path is used; if making it absolute fails, the raw path is used.
std::string CacheKey(const std::string &path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) {
    return path;
  }
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal().string() : canon.string();
}

class InstanceCache {
public:
  static InstanceCache &Get() {
    // Never destroyed, so Instance destructors that run during program exit still find the cache.
    static InstanceCache *cache = new InstanceCache();
    return *cache;
  }

  std::shared_ptr<Slot> SlotFor(const std::string &key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto &slot = slots_[key];
    if (!slot) {
      slot = std::make_shared<Slot>();
    }
    return slot;
  }

  // Forgets the file's slot when nobody else holds it; a caller that took the
  // slot just before keeps it and opens the file anew.
  void Forget(const std::string &key, const std::shared_ptr<Slot> &slot) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = slots_.find(key);
    // A count of 2 means only the map entry and the caller's pointer hold the slot; any third
    // holder keeps the entry alive.
    if (it != slots_.end() && it->second == slot && slot.use_count() == 2) {
      slots_.erase(it);
    }
  }

private:
  std::mutex mu_; // guards slots_
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

// Where DuckDB fetches the extensions it installs, by INSTALL or on first
// use; unset, its own online repository. The tests, the demo and the
// benchmarks point it at loopback so that they reach nothing else.
std::vector<std::pair<std::string, std::string>>
WithExtensionRepository(const DuckDBOptions &opts) {
  auto settings = opts.settings;
  // Adds each repository key only when the caller's settings lack it.
  const char *repo = std::getenv("VEX_DUCKDB_EXTENSION_REPOSITORY");
  if (repo == nullptr || *repo == '\0') {
    return settings;
  }
  for (const char *key : {"custom_extension_repository", "autoinstall_extension_repository"}) {
    const bool given = std::any_of(settings.begin(), settings.end(),
                                   [&](const auto &kv) { return kv.first == key; });
    if (!given) {
      settings.emplace_back(key, repo);
    }
  }
  return settings;
}

Result<duckdb_database> OpenDatabase(const DuckDBOptions &opts) {
  duckdb_config raw = nullptr;
  if (duckdb_create_config(&raw) != DuckDBSuccess) {
    return Error("failed to create DuckDB configuration");
  }
  ConfigPtr config(raw);
  for (const auto &[key, value] : WithExtensionRepository(opts)) {
    if (duckdb_set_config(config.get(), key.c_str(), value.c_str()) != DuckDBSuccess) {
      return Error(fmt::format("invalid DuckDB setting {}={}", key, value));
    }
  }
  duckdb_database db = nullptr;
  char *err = nullptr;
  // A null path makes DuckDB open an in-memory database.
  const char *path = opts.path.empty() ? nullptr : opts.path.c_str();
  if (duckdb_open_ext(path, &db, config.get(), &err) != DuckDBSuccess) {
    DuckString owned(err);
    return Error(Text(err, "failed to open DuckDB database"));
  }
  DuckString owned(err);
  return db;
}

} // namespace

Instance::~Instance() {
  {
    std::lock_guard<std::mutex> lk(slot_->mu);
    // Nulling db lets the next acquirer of this same slot reopen the file.
    if (--slot_->refs == 0) {
      duckdb_close(&slot_->db);
      slot_->db = nullptr;
    }
  }
  if (!key_.empty()) {
    InstanceCache::Get().Forget(key_, slot_);
  }
}

Result<std::shared_ptr<Instance>> AcquireInstance(const DuckDBOptions &opts) {
  // A NUL would silently cut the path short once it is passed as a C string.
  if (opts.path.find('\0') != std::string::npos) {
    return Error("path holds a NUL character");
  }
  std::string key;
  std::shared_ptr<Slot> slot;
  if (IsMemoryPath(opts.path)) {
    slot = std::make_shared<Slot>();
  } else {
    key = CacheKey(opts.path);
    slot = InstanceCache::Get().SlotFor(key);
  }
  duckdb_database db = nullptr;
  std::optional<Error> failure;
  {
    std::lock_guard<std::mutex> lk(slot->mu);
    // Only the first acquirer opens the database. A failed open leaves db null, so a later caller
    // retries.
    if (slot->db == nullptr) {
      auto opened = OpenDatabase(opts);
      if (opened.ok()) {
        slot->db = *opened;
      } else {
        failure = opened.error();
      }
    }
    if (slot->db != nullptr) {
      ++slot->refs;
      db = slot->db;
    }
  }
  // db stays null only when the open failed, so failure is set here.
  if (db == nullptr) {
    if (!key.empty()) {
      InstanceCache::Get().Forget(key, slot);
    }
    return *failure;
  }
  return std::make_shared<Instance>(std::move(key), std::move(slot), db);
}

} // namespace vex::duckdb_detail
