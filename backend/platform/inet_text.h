#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vex {

// An IPv6 address in the RFC 5952 text form: lower-case groups without
// leading zeros, the first longest run of two or more zero groups written as
// "::". Every address is written in groups, IPv4-mapped ones included: how
// those appear is the caller's rule.
std::string IPv6Text(std::span<const std::uint8_t, 16> addr);

} // namespace vex
