#pragma once

#include <string>

namespace vex::testing {

// The whole file as bytes; empty when it cannot be opened.
std::string ReadFile(const std::string &path);

} // namespace vex::testing
