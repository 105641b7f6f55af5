// A serialised template patch applied to a record, both from the input: whatever the words, the
// decoder writes only inside the segment and reads only inside the patch.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vek/runtime/static_codegen/template_patches.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // Exact-size vectors, so that a read or write past either end is caught.
    const std::size_t segment_words = (data[0] | std::size_t{data[1]} << 8) % 4096;
    data += 2;
    size -= 2;
    std::vector<vek::u32> serialized(size / 4);
    if (!serialized.empty()) {
        std::memcpy(serialized.data(), data, serialized.size() * 4);
    }
    std::vector<vek::u32> segment(segment_words, 0x5EC5EC00);

    auto consumed =
        vek_runtime::static_codegen::apply_serialized_template_patch(segment, serialized);
    if (consumed && (*consumed == 0 || *consumed > serialized.size())) {
        __builtin_trap();
    }
    if (!consumed && consumed.error().message.empty()) {
        __builtin_trap();
    }
    return 0;
}
