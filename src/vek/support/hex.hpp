#pragma once

#include <cstdint>
#include <string>

namespace vek {

// Addresses print as "0x" + lower-case hex without leading zeros.
std::string hex(std::uint64_t value);

}  // namespace vek
