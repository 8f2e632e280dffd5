#pragma once

// What a harness does when one of its properties fails: it says which, and
// on what text, then aborts, so that libFuzzer keeps the input as the
// reproducer and the run fails.

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vex::fuzz {

[[noreturn]] inline void Fail(const char *what, std::string_view text = {}) {
  std::fprintf(stderr, "%s\n", what);
  if (!text.empty())
    std::fprintf(stderr, "text: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

} // namespace vex::fuzz
