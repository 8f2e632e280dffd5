/*
 * Checks SharedLibrary::Open, which loads the first loadable name from a list of candidates;
 * Resolve, whose failures are reported later by Done; and LibraryCandidates, which lists where
 * each client library is looked for on each platform. The resolving test loads libc.so.6 and calls
 * its strlen.
 */
#include "backend/platform/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vex {
namespace {

TEST(SharedLibraryTest, MissingLibraryIsAnErrorNamingIt) {
  // Neither name loads. The error starts with the given label and carries the reason from the last
  // candidate tried.
  auto lib = SharedLibrary::Open({"libvex-no-such-1.so", "libvex-no-such-2.so"}, "Frob library");
  ASSERT_FALSE(lib.ok());
  const std::string m = lib.error().message();
  EXPECT_EQ(m.rfind("Frob library not available: ", 0), 0u) << m;
  // The reason is the last candidate's.
  EXPECT_NE(m.find("libvex-no-such-2.so"), std::string::npos) << m;
}

TEST(SharedLibraryTest, ResolvesSymbolsAndNamesTheFirstMissingOne) {
  // The first name is missing and is skipped, so libc.so.6 is the one loaded.
  auto lib = SharedLibrary::Open({"libvex-no-such.so", "libc.so.6"}, "C library");
  ASSERT_TRUE(lib.ok()) << lib.error().message();
  decltype(&std::strlen) len = nullptr;
  // Resolve stores the symbol's address into the pointer it is given, typed as that pointer.
  lib->Resolve(len, "strlen");
  ASSERT_NE(len, nullptr);
  EXPECT_EQ(len("four"), 4u);
  EXPECT_TRUE(lib->Done().ok());

  decltype(&std::strlen) none = nullptr;
  // A missing symbol leaves the pointer null and does not fail right away; Done reports afterwards
  // and names only the first missing symbol.
  lib->Resolve(none, "vex_no_such_symbol");
  lib->Resolve(none, "vex_other_missing");
  EXPECT_EQ(none, nullptr);
  const Status done = lib->Done();
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message(), "C library too old: it lacks vex_no_such_symbol");
}

TEST(SharedLibraryTest, CandidatesFollowThePlatformsNamesAndFolders) {
  // On Linux only the soname is tried, and the folder argument is not used.
  EXPECT_EQ(LibraryCandidates(ClientLibrary::kLibpq, LoaderPlatform::kLinux, "/x"),
            std::vector<std::string>{"libpq.so.5"});
  // On macOS the given folder comes first, then fixed install folders, then the bare name left to
  // the loader's own search.
  EXPECT_EQ(
      LibraryCandidates(ClientLibrary::kDuckDB, LoaderPlatform::kMacOS, "/App/MacOS"),
      (std::vector<std::string>{"/App/MacOS/libduckdb.dylib", "/opt/homebrew/lib/libduckdb.dylib",
                                "/opt/homebrew/opt/duckdb/lib/libduckdb.dylib",
                                "/usr/local/lib/libduckdb.dylib", "libduckdb.dylib"}));
  // An empty folder adds no entry, so the list starts at /opt/homebrew/lib.
  EXPECT_EQ(LibraryCandidates(ClientLibrary::kLibcurl, LoaderPlatform::kMacOS, "").front(),
            "/opt/homebrew/lib/libcurl.4.dylib");
  EXPECT_EQ(LibraryCandidates(ClientLibrary::kLibpq, LoaderPlatform::kMacOS, "/a")[2],
            "/opt/homebrew/opt/libpq/lib/libpq.5.dylib");
}

} // namespace
} // namespace vex
