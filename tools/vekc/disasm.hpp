#pragma once
// `vekc disasm`: a code or static area image, one line per word, named from the placements.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/runtime/static_codegen/runtime_interface.hpp"
#include "vek/support/int.hpp"

namespace vekc {

// What code/placements.json says of one tile.
struct CodeLabels {
    struct Object {
        std::string name;
        vek::u32 offset = 0;
        vek::u32 size = 0;
        vek::u32 address = 0;
    };
    // In file order, covering the file.
    std::vector<Object> objects;
    std::vector<std::pair<vek::u32, vek::u32>> support;
    vek_runtime::static_codegen::RuntimeSymbols symbols;
    // [static area base, runtime_end) holds only static areas: plan programs and tables.
    vek::u32 runtime_end = 0;

    // "vek_stack_gelu", "main+0x40", "static_area+0x354": a runtime symbol, a place in a code
    // object, in the support code after a symbol, or in the static areas.
    std::optional<std::string> name(vek::u32 address) const;
};

// Tile `tile` of a placements document, checked against a code file of `file_bytes` bytes.
std::expected<CodeLabels, std::string> read_code_labels(std::string_view placements_json,
                                                        vek::u16 tile, vek::u64 file_bytes);

// The listing of `bytes` (little-endian words): with labels, each object from its placed address
// under a "<name>:" line; without, every word from `base`. Bytes past the last whole word are
// listed as `.byte`.
std::string disassembly(std::span<const vek::u8> bytes, vek::u32 base, const CodeLabels* labels);

struct DisasmOptions {
    std::filesystem::path file;
    vek::u32 base = 0;
    std::optional<std::filesystem::path> placements;
    vek::u16 tile = 0;
};

std::expected<std::string, std::string> disassemble_file(const DisasmOptions& options);

}  // namespace vekc
