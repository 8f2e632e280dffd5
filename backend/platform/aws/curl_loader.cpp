/*
 * Loads libcurl, fills each pointer named in curl_api.h and runs curl's global setup once per
 * process; the static keeps that outcome for every later call.
 */
#include "backend/platform/shared_library.h"

#include "backend/platform/aws/curl_api.h"

namespace vex {

Status LoadLibcurl() {
  static const Status outcome = [] {
    Status loaded = SharedLibrary::Load(LibraryCandidates(ClientLibrary::kLibcurl),
                                        "HTTP client library (libcurl)", [](SharedLibrary &lib) {
#define VEX_CURL_RESOLVE(name) lib.Resolve(curl_api::p_##name, #name);
                                          VEX_CURL_SYMBOLS(VEX_CURL_RESOLVE)
#undef VEX_CURL_RESOLVE
                                        });
    // Only after a good load, since this macro calls through a pointer that may still be null
    // otherwise.
    if (loaded.ok() && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return Status(Error("HTTP client library (libcurl) could not be initialised"));
    }
    return loaded;
  }();
  return outcome;
}

} // namespace vex
