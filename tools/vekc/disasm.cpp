/*
 * Turns raw tile code into a text listing: each little-endian 32-bit word with its address, its
 * hex value and its disassembly. With a placements JSON for the tile, CodeLabels adds a heading
 * for each object and names the addresses in operands. It uses symbols, object ranges, support
 * intervals and the static area to do this. Without placements, the listing starts at a given base
 * and has no names. read_code_labels requires the objects to lie back to back from offset 0 and to
 * cover the code file exactly, so disassembly can cut the bytes by object offset and size.
 */
#include "disasm.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files.hpp"
#include "vek/exchange/disassembly.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"

namespace vekc {

namespace {

using Json = nlohmann::json;

// For example ("main", 0x10) gives "main+0x10", and offset 0 gives just "main".
std::string offset_name(std::string_view name, vek::u32 offset) {
    return offset == 0 ? std::string(name) : fmt::format("{}+{:#x}", name, offset);
}

vek::u32 u32_field(const Json& object, const char* key) {
    return object.at(key).get<vek::u32>();
}

void list_words(std::span<const vek::u8> bytes, vek::u32 address, const CodeLabels* labels,
                std::string& out) {
    const vek_exchange::AddressNamer namer = labels == nullptr
                                                 ? vek_exchange::AddressNamer{}
                                                 : [labels](vek::u32 a) { return labels->name(a); };
    vek::word i = 0;
    for (; i + 4 <= bytes.size(); i += 4, address += 4) {
        // Assembled little-endian: bytes 01 02 03 04 give 0x04030201; the top byte is cast to u32
        // first so shifting it by 24 is not done in signed int.
        const vek::u32 w = bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                           static_cast<vek::u32>(bytes[i + 3]) << 24;
        out += fmt::format("{:8x}:  {:08x}  {}\n", address, w, vek_exchange::disassemble(w, namer));
    }
    // One to three bytes left after the last whole word are listed as a .byte line, with the hex
    // column left blank.
    if (i < bytes.size()) {
        std::string tail;
        for (; i < bytes.size(); ++i) {
            tail += fmt::format("{}{:#04x}", tail.empty() ? "" : ", ", bytes[i]);
        }
        out += fmt::format("{:8x}:  {:<8}  .byte {}\n", address, "", tail);
    }
}

}  // namespace

// Tries, in order: an exact symbol, an object holding the address (with an offset), the nearest
// symbol at or below the address inside a support interval, and the static area up to runtime_end;
// the first match wins. Writing it as address - start < size avoids overflow in address + size.
std::optional<std::string> CodeLabels::name(vek::u32 address) const {
    for (const auto& [symbol, at] : symbols) {
        if (at == address) {
            return symbol;
        }
    }
    for (const Object& object : objects) {
        if (object.address <= address && address - object.address < object.size) {
            return offset_name(object.name, address - object.address);
        }
    }
    for (const auto& [start, end] : support) {
        if (start <= address && address < end) {
            const std::string* best = nullptr;
            vek::u32 best_at = 0;
            for (const auto& [symbol, at] : symbols) {
                if (start <= at && at <= address && (best == nullptr || at > best_at)) {
                    best = &symbol;
                    best_at = at;
                }
            }
            if (best != nullptr) {
                return offset_name(*best, address - best_at);
            }
        }
    }
    const vek::u32 base = vek_runtime::static_codegen::STATIC_AREA_BASE;
    if (base <= address && address < runtime_end) {
        return offset_name("static_area", address - base);
    }
    return std::nullopt;
}

std::expected<CodeLabels, std::string> read_code_labels(std::string_view placements_json,
                                                        vek::u16 tile, vek::u64 file_bytes) {
    // Parsing with exceptions off marks bad syntax as discarded; later missing keys or wrong types
    // throw Json::exception, which the catch below turns into an error.
    const Json document = Json::parse(placements_json, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return std::unexpected("malformed placements JSON");
    }
    try {
        const Json* entry = nullptr;
        for (const Json& candidate : document.at("tiles")) {
            if (candidate.at("tile").get<vek::u16>() == tile) {
                entry = &candidate;
                break;
            }
        }
        if (entry == nullptr) {
            return std::unexpected(fmt::format("no tile {} in the placements", tile));
        }
        CodeLabels labels;
        labels.runtime_end = document.at("runtime_end").get<vek::u32>();
        // A tile's own symbols take precedence over the top-level table; with neither, the symbol
        // list is empty.
        const Json& symbols = entry->contains("symbols")
                                  ? entry->at("symbols")
                                  : document.value("symbols", Json::object());
        for (const auto& [symbol, address] : symbols.items()) {
            labels.symbols.emplace(symbol, address.get<vek::u32>());
        }
        for (const Json& interval : entry->at("support")) {
            labels.support.emplace_back(interval.at(0).get<vek::u32>(),
                                        interval.at(1).get<vek::u32>());
        }
        vek::u64 covered = 0;
        for (const Json& object : entry->at("objects")) {
            CodeLabels::Object o{object.at("name").get<std::string>(), u32_field(object, "offset"),
                                 u32_field(object, "size"), u32_field(object, "address")};
            // Objects of 0x40 and 0x20 bytes need offsets 0 and 0x40; covered then ends at 0x60,
            // which must equal the code file's size.
            if (o.offset != covered) {
                return std::unexpected(fmt::format(
                    "tile {}: object {} does not follow the previous one", tile, o.name));
            }
            covered += o.size;
            labels.objects.push_back(std::move(o));
        }
        if (covered != file_bytes) {
            return std::unexpected(
                fmt::format("tile {}: the objects cover {} bytes but the code file has {}", tile,
                            covered, file_bytes));
        }
        return labels;
    } catch (const Json::exception& e) {
        return std::unexpected(fmt::format("unexpected placements JSON: {}", e.what()));
    }
}

std::string disassembly(std::span<const vek::u8> bytes, vek::u32 base, const CodeLabels* labels) {
    std::string out;
    if (labels == nullptr) {
        list_words(bytes, base, nullptr, out);
        return out;
    }
    // Each object gets a "<name>:" heading, with a blank line between objects, and its words are
    // listed at the object's placed address rather than at its file offset.
    for (const CodeLabels::Object& object : labels->objects) {
        out +=
            fmt::format("{}{:08x} <{}>:\n", out.empty() ? "" : "\n", object.address, object.name);
        list_words(bytes.subspan(object.offset, object.size), object.address, labels, out);
    }
    return out;
}

std::expected<std::string, std::string> disassemble_file(const DisasmOptions& options) {
    auto text = read_file(options.file);
    if (!text) {
        return std::unexpected(text.error());
    }
    const auto bytes = std::span(reinterpret_cast<const vek::u8*>(text->data()), text->size());
    if (!options.placements) {
        return disassembly(bytes, options.base, nullptr);
    }
    auto placements = read_file(*options.placements);
    if (!placements) {
        return std::unexpected(placements.error());
    }
    auto labels = read_code_labels(*placements, options.tile, bytes.size());
    if (!labels) {
        return std::unexpected(fmt::format("{}: {}", options.placements->string(), labels.error()));
    }
    // The base is passed as 0 because, with labels, the object addresses give every line its
    // address.
    return disassembly(bytes, 0, &*labels);
}

}  // namespace vekc
