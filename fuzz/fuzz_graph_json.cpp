// The graph JSON reader on arbitrary text: a document or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "graph_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto document = vekc::read_graph_json(text);
    if (!document && document.error().empty()) {
        __builtin_trap();  // an error must say what is wrong
    }
    return 0;
}
