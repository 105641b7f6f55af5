/*
 * Builds a single self-contained HTML page that shows the memory profile of every tile. Each
 * tile's regions are encoded as a compact byte record. Names are reduced to a kind plus a few
 * numbers where possible, most fields are varint deltas, and the categories and string tables are
 * shared across tiles. Records are built one tile at a time so those tables fill in a fixed order.
 * Each record is then compressed with a small LZ scheme and base64-encoded in parallel, and tiles
 * with identical output point back to the first tile that had it. Summary numbers, code bands and
 * optional marks go in as plain JSON beside the records.
 */
#include "memory_html.hpp"

#include "memory_html_page.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vek/package/memory_map.hpp"
#include "vek/runtime/static_codegen/static_area.hpp"
#include "vek/support/parallel_map.hpp"

namespace vekc {

using namespace vek;
using vek_package::memory_profile::MemoryProfile;
using vek_package::memory_profile::MemoryRegion;
using vek_package::memory_profile::TileMemory;

namespace {

// How a region's name is rebuilt in the page. Most names follow a formula around numbers the
// region already carries; the rest come from one shared string table.
enum NameKind : u8 {
    // Kinds must fit in three bits, because tile_records packs the kind together with flags 8 (has
    // tensor) and 16 (lives forever) into one varint.
    TABLE = 0,           // strings[x]
    HOME = 1,            // "tensor {t} home"
    ALIAS = 2,           // "tensor {t} alias of {t + x}"
    STAGING = 3,         // "tensor {t} staging for phase {from + x}"
    STAGING_BUFFER = 4,  // "exchange staging tensor {t}"
    OUTPUT_OF = 5,       // "output of " + strings[x]
    INPUT_TO = 6,        // "input to " + strings[x]
    GEMM_BLOCK = 7,      // "GEMM accumulator block ({x}, {y})"
};

// Little-endian base-128 with a continuation bit: 300 is written as 0xAC 0x02, and any value below
// 128 takes one byte.
void put_varint(std::vector<u8>& out, u64 value) {
    while (value >= 0x80) {
        out.push_back(static_cast<u8>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<u8>(value));
}

// Signed deltas as small unsigned numbers; the page reads them back with arithmetic, not bit
// operations, because its numbers are doubles.
u64 zigzag(i64 value) {
    // Maps 0, -1, 1, -2, 2 to 0, 1, 2, 3, 4. The left shift keeps the magnitude and the arithmetic
    // shift by 63 gives all ones for negatives, so -1 becomes 0xFF..FE ^ 0xFF..FF = 1.
    return (static_cast<u64>(value) << 1) ^ static_cast<u64>(value >> 63);
}

i64 difference(u64 to, u64 from) {
    // The subtraction wraps as unsigned and the cast reads the result back as signed: to 3, from 5
    // gives -2.
    return static_cast<i64>(to - from);
}

// A decimal number printed without sign or leading zeros, taking the whole of `text`.
std::optional<u64> canonical_number(std::string_view text) {
    // Only numbers that print back identically are accepted: "0" and "12" pass, while "", "007"
    // and "+1" fail. This ensures a name rebuilt from its number matches the original. Values too
    // large for u64 fail in from_chars.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    u64 value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Splits "{number}{rest}" at the end of the leading number.
std::optional<std::pair<u64, std::string_view>> leading_number(std::string_view text) {
    // Example: "12 home" splits into (12, " home"). Text that does not start with a digit gives an
    // empty number, which canonical_number rejects.
    const auto digits = std::min(text.find_first_not_of("0123456789"), text.size());
    const auto number = canonical_number(text.substr(0, digits));
    if (!number) {
        return std::nullopt;
    }
    return std::pair{*number, text.substr(digits)};
}

class StringTable {
  public:
    // Returns the index assigned when `text` was first seen; new strings are appended, so indices
    // follow first use and repeats cost nothing.
    u32 index(std::string_view text) {
        const auto [it, inserted] =
            indices_.try_emplace(std::string(text), static_cast<u32>(strings_.size()));
        if (inserted) {
            strings_.emplace_back(text);
        }
        return it->second;
    }
    const std::vector<std::string>& strings() const { return strings_; }

  private:
    std::unordered_map<std::string, u32> indices_;
    std::vector<std::string> strings_;
};

// The name's kind; its numbers go to `extra`.
NameKind encode_name(const MemoryRegion& region, StringTable& strings, std::vector<u64>& extra) {
    // A name is encoded by formula only when rebuilding it from the pushed numbers gives exactly
    // the same text; any other name falls through to the shared string table. The tensor number in
    // the name must equal the region's own tensor, so "tensor 7 home" is HOME only on a region of
    // tensor 7.
    std::string_view name = region.name;
    if (region.tensor) {
        const u64 tensor = *region.tensor;
        if (name.starts_with("tensor ")) {
            // Seven is the length of "tensor ", the prefix just checked.
            const auto split = leading_number(name.substr(7));
            if (split && split->first == tensor) {
                const std::string_view rest = split->second;
                if (rest == " home") {
                    return HOME;
                }
                for (const auto& [prefix, kind] :
                     {std::pair<std::string_view, NameKind>{" alias of ", ALIAS},
                      std::pair<std::string_view, NameKind>{" staging for phase ", STAGING}}) {
                    if (rest.starts_with(prefix)) {
                        if (const auto n = canonical_number(rest.substr(prefix.size()))) {
                            // An alias stores its source relative to its own tensor, and staging
                            // stores its phase relative to live_from, so repeated layers give the
                            // same small deltas. Example: "tensor 7 alias of 9" on tensor 7 pushes
                            // zigzag(2) = 4.
                            extra.push_back(
                                zigzag(difference(*n, kind == ALIAS ? tensor : region.live_from)));
                            return kind;
                        }
                    }
                }
            }
        }
        // Twenty-four is the length of "exchange staging tensor ". Comparing the optional with the
        // tensor is false when the tail is not a canonical number.
        if (name.starts_with("exchange staging tensor ") &&
            canonical_number(name.substr(24)) == tensor) {
            return STAGING_BUFFER;
        }
    }
    for (const auto& [prefix, kind] :
         {std::pair<std::string_view, NameKind>{"output of ", OUTPUT_OF},
          std::pair<std::string_view, NameKind>{"input to ", INPUT_TO}}) {
        if (name.starts_with(prefix)) {
            // Only the text after the prefix enters the string table, so "output of x" and "input
            // to x" share one entry.
            extra.push_back(strings.index(name.substr(prefix.size())));
            return kind;
        }
    }
    if (name.starts_with("GEMM accumulator block (") && name.ends_with(")")) {
        // The inner text drops the 24-character prefix "GEMM accumulator block (" and the closing
        // parenthesis. "GEMM accumulator block (3, 4)" pushes 3 and 4.
        const auto inner = name.substr(24, name.size() - 25);
        const auto comma = inner.find(", ");
        if (comma != std::string_view::npos) {
            const auto row = canonical_number(inner.substr(0, comma));
            const auto column = canonical_number(inner.substr(comma + 2));
            if (row && column) {
                extra.push_back(*row);
                extra.push_back(*column);
                return GEMM_BLOCK;
            }
        }
    }
    extra.push_back(strings.index(name));
    return TABLE;
}

// One record per region, in profile order, every field a varint and most of them deltas from the
// previous region, so that the repeated layers of a model turn into repeated byte strings.
std::vector<u8> tile_records(const TileMemory& tile, u32 memory_base, StringTable& strings,
                             std::vector<std::string>& categories) {
    std::vector<u8> out;
    // Each record starts with its region count, followed by one entry per region in this order:
    // category index, kind and flags, address delta, size, live_from delta, live_until as a delta
    // from live_from unless the region lives forever, tensor delta when the region has a tensor,
    // then the name's extra numbers.
    put_varint(out, tile.regions.size());
    // Addresses are deltas from the previous region's address, with the first measured from the
    // memory base.
    u64 address = memory_base;
    u64 live_from = 0;
    u64 tensor = 0;
    std::vector<u64> extra;
    for (const MemoryRegion& region : tile.regions) {
        // Unknown categories are appended to the shared list, so their indices stay stable across
        // all tiles encoded later.
        const auto category = std::find(categories.begin(), categories.end(), region.category);
        if (category == categories.end()) {
            categories.push_back(region.category);
        }
        extra.clear();
        const NameKind kind = encode_name(region, strings, extra);
        const bool forever = region.live_until == ALL_ONES;
        put_varint(out, std::find(categories.begin(), categories.end(), region.category) -
                            categories.begin());
        put_varint(out, kind | (region.tensor ? 8u : 0u) | (forever ? 16u : 0u));
        put_varint(out, zigzag(difference(region.address, address)));
        put_varint(out, region.size);
        put_varint(out, zigzag(difference(region.live_from, live_from)));
        if (!forever) {
            put_varint(out, zigzag(difference(region.live_until, region.live_from)));
        }
        if (region.tensor) {
            // Tensor deltas are taken against the last region that had a tensor, so regions
            // without one do not reset the chain.
            put_varint(out, zigzag(difference(*region.tensor, tensor)));
            tensor = *region.tensor;
        }
        for (const u64 x : extra) {
            put_varint(out, x);
        }
        address = region.address;
        live_from = region.live_from;
    }
    return out;
}

// A small LZ77 the page undoes in a few lines: tokens are varints, even t = literal run of
// t / 2 + 1 bytes, odd t = copy of (t - 1) / 2 + MIN_MATCH bytes from a varint distance - 1 back
// (overlapping copies repeat).
std::vector<u8> lz_compress(std::span<const u8> in) {
    // Matches shorter than four bytes are not emitted. Each position walks at most 48 earlier
    // candidates, and the walk stops early at a 512-byte match.
    constexpr word MIN_MATCH = 4;
    constexpr word HASH_BITS = 15;
    constexpr word MAX_CHAIN = 48;
    constexpr word GOOD_ENOUGH = 512;
    std::vector<u8> out;
    put_varint(out, in.size());
    const word n = in.size();
    // head holds the latest position seen for each 15-bit hash and previous links each position to
    // the earlier one with the same hash, forming a chain per hash; -1 marks the end of a chain.
    std::vector<i64> head(word{1} << HASH_BITS, -1);
    std::vector<i64> previous(n, -1);
    auto hash = [&](word i) {
        const u32 v =
            u32{in[i]} | u32{in[i + 1]} << 8 | u32{in[i + 2]} << 16 | u32{in[i + 3]} << 24;
        // Multiplicative hash of the four bytes at i, keeping the top HASH_BITS bits; callers only
        // hash positions with four bytes left.
        return (v * 2654435761u) >> (32 - HASH_BITS);
    };
    auto insert = [&](word i) {
        if (i + MIN_MATCH <= n) {
            const auto h = hash(i);
            previous[i] = head[h];
            head[h] = static_cast<i64>(i);
        }
    };
    auto flush_literals = [&](word from, word to) {
        if (from < to) {
            // A run of L literal bytes is written as the even token (L - 1) << 1 followed by the
            // bytes, so a 3-byte run is token 4.
            put_varint(out, (to - from - 1) << 1);
            out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(from),
                       in.begin() + static_cast<std::ptrdiff_t>(to));
        }
    };
    word literal_start = 0;
    word i = 0;
    while (i + MIN_MATCH <= n) {
        word best_length = 0;
        word best_distance = 0;
        i64 candidate = head[hash(i)];
        // Different bytes can share a hash, so each candidate is measured byte by byte. A
        // collision just gives a short length that does not win. A match may run past i into the
        // bytes it copies, which the decoder handles by repeating.
        for (word chain = 0; candidate >= 0 && chain < MAX_CHAIN; ++chain) {
            const auto c = static_cast<word>(candidate);
            word length = 0;
            while (i + length < n && in[c + length] == in[i + length]) {
                ++length;
            }
            if (length > best_length) {
                best_length = length;
                best_distance = i - c;
                if (length >= GOOD_ENOUGH) {
                    break;
                }
            }
            candidate = previous[c];
        }
        // No usable match: the byte stays pending in the literal run and its position joins the
        // hash chains.
        if (best_length < MIN_MATCH) {
            insert(i);
            ++i;
            continue;
        }
        flush_literals(literal_start, i);
        // Example: a 10-byte match 100 back writes token (10 - 4) << 1 | 1 = 13, then distance 99.
        put_varint(out, (best_length - MIN_MATCH) << 1 | 1);
        put_varint(out, best_distance - 1);
        // Every position inside the match is added to the chains, so later data can match against
        // any of it.
        for (word k = i; k < i + best_length; ++k) {
            insert(k);
        }
        i += best_length;
        literal_start = i;
    }
    // The last three or fewer bytes can never start a match, so they and any pending run go out as
    // literals.
    flush_literals(literal_start, n);
    return out;
}

std::string base64(std::span<const u8> bytes) {
    static constexpr std::string_view ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (word i = 0; i < bytes.size(); i += 3) {
        const word left = bytes.size() - i;
        // Bytes past the end are read as zero. One leftover byte gives two characters and "==",
        // and two leftover bytes give three characters and "=".
        const u32 v = u32{bytes[i]} << 16 | (left > 1 ? u32{bytes[i + 1]} << 8 : 0) |
                      (left > 2 ? u32{bytes[i + 2]} : 0);
        out += ALPHABET[v >> 18 & 63];
        out += ALPHABET[v >> 12 & 63];
        out += left > 1 ? ALPHABET[v >> 6 & 63] : '=';
        out += left > 2 ? ALPHABET[v & 63] : '=';
    }
    return out;
}

// Largest sum of bytes live at once; aliases share their source's bytes.
u64 peak_bytes(const TileMemory& tile) {
    std::vector<std::pair<word, i64>> events;
    for (const MemoryRegion& region : tile.regions) {
        // Alias regions add nothing, because their bytes are already counted under the region they
        // alias.
        if (region.category == "home_alias") {
            continue;
        }
        events.emplace_back(region.live_from, static_cast<i64>(region.size));
        if (region.live_until != ALL_ONES) {
            events.emplace_back(region.live_until, -static_cast<i64>(region.size));
        }
    }
    // Half-open lifetimes: what ends at a phase is gone before what starts there.
    std::sort(events.begin(), events.end());
    // Example: A of 100 bytes live [0, 2) and B of 50 bytes live from 2 on sort as (0, +100), (2,
    // -100), (2, +50), so the peak is 100, not 150.
    i64 live = 0;
    i64 peak = 0;
    for (const auto& [phase, delta] : events) {
        live += delta;
        peak = std::max(peak, live);
    }
    return static_cast<u64>(peak);
}

word phase_count(const MemoryProfile& profile) {
    // Never less than one. A region contributes its start phase plus one, or its exclusive end,
    // whichever is larger.
    word phases = 1;
    for (const TileMemory& tile : profile.tiles) {
        for (const MemoryRegion& region : tile.regions) {
            phases = std::max(phases, region.live_from + 1);
            if (region.live_until != ALL_ONES) {
                phases = std::max(phases, region.live_until);
            }
        }
    }
    return phases;
}

nlohmann::json ranges_json(std::span<const vek_runtime::AddressRange> ranges) {
    nlohmann::json out = nlohmann::json::array();
    // Ranges are flattened into one array of alternating start and end values.
    for (const auto& [start, end] : ranges) {
        out.push_back(start);
        out.push_back(end);
    }
    return out;
}

// JSON inside a script element must not close it.
std::string script_safe(std::string text) {
    // "</" becomes "<\/", which JSON reads back as the same string. The search resumes three
    // characters on, past the inserted backslash.
    for (word at = text.find("</"); at != std::string::npos; at = text.find("</", at + 3)) {
        text.replace(at, 2, "<\\/");
    }
    return text;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

MemoryMapBands memory_map_bands(const vek_runtime::PlacedProgram& placed) {
    MemoryMapBands bands;
    bands.runtime_end = placed.runtime_end;
    for (const auto& tile : placed.tiles) {
        // Bands are indexed by tile number, so the vector grows to the largest tile seen, and
        // tiles absent from the program keep default-constructed bands.
        if (tile.tile >= bands.tiles.size()) {
            bands.tiles.resize(tile.tile + word{1});
        }
        auto& out = bands.tiles[tile.tile];
        out.static_area_end = tile.static_area.end;
        out.generated_code = tile.placement.generated;
        out.support_code = tile.placement.support;
    }
    return bands;
}

std::string memory_html(const MemoryProfile& profile, const MemoryMapBands& bands,
                        std::string_view title, const MemoryMapMarks* marks) {
    StringTable strings;
    std::vector<std::string> categories{"home", "home_alias", "exchange_staging"};
    std::vector<std::vector<u8>> records;
    records.reserve(profile.tiles.size());
    // Records are encoded one tile at a time because every tile adds to the shared string and
    // category tables, whose indices must not depend on timing.
    for (const TileMemory& tile : profile.tiles) {
        records.push_back(tile_records(tile, profile.memory_base, strings, categories));
    }
    // Only compression and base64 run in parallel, each job reading its own finished record.
    auto packed = parallel_map(records.size(), 0, [&](word t) -> std::expected<std::string, int> {
        return base64(lz_compress(records[t]));
    });

    // The page data uses parallel columns: entry t of logical, physical, peak and count describes
    // profile tile t.
    nlohmann::json tiles{{"logical", nlohmann::json::array()},
                         {"physical", nlohmann::json::array()},
                         {"peak", nlohmann::json::array()},
                         {"count", nlohmann::json::array()}};
    for (const TileMemory& tile : profile.tiles) {
        tiles["logical"].push_back(tile.logical_tile);
        tiles["physical"].push_back(tile.physical_tile);
        tiles["peak"].push_back(peak_bytes(tile));
        tiles["count"].push_back(tile.regions.size());
    }
    nlohmann::json tile_bands = nlohmann::json::array();
    for (const TileMemory& tile : profile.tiles) {
        if (tile.logical_tile < bands.tiles.size()) {
            const auto& b = bands.tiles[tile.logical_tile];
            tile_bands.push_back({{"static_end", b.static_area_end},
                                  {"code", ranges_json(b.generated_code)},
                                  {"support", ranges_json(b.support_code)}});
        } else {
            // A profile tile with no band entry gets null, which keeps the bands list aligned with
            // the tile columns.
            tile_bands.push_back(nullptr);
        }
    }
    nlohmann::json data{{"base", profile.memory_base},    {"size", profile.memory_size},
                        {"phases", phase_count(profile)}, {"runtime_end", bands.runtime_end},
                        {"categories", categories},       {"strings", strings.strings()},
                        {"tiles", std::move(tiles)},      {"bands", std::move(tile_bands)}};
    if (marks != nullptr) {
        data["marks"] = {{"tile", marks->tile},
                         {"caption", marks->caption},
                         {"request", marks->request},
                         {"blockers", marks->blockers},
                         {"arenas", ranges_json(marks->arenas)}};
    }

    std::string page = fmt::format(fmt::runtime(memory_html_page::PAGE_HEAD),
                                   fmt::arg("title", html_escape(title)));
    page += "<script>\nconst DATA = ";
    // With the replace handler, invalid UTF-8 in names is substituted instead of raising an
    // exception; script_safe then keeps the JSON from ending the script element.
    page += script_safe(data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    page += ";\n// Per tile: packed records, or the index of an earlier tile with the same ones.\n";
    page += "const TILES = [";
    // Keys are views into `packed`, which outlives the map. A blob already seen is written as the
    // index of the first tile that had it, so identical tiles cost one number.
    std::unordered_map<std::string_view, word> first_with;
    for (word t = 0; t < packed->size(); ++t) {
        const std::string& blob = (*packed)[t];
        page += t == 0 ? "\n" : ",\n";
        const auto [it, inserted] = first_with.try_emplace(blob, t);
        page += inserted ? fmt::format("\"{}\"", blob) : fmt::format("{}", it->second);
    }
    page += "];\n</script>\n<script>";
    page += memory_html_page::PAGE_SCRIPT;
    page += "</script>\n</body>\n</html>\n";
    return page;
}

}  // namespace vekc
