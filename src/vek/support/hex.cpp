/*
 * Formats a value as "0x" plus lower-case hex; zero prints "0x0".
 */
#include "vek/support/hex.hpp"

#include <fmt/format.h>

namespace vek {

std::string hex(std::uint64_t value) {
    return fmt::format("0x{:x}", value);
}

}  // namespace vek
