#pragma once

// Client libraries opened on first use instead of at start (dlopen), with the
// symbols the caller needs resolved into its own function pointers. An
// engine lists its symbols once and loads them with Load.

#include <dlfcn.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/result.h"

namespace vex {

// The client libraries opened at run time.
enum class ClientLibrary { kLibpq, kDuckDB, kLibcurl };

enum class LoaderPlatform { kLinux, kMacOS };
#if defined(__APPLE__)
inline constexpr LoaderPlatform kLoaderPlatform = LoaderPlatform::kMacOS;
#else
inline constexpr LoaderPlatform kLoaderPlatform = LoaderPlatform::kLinux;
#endif

// The folder of the running executable, without a trailing slash.
std::string ExecutableDir();

// What Open tries for lib, in order. On Linux its ABI name, found through
// the loader's own path as if linked at start. On macOS the name in the
// folder of the executable first (an application bundle ships its libraries
// beside it), then Homebrew's folders, then the bare name for dyld's search.
std::vector<std::string> LibraryCandidates(ClientLibrary lib,
                                           LoaderPlatform platform = kLoaderPlatform,
                                           const std::string &exeDir = ExecutableDir());

class SharedLibrary {
public:
  // Opens the first of names that loads (RTLD_NOW | RTLD_LOCAL); the error
  // says "<what> not available: " and the loader's reason. The handle is
  // never closed: the pointers resolved from it live as long as the process.
  static Result<SharedLibrary> Open(const std::vector<std::string> &names, std::string_view what);

  // Resolves name into slot; a missing symbol is remembered for Done.
  template <class F> void Resolve(F *&slot, const char *name) {
    slot = reinterpret_cast<F *>(dlsym(handle_, name));
    if (slot == nullptr && missing_.empty()) {
      missing_ = name;
    }
  }

  // Fails with "<what> too old: it lacks <symbol>" when a symbol was missing.
  Status Done() const;

  // The loader's handle, for dlinfo and the like.
  void *handle() const { return handle_; }

  // Open, then resolveAll(library) resolving every symbol, then Done: the
  // whole load, for a caller that keeps its outcome in a function-local
  // static (initialised once, whichever thread comes first).
  template <class ResolveAll>
  static Status Load(const std::vector<std::string> &names, std::string_view what,
                     ResolveAll resolveAll) {
    auto lib = Open(names, what);
    if (!lib.ok()) {
      return lib.error();
    }
    resolveAll(*lib);
    return lib->Done();
  }

private:
  SharedLibrary(void *handle, std::string_view what) : handle_(handle), what_(what) {}
  void *handle_;
  std::string what_;
  std::string missing_;
};

} // namespace vex
