/*
 * Declares one function pointer per libpq symbol named in VEX_PQ_SYMBOLS, then redefines each
 * libpq name as a macro over its pointer, so engine code keeps calling libpq by its own names. The
 * pointers start null and are filled only by LoadLibpq, so that call must have succeeded before
 * any macro below is used. The symbol list is expanded twice, here into pointers and in the loader
 * into resolve steps. A name added to the list therefore gets both at once, but still needs its
 * own #define at the end of this file.
 */
#pragma once

// libpq as the PostgreSQL session calls it, through pointers that LoadLibpq()
// fills from the library opened with dlopen when the first PostgreSQL source
// connects: a sidecar that never connects one does not map libpq and the
// Kerberos, LDAP and SASL libraries it pulls in, and a missing libpq is that
// connect's error instead of a failed start.
//
// Include it last, and only from the engine's .cpp files, so tests that call
// libpq themselves keep binding to it directly. Calls are function-like
// macros over the pointers; the functions also handed on as deleters are
// object-like macros, so their pointer type is decltype(PQclear), not
// decltype(&PQclear). A new libpq call in the engine adds its name here.

#include <libpq-fe.h>

#include "backend/platform/result.h"

namespace vex::pq_api {

// Each entry is expanded by whatever one-argument macro is passed as X: VEX_PQ_POINTER below makes
// a pointer per name, and the loader's VEX_PQ_RESOLVE resolves each one. Because both expand this
// same list, every declared pointer has a matching resolve step.
#define VEX_PQ_SYMBOLS(X)                                                                          \
  X(PQcancel)                                                                                      \
  X(PQclear)                                                                                       \
  X(PQcmdStatus)                                                                                   \
  X(PQconnectPoll)                                                                                 \
  X(PQconnectStartParams)                                                                          \
  X(PQconninfoFree)                                                                                \
  X(PQconninfoParse)                                                                               \
  X(PQconsumeInput)                                                                                \
  X(PQerrorMessage)                                                                                \
  X(PQfinish)                                                                                      \
  X(PQflush)                                                                                       \
  X(PQfname)                                                                                       \
  X(PQfreeCancel)                                                                                  \
  X(PQfreemem)                                                                                     \
  X(PQftable)                                                                                      \
  X(PQftablecol)                                                                                   \
  X(PQftype)                                                                                       \
  X(PQgetCancel)                                                                                   \
  X(PQgetCopyData)                                                                                 \
  X(PQgetResult)                                                                                   \
  X(PQgetisnull)                                                                                   \
  X(PQgetlength)                                                                                   \
  X(PQgetvalue)                                                                                    \
  X(PQisBusy)                                                                                      \
  X(PQnfields)                                                                                     \
  X(PQntuples)                                                                                     \
  X(PQputCopyEnd)                                                                                  \
  X(PQresultErrorField)                                                                            \
  X(PQresultErrorMessage)                                                                          \
  X(PQresultStatus)                                                                                \
  X(PQsendQuery)                                                                                   \
  X(PQsendQueryParams)                                                                             \
  X(PQserverVersion)                                                                               \
  X(PQsetNoticeProcessor)                                                                          \
  X(PQsetSSLKeyPassHook_OpenSSL)                                                                   \
  X(PQsetSingleRowMode)                                                                            \
  X(PQsetnonblocking)                                                                              \
  X(PQsocket)                                                                                      \
  X(PQstatus)                                                                                      \
  X(PQtransactionStatus)

// An inline variable is one object across every translation unit that includes this header, so the
// loader's stores are seen by all callers. decltype(&::name) takes the type from libpq-fe.h's own
// declaration, which works only because the renaming macros come after this expansion.
#define VEX_PQ_POINTER(name) inline decltype(&::name) p_##name = nullptr;
VEX_PQ_SYMBOLS(VEX_PQ_POINTER)
#undef VEX_PQ_POINTER

} // namespace vex::pq_api

namespace vex {

// Opens libpq once per process and resolves every symbol above; later calls
// return the first outcome. Thread-safe.
Status LoadLibpq();

} // namespace vex

