/*
 * ReadFile copies a file's raw bytes, unconverted, through its stream buffer into a string.
 */
#include "support/file_testing.h"

#include <fstream>
#include <sstream>

namespace vex::testing {

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace vex::testing
