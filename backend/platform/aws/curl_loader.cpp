#include <mutex>

#include "backend/platform/aws/curl_api.h"
#include "backend/platform/shared_library.h"

namespace vex {

Status LoadLibcurl() {
  static std::once_flag once;
  static Status outcome;
  std::call_once(once, [] {
    // By libcurl's ABI name, as the loader would have found it at start.
    auto lib = SharedLibrary::Open({"libcurl.so.4"}, "HTTP client library (libcurl)");
    if (!lib.ok()) {
      outcome = lib.error();
      return;
    }
#define VEX_CURL_RESOLVE(name) lib->Resolve(curl_api::p_##name, #name);
    VEX_CURL_SYMBOLS(VEX_CURL_RESOLVE)
#undef VEX_CURL_RESOLVE
    outcome = lib->Done();
    if (outcome.ok() && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      outcome = Error("HTTP client library (libcurl) could not be initialised");
    }
  });
  return outcome;
}

} // namespace vex
