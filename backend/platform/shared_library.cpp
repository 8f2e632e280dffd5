#include "backend/platform/shared_library.h"

namespace vex {

Result<SharedLibrary> SharedLibrary::Open(std::initializer_list<const char *> names,
                                          std::string_view what) {
  std::string why;
  for (const char *name : names) {
    if (void *h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
      return SharedLibrary(h, what);
    }
    const char *e = dlerror();
    why = e != nullptr ? e : name;
  }
  return Error(std::string(what) + " not available: " + why);
}

Status SharedLibrary::Done() const {
  if (!missing_.empty()) {
    return Error(what_ + " too old: it lacks " + missing_);
  }
  return OkStatus();
}

} // namespace vex