// Function-like form: the name is replaced only when a parenthesis follows it, so a bare PQcancel
// would still name libpq's own function.
#define PQcancel(...) ::vex::pq_api::p_PQcancel(__VA_ARGS__)
// Object-like form: the bare name becomes the loaded pointer itself. Passing PQclear where a
// callable is expected therefore hands on that pointer, and PQclear(res) still calls through it.
#define PQclear ::vex::pq_api::p_PQclear
#define PQcmdStatus(...) ::vex::pq_api::p_PQcmdStatus(__VA_ARGS__)
#define PQconnectPoll(...) ::vex::pq_api::p_PQconnectPoll(__VA_ARGS__)
#define PQconnectStartParams(...) ::vex::pq_api::p_PQconnectStartParams(__VA_ARGS__)
#define PQconninfoFree(...) ::vex::pq_api::p_PQconninfoFree(__VA_ARGS__)
#define PQconninfoParse(...) ::vex::pq_api::p_PQconninfoParse(__VA_ARGS__)
#define PQconsumeInput(...) ::vex::pq_api::p_PQconsumeInput(__VA_ARGS__)
#define PQerrorMessage(...) ::vex::pq_api::p_PQerrorMessage(__VA_ARGS__)
// Object-like for the same reason as PQclear: it is handed on as a function value, not only
// called.
#define PQfinish ::vex::pq_api::p_PQfinish
#define PQflush(...) ::vex::pq_api::p_PQflush(__VA_ARGS__)
#define PQfname(...) ::vex::pq_api::p_PQfname(__VA_ARGS__)
// Object-like as well, so a bare PQfreeCancel is the loaded pointer rather than libpq's symbol.
#define PQfreeCancel ::vex::pq_api::p_PQfreeCancel
#define PQfreemem(...) ::vex::pq_api::p_PQfreemem(__VA_ARGS__)
#define PQftable(...) ::vex::pq_api::p_PQftable(__VA_ARGS__)
#define PQftablecol(...) ::vex::pq_api::p_PQftablecol(__VA_ARGS__)
#define PQftype(...) ::vex::pq_api::p_PQftype(__VA_ARGS__)
#define PQgetCancel(...) ::vex::pq_api::p_PQgetCancel(__VA_ARGS__)
#define PQgetCopyData(...) ::vex::pq_api::p_PQgetCopyData(__VA_ARGS__)
#define PQgetResult(...) ::vex::pq_api::p_PQgetResult(__VA_ARGS__)
#define PQgetisnull(...) ::vex::pq_api::p_PQgetisnull(__VA_ARGS__)
#define PQgetlength(...) ::vex::pq_api::p_PQgetlength(__VA_ARGS__)
#define PQgetvalue(...) ::vex::pq_api::p_PQgetvalue(__VA_ARGS__)
#define PQisBusy(...) ::vex::pq_api::p_PQisBusy(__VA_ARGS__)
#define PQnfields(...) ::vex::pq_api::p_PQnfields(__VA_ARGS__)
#define PQntuples(...) ::vex::pq_api::p_PQntuples(__VA_ARGS__)
#define PQputCopyEnd(...) ::vex::pq_api::p_PQputCopyEnd(__VA_ARGS__)
#define PQresultErrorField(...) ::vex::pq_api::p_PQresultErrorField(__VA_ARGS__)
#define PQresultErrorMessage(...) ::vex::pq_api::p_PQresultErrorMessage(__VA_ARGS__)
#define PQresultStatus(...) ::vex::pq_api::p_PQresultStatus(__VA_ARGS__)
#define PQsendQuery(...) ::vex::pq_api::p_PQsendQuery(__VA_ARGS__)
#define PQsendQueryParams(...) ::vex::pq_api::p_PQsendQueryParams(__VA_ARGS__)
#define PQserverVersion(...) ::vex::pq_api::p_PQserverVersion(__VA_ARGS__)
#define PQsetNoticeProcessor(...) ::vex::pq_api::p_PQsetNoticeProcessor(__VA_ARGS__)
#define PQsetSSLKeyPassHook_OpenSSL(...) ::vex::pq_api::p_PQsetSSLKeyPassHook_OpenSSL(__VA_ARGS__)
#define PQsetSingleRowMode(...) ::vex::pq_api::p_PQsetSingleRowMode(__VA_ARGS__)
#define PQsetnonblocking(...) ::vex::pq_api::p_PQsetnonblocking(__VA_ARGS__)
#define PQsocket(...) ::vex::pq_api::p_PQsocket(__VA_ARGS__)
#define PQstatus(...) ::vex::pq_api::p_PQstatus(__VA_ARGS__)
// A name in the list that has no macro here would leave engine calls to it bound straight to
// libpq's own symbol, past the loaded pointer.
#define PQtransactionStatus(...) ::vex::pq_api::p_PQtransactionStatus(__VA_ARGS__)
