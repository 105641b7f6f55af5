// The profile-layout.json reader on arbitrary text; what it accepts must write back and read
// back equal.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "profile_trace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto layout = vekc::read_profile_layout_json(text);
    if (!layout) {
        if (layout.error().empty()) {
            __builtin_trap();
        }
        return 0;
    }
    auto again = vekc::read_profile_layout_json(vekc::profile_layout_json(*layout));
    if (!again || *again != *layout) {
        __builtin_trap();
    }
    return 0;
}
