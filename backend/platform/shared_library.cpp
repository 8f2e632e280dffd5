/*
 * Finds and opens client libraries at run time. LibraryCandidates turns a ClientLibrary into the
 * ordered paths to try on a platform. SharedLibrary::Open tries them with dlopen until one loads,
 * and Done reports the first symbol that Resolve could not find.
 */
#include "backend/platform/shared_library.h"

#include "backend/platform/os.h"

namespace vex {
namespace {

struct LibraryNames {
  const char *linuxName;
  const char *macName;
  const char *formula; // Homebrew's
};

// Indexed by ClientLibrary.
constexpr LibraryNames kLibraries[] = {
    {"libpq.so.5", "libpq.5.dylib", "libpq"},
    {"libduckdb.so", "libduckdb.dylib", "duckdb"},
    {"libcurl.so.4", "libcurl.4.dylib", "curl"},
};

// Apple silicon's Homebrew, then the Intel one's; "{}" is the formula's
// own folder, where keg-only formulas such as libpq stay.
constexpr const char *kMacFolders[] = {"/opt/homebrew/lib", "/opt/homebrew/opt/{}/lib",
                                       "/usr/local/lib"};

} // namespace

std::string ExecutableDir() {
  std::string path = os::ExecutablePath();
  const auto slash = path.find_last_of('/');
  // A path without a slash gives an empty folder, and LibraryCandidates then skips the
  // executable's folder.
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::vector<std::string> LibraryCandidates(ClientLibrary lib, LoaderPlatform platform,
                                           const std::string &exeDir) {
  // This works only while kLibraries keeps the order of the ClientLibrary enum.
  const LibraryNames &names = kLibraries[static_cast<int>(lib)];
  if (platform == LoaderPlatform::kLinux) {
    return {names.linuxName};
  }
  const std::string name = names.macName;
  std::vector<std::string> out;
  if (!exeDir.empty()) {
    out.push_back(exeDir + "/" + name);
  }
  // folder is a copy, so kMacFolders stays intact. For kLibpq the middle entry becomes
  // /opt/homebrew/opt/libpq/lib.
  for (std::string folder : kMacFolders) {
    if (const auto at = folder.find("{}"); at != std::string::npos) {
      folder.replace(at, 2, names.formula);
    }
    out.push_back(folder + "/" + name);
  }
  out.push_back(name);
  return out;
}

Result<SharedLibrary> SharedLibrary::Open(const std::vector<std::string> &names,
                                          std::string_view what) {
  std::string why;
  for (const std::string &name : names) {
    if (void *h = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return SharedLibrary(h, what);
    }
    const char *e = dlerror();
    // Only the last failure's reason is kept. If dlerror gives nothing, the name itself is
    // reported.
    why = e != nullptr ? e : name;
  }
  return Error(std::string(what) + " not available: " + why);
}

Status SharedLibrary::Done() const {
  // missing_ holds only the first unresolved symbol, because Resolve sets it just once.
  if (!missing_.empty()) {
    return Error(what_ + " too old: it lacks " + missing_);
  }
  return OkStatus();
}

} // namespace vex
