/*
 * Test helpers that turn 32-bit words into the byte sequence a device buffer holds. The list
 * overload only wraps its words in a span and forwards to the span overload.
 */
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

#include "vek/support/int.hpp"

namespace vek_testing {

// Words as the device stores them: little-endian bytes.
inline std::vector<vek::u8> little_endian(std::span<const vek::u32> words) {
    std::vector<vek::u8> bytes;
    for (const vek::u32 w : words) {
        // Low byte first, so 0x11223344 yields the bytes 44 33 22 11.
        for (int shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<vek::u8>(w >> shift));
        }
    }
    return bytes;
}
inline std::vector<vek::u8> little_endian(std::initializer_list<vek::u32> words) {
    return little_endian(std::span<const vek::u32>(words.begin(), words.size()));
}

}  // namespace vek_testing
