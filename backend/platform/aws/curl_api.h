#pragma once

// libcurl as the HTTP transport calls it, through pointers that LoadLibcurl()
// fills from the library opened with dlopen on the first AWS request: a
// sidecar that never reaches AWS does not map libcurl and the TLS, Kerberos,
// LDAP and SSH libraries it pulls in, and a missing libcurl is that request's
// error instead of a failed start.
//
// Include it last, and only from the transport's .cpp file. Calls are
// function-like macros over the pointers; the functions also handed on as
// deleters are object-like macros, so their pointer type is
// decltype(curl_easy_cleanup), not decltype(&curl_easy_cleanup). curl's
// compile-time option checks are macros of the same names, so they are
// left out. A new libcurl call adds its name here.

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "backend/platform/result.h"

namespace vex::curl_api {

#define VEX_CURL_SYMBOLS(X)                                                                        \
  X(curl_easy_cleanup)                                                                             \
  X(curl_easy_getinfo)                                                                             \
  X(curl_easy_init)                                                                                \
  X(curl_easy_setopt)                                                                              \
  X(curl_easy_strerror)                                                                            \
  X(curl_global_init)                                                                              \
  X(curl_multi_add_handle)                                                                         \
  X(curl_multi_cleanup)                                                                            \
  X(curl_multi_info_read)                                                                          \
  X(curl_multi_init)                                                                               \
  X(curl_multi_perform)                                                                            \
  X(curl_multi_poll)                                                                               \
  X(curl_multi_remove_handle)                                                                      \
  X(curl_multi_wakeup)                                                                             \
  X(curl_slist_append)                                                                             \
  X(curl_slist_free_all)

#define VEX_CURL_POINTER(name) inline decltype(&::name) p_##name = nullptr;
VEX_CURL_SYMBOLS(VEX_CURL_POINTER)
#undef VEX_CURL_POINTER

} // namespace vex::curl_api

namespace vex {

// Opens libcurl once per process, resolves every symbol above and runs its
// global initialisation; later calls return the first outcome. Thread-safe.
Status LoadLibcurl();

} // namespace vex

// curl.h makes these two macros of themselves, to insist on three arguments.
#undef curl_easy_getinfo
#undef curl_easy_setopt
#define curl_easy_cleanup ::vex::curl_api::p_curl_easy_cleanup
#define curl_easy_getinfo(...) ::vex::curl_api::p_curl_easy_getinfo(__VA_ARGS__)
#define curl_easy_init(...) ::vex::curl_api::p_curl_easy_init(__VA_ARGS__)
#define curl_easy_setopt(...) ::vex::curl_api::p_curl_easy_setopt(__VA_ARGS__)
#define curl_easy_strerror(...) ::vex::curl_api::p_curl_easy_strerror(__VA_ARGS__)
#define curl_global_init(...) ::vex::curl_api::p_curl_global_init(__VA_ARGS__)
#define curl_multi_add_handle(...) ::vex::curl_api::p_curl_multi_add_handle(__VA_ARGS__)
#define curl_multi_cleanup ::vex::curl_api::p_curl_multi_cleanup
#define curl_multi_info_read(...) ::vex::curl_api::p_curl_multi_info_read(__VA_ARGS__)
#define curl_multi_init(...) ::vex::curl_api::p_curl_multi_init(__VA_ARGS__)
#define curl_multi_perform(...) ::vex::curl_api::p_curl_multi_perform(__VA_ARGS__)
#define curl_multi_poll(...) ::vex::curl_api::p_curl_multi_poll(__VA_ARGS__)
#define curl_multi_remove_handle(...) ::vex::curl_api::p_curl_multi_remove_handle(__VA_ARGS__)
#define curl_multi_wakeup(...) ::vex::curl_api::p_curl_multi_wakeup(__VA_ARGS__)
#define curl_slist_append(...) ::vex::curl_api::p_curl_slist_append(__VA_ARGS__)
#define curl_slist_free_all ::vex::curl_api::p_curl_slist_free_all
