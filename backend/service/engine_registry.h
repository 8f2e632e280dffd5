#pragma once

// The type table of the data-source engines. Each engine lives in its own
// folder under backend/service/ and joins the program with one entry in
// BuiltinEngines() (engine_registry.cpp); a type word without an entry is an
// unsupported type. An entry is an `EngineEntry` under the lower-cased type
// word, written as a chain of setters from `EngineEntry()` so that a fact left
// out takes the "cannot" default: `twin` (NoTwin: no read-only twin; ReadOnlySession: the
// twin is a second manager of the same type built with readonly set;
// DuckDBGuard: the twin wraps the source's own DuckDB manager in the read-only
// guard), `test` (NoTest: "Test connection" is refused; TestAsIs: it builds a
// throw-away manager from the request; TestReadOnly: the same with readonly set),
// `fileBacked` (its path names a database file that must exist before a test,
// ":memory:" and an empty path excepted), `placeholders` (how its statements
// write bound parameters, stated here alone: the service rewrites named
// parameters into this style for the source and its twin),
// `library` (the client library under the engine, for people reading the
// table) and `build` (its constructor; empty while the engine is not part of
// the program, which answers "unsupported data source type" while the other
// facts already hold) and `listTables` (the listing of the tables an account
// holds, from a request's settings, before any data source exists: the host
// asks for it by an action of its own that names no type word, so at most one
// entry offers it) and `classifyCommands` (the safety class of a console
// command line, asked before any data source is looked up; at most one entry
// offers it, and without one every line is "blocked"). Nothing outside this
// table names a type word.
//
// The registry is a plain value so that tests hand the service a table of
// fake engines; the program uses BuiltinEngines().

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/result.h"
#include "backend/service/kv_records.h"
#include "backend/service/managers.h"
#include "backend/service/records.h"

namespace vex {

// Builds the manager of one data source. The constructor copies what it keeps
// of params (secrets into its own SecretBytes); the caller wipes the request.
using EngineConstructor = std::function<Result<std::shared_ptr<Connector>>(
    const std::string &uuid, const ConnectParams &params)>;

// Builds the read-only wrapper that serves the twin of a DuckDB-backed source
// over its base manager's database.
using ReadOnlyWrapperConstructor = std::function<Result<std::shared_ptr<Connector>>(
    const std::string &twinUuid, const std::shared_ptr<duckDBBacked> &primary)>;

// Lists the tables of the account a request's settings name.
using TableLister = std::function<Result<std::vector<std::string>>(const ConnectParams &params)>;

// The safety class of a console command line.
using CommandClassifier = std::function<CommandSafety(const std::vector<std::string> &argv)>;

// What the read-only twin of a source is.
enum class TwinKind {
  NoTwin,
  ReadOnlySession,
  DuckDBGuard,
};

// How "Test connection" treats a source.
enum class TestKind {
  NoTest,
  TestAsIs,
  TestReadOnly,
};

struct EngineEntry {
  TwinKind twin = TwinKind::NoTwin;
  TestKind test = TestKind::NoTest;
  bool fileBacked = false;
  ParamPlaceholderStyle placeholders = ParamPlaceholderStyle::PlaceholderQuestion;
  std::string_view library;
  EngineConstructor build;
  TableLister listTables;
  CommandClassifier classifyCommands;

  EngineEntry &Twin(TwinKind k) {
    twin = k;
    return *this;
  }
  EngineEntry &Test(TestKind k) {
    test = k;
    return *this;
  }
  EngineEntry &FileBacked() {
    fileBacked = true;
    return *this;
  }
  EngineEntry &Placeholders(ParamPlaceholderStyle s) {
    placeholders = s;
    return *this;
  }
  EngineEntry &Library(std::string_view name) {
    library = name;
    return *this;
  }
  EngineEntry &Build(EngineConstructor c) {
    build = std::move(c);
    return *this;
  }
  EngineEntry &ListsTables(TableLister f) {
    listTables = std::move(f);
    return *this;
  }
  EngineEntry &ClassifiesCommands(CommandClassifier f) {
    classifyCommands = std::move(f);
    return *this;
  }
};

struct EngineRegistry {
  // By lower-cased type word.
  std::map<std::string, EngineEntry, std::less<>> engines;
  // Empty while the wrapper is not built: twins of DuckDB-backed sources are
  // then refused like those of any type without twins.
  ReadOnlyWrapperConstructor duckDBReadOnly;

  // The entry of a lower-cased type word, or nullptr.
  const EngineEntry *Find(std::string_view type) const {
    auto it = engines.find(type);
    return it == engines.end() ? nullptr : &it->second;
  }

  // The table listing, and the console's classifier, of the entry that
  // offers one, or nullptr.
  const TableLister *TableListing() const { return offered(&EngineEntry::listTables); }
  const CommandClassifier *CommandClassification() const {
    return offered(&EngineEntry::classifyCommands);
  }

private:
  template <class F> const F *offered(F EngineEntry::*fact) const {
    for (const auto &[type, entry] : engines) {
      if (entry.*fact) {
        return &(entry.*fact);
      }
    }
    return nullptr;
  }
};

// The engines built into this program.
std::shared_ptr<const EngineRegistry> BuiltinEngines();

// Turns a constructor's own result into the registry's.
template <class M> Result<std::shared_ptr<Connector>> AsConnector(Result<std::shared_ptr<M>> r) {
  if (!r.ok()) {
    return r.error();
  }
  return std::shared_ptr<Connector>(std::move(r).value());
}

// What the constructors of some engines receive instead of the whole record.

// The cloud settings of a "cloud-file" source: "cloud" when present; else,
// from the older "s3", a provider "aws-s3" record with its profile and access
// key id (its secret key id is not carried); else none.
std::optional<CloudConnection> cloudSettingsFromParams(const ConnectParams &params);

// The sheets of "meta", or none when "meta" is absent.
std::optional<std::vector<std::string>> sheetsFromParams(const ConnectParams &params);

} // namespace vex
