/*
 * Converts profile layouts to and from JSON and renders a decoded profile buffer as a trace-event
 * JSON document. Writing builds each tile with ordered_json and streams tiles through a sink;
 * reading parses with nlohmann and walks the tree with small Read<T> readers whose errors name the
 * JSON path of the bad value, such as $.tiles[2].steps[0].phase. profile_trace_json decodes the
 * result bytes with the layout, unwraps each tile's 32-bit cycle counters onto one shared
 * timeline, and writes metadata events plus one complete event per sample for each tile.
 * KIND_NAMES serves both writer and reader, so kind names read back as written.
 */
#include "profile_trace.hpp"

#include <functional>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vek/exchange/topology.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/try.hpp"

namespace vekc {

using namespace vek;
using vek_package::ProfileMetadata;
using vek_package::ProfileStep;
using vek_package::ProfileStepKind;
using vek_runtime::ProfileLayout;
using vek_runtime::ProfileTileLayout;

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr std::array<std::pair<ProfileStepKind, std::string_view>, 4> KIND_NAMES{{
    {ProfileStepKind::Exchange, "exchange"},
    {ProfileStepKind::Compute, "compute"},
    {ProfileStepKind::Synchronization, "synchronization"},
    {ProfileStepKind::Idle, "idle"},
}};

// Values missing from the table print as "unknown", which kind_at does not accept on read.
std::string_view kind_name(ProfileStepKind kind) {
    for (const auto& [k, name] : KIND_NAMES) {
        if (k == kind) {
            return name;
        }
    }
    return "unknown";
}

// Step and tile names come from the model and may hold anything; invalid UTF-8 is replaced
// rather than failing the whole artefact.
std::string json_string(std::string_view text) {
    // The dump includes the surrounding quotes, so callers insert it without adding their own.
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <class T>
using Read = std::expected<T, std::string>;

// Errors read "path: what", e.g. "$.tiles[0].phase: expected an unsigned integer".
std::unexpected<std::string> fail(const std::string& path, std::string_view what) {
    return std::unexpected(fmt::format("{}: {}", path, what));
}

// A missing key is an error at path.key when required; otherwise the result is a null pointer,
// never an error.
Read<const Json*> member(const Json& object, const std::string& path, const char* key,
                         bool required = true) {
    const auto it = object.find(key);
    if (it == object.end()) {
        if (required) {
            return fail(fmt::format("{}.{}", path, key), "missing");
        }
        return nullptr;
    }
    return &*it;
}

Read<const Json*> object_at(const Json& value, const std::string& path) {
    if (!value.is_object()) {
        return fail(path, "expected an object");
    }
    return &value;
}

template <class T>
Read<T> unsigned_at(const Json& value, const std::string& path) {
    // Rejects negative and fractional numbers as well as non-numbers; the rest are narrowed with
    // checked_cast, whose message is passed on, e.g. 5000000000 read as u32.
    if (!value.is_number_unsigned()) {
        return fail(path, "expected an unsigned integer");
    }
    const auto narrowed = checked_cast<T>(value.get<u64>());
    if (!narrowed) {
        return fail(path, narrowed.error().message());
    }
    return *narrowed;
}

Read<std::string> string_at(const Json& value, const std::string& path) {
    if (!value.is_string()) {
        return fail(path, "expected a string");
    }
    return value.get<std::string>();
}

// An optional member read with `read`, else `fallback`.
template <class T, class Reader>
Read<T> optional_member(const Json& object, const std::string& path, const char* key, T fallback,
                        Reader read) {
    const auto found = member(object, path, key, false);
    // With required false member always returns a value, so *found is the pointer itself; a member
    // that is present but malformed is an error, not the fallback.
    if (!*found) {
        return fallback;
    }
    return read(**found, fmt::format("{}.{}", path, key));
}

template <class T, class Reader>
Read<T> required_member(const Json& object, const std::string& path, const char* key, Reader read) {
    const auto found = member(object, path, key);
    if (!found) {
        return std::unexpected(found.error());
    }
    return read(**found, fmt::format("{}.{}", path, key));
}

// A non-string and an unknown name get the same error listing the accepted names.
Read<ProfileStepKind> kind_at(const Json& value, const std::string& path) {
    if (value.is_string()) {
        const auto text = value.get<std::string>();
        for (const auto& [kind, name] : KIND_NAMES) {
            if (name == text) {
                return kind;
            }
        }
    }
    return fail(path, "expected one of exchange, compute, synchronization, idle");
}

Read<std::vector<ProfileMetadata>> metadata_at(const Json& value, const std::string& path) {
    if (!value.is_array()) {
        return fail(path, "expected an array of [name, value] pairs");
    }
    std::vector<ProfileMetadata> metadata;
    for (word i = 0; i < value.size(); ++i) {
        const Json& pair = value[i];
        const auto at = fmt::format("{}[{}]", path, i);
        // Each element must be an array of exactly two strings; its index goes into the error
        // path.
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
            return fail(at, "expected a [name, value] pair of strings");
        }
        metadata.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
    }
    return metadata;
}

// operation, kind and phase are required; kernel defaults to empty, epoch and local_index to 0,
// metadata to none.
Read<ProfileStep> step_at(const Json& value, const std::string& path) {
    VEK_TRY_ASSIGN(auto object, object_at(value, path));
    ProfileStep step;
    VEK_TRY_ASSIGN(step.operation,
                   required_member<std::string>(*object, path, "operation", string_at));
    VEK_TRY_ASSIGN(step.kernel,
                   optional_member<std::string>(*object, path, "kernel", std::string{}, string_at));
    VEK_TRY_ASSIGN(step.kind, required_member<ProfileStepKind>(*object, path, "kind", kind_at));
    VEK_TRY_ASSIGN(step.phase, required_member<u32>(*object, path, "phase", unsigned_at<u32>));
    VEK_TRY_ASSIGN(step.epoch, optional_member<u32>(*object, path, "epoch", 0, unsigned_at<u32>));
    VEK_TRY_ASSIGN(step.local_index,
                   optional_member<u32>(*object, path, "local_index", 0, unsigned_at<u32>));
    VEK_TRY_ASSIGN(step.metadata, optional_member<std::vector<ProfileMetadata>>(
                                      *object, path, "metadata", {}, metadata_at));
    return step;
}

Read<std::vector<ProfileStep>> steps_at(const Json& value, const std::string& path) {
    if (!value.is_array()) {
        return fail(path, "expected an array");
    }
    std::vector<ProfileStep> steps;
    steps.reserve(value.size());
    for (word i = 0; i < value.size(); ++i) {
        VEK_TRY_ASSIGN(auto step, step_at(value[i], fmt::format("{}[{}]", path, i)));
        steps.push_back(std::move(step));
    }
    return steps;
}

Read<bool> bool_at(const Json& value, const std::string& path) {
    if (!value.is_boolean()) {
        return fail(path, "expected true or false");
    }
    return value.get<bool>();
}

// All four tile fields are required, unlike a step's optional ones.
Read<ProfileTileLayout> tile_at(const Json& value, const std::string& path) {
    VEK_TRY_ASSIGN(auto object, object_at(value, path));
    ProfileTileLayout tile;
    VEK_TRY_ASSIGN(tile.physical_tile,
                   required_member<u32>(*object, path, "physical_tile", unsigned_at<u32>));
    VEK_TRY_ASSIGN(tile.file_offset,
                   required_member<word>(*object, path, "file_offset", unsigned_at<word>));
    VEK_TRY_ASSIGN(tile.boundary_samples,
                   required_member<bool>(*object, path, "boundary_samples", bool_at));
    VEK_TRY_ASSIGN(tile.steps,
                   required_member<std::vector<ProfileStep>>(*object, path, "steps", steps_at));
    return tile;
}

// Logical tile of each physical tile of the card; absent for numbers the card does not have.
std::optional<u16> logical_tile(u32 physical) {
    // Built once, on first call, by inverting the logical-to-physical map; the table spans up to
    // the largest physical number and -1 marks numbers no logical tile maps to, which is why it
    // holds i32 rather than u16.
    static const std::vector<i32> logical = [] {
        std::vector<i32> table;
        for (u16 l = 0; l < vek_exchange::K740_TILE_COUNT; ++l) {
            const u16 p = vek_exchange::k740_logical_to_physical(l);
            if (p >= table.size()) {
                table.resize(p + 1, -1);
            }
            table[p] = l;
        }
        return table;
    }();
    if (physical >= logical.size() || logical[physical] < 0) {
        return std::nullopt;
    }
    return static_cast<u16>(logical[physical]);
}

// Reads "tile L (physical P)" when the number is on the card, else "physical tile P".
std::string track_name(u32 physical) {
    const auto logical = logical_tile(physical);
    return logical ? fmt::format("tile {} (physical {})", *logical, physical)
                   : fmt::format("physical tile {}", physical);
}

// Viewers take a timestamp of 0 as "no time" and leave such a slice out of the trace's bounds.
constexpr u64 TIME_ZERO_NS = 1000;

__extension__ using u128 = unsigned __int128;

// The product is taken in 128 bits because cycles * 1e9 passes 64 bits beyond about 1.8e10 cycles;
// division truncates, so 1500 and 1501 cycles at 1.5 GHz both give 1000 ns. clock_hz must be
// nonzero.
u64 nanoseconds(u64 cycles, u64 clock_hz) {
    return static_cast<u64>(static_cast<u128>(cycles) * 1'000'000'000u / clock_hz);
}

// Trace timestamps are microseconds, written as whole nanoseconds.
std::string microseconds(u64 ns) {
    // 1234567 ns becomes "1234.567" and 5 ns "0.005"; the zero-padded three digits keep the text
    // exact.
    return fmt::format("{}.{:03}", ns / 1000, ns % 1000);
}

// Parses the written decimal the way a viewer will; text that does not parse leaves 0.
double as_double(const std::string& text) {
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Viewers read ts and dur as doubles and drop a slice whose ts + dur passes the start of the
// slice after it, which the sum of two rounded decimals can do by one ulp. The plain duration is
// kept where its sum stays within the end's own timestamp, else the largest double that does.
std::string duration(const std::string& ts, u64 start_ns, u64 end_ns) {
    // Samples that run backwards (a corrupt buffer) make an empty step, not a wrapped one.
    if (end_ns <= start_ns) {
        return microseconds(0);
    }
    std::string text = microseconds(end_ns - start_ns);
    const double begin = as_double(ts);
    const double end = as_double(microseconds(end_ns));
    double dur = as_double(text);
    // Compared in doubles, the same rounding a viewer applies to the written ts and dur.
    if (begin + dur <= end) {
        return text;
    }
    // Exact when end <= 2 * begin; otherwise a few ulps at most, each at least half an ulp of end.
    dur = end - begin;
    // Steps down one ulp at a time until ts + dur no longer passes end; fmt then writes the double
    // in its shortest round-trip form.
    while (begin + dur > end) {
        dur = std::nextafter(dur, 0.0);
    }
    return fmt::format("{}", dur);
}

}  // namespace

namespace {

// ordered_json keeps keys in insertion order; kind is written by name, and every optional step
// field is written even at its default.
OrderedJson tile_json(const ProfileTileLayout& tile) {
    OrderedJson steps = OrderedJson::array();
    for (const ProfileStep& step : tile.steps) {
        OrderedJson metadata = OrderedJson::array();
        for (const ProfileMetadata& m : step.metadata) {
            metadata.push_back({m.name, m.value});
        }
        steps.push_back({{"operation", step.operation},
                         {"kernel", step.kernel},
                         {"kind", kind_name(step.kind)},
                         {"phase", step.phase},
                         {"epoch", step.epoch},
                         {"local_index", step.local_index},
                         {"metadata", std::move(metadata)}});
    }
    return {{"physical_tile", tile.physical_tile},
            {"file_offset", tile.file_offset},
            {"boundary_samples", tile.boundary_samples},
            {"steps", std::move(steps)}};
}

}  // namespace

// Invalid UTF-8 in names is replaced, as in json_string.
std::string profile_tile_layout_json(const vek_runtime::ProfileTileLayout& tile) {
    return tile_json(tile).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Writes the document in pieces: the header with output_offset, each tile's text from tile(i) with
// commas between, then the closing and a newline. Each tile string goes to sink before the next is
// asked for, so the whole layout never has to be one string; tile must return a JSON object for
// the result to read back.
void write_profile_layout_json(word output_offset, word tile_count,
                               const std::function<std::string(word)>& tile,
                               const std::function<void(std::string_view)>& sink) {
    sink(fmt::format("{{\"output_offset\":{},\"tiles\":[", output_offset));
    for (word i = 0; i < tile_count; ++i) {
        if (i > 0) {
            sink(",");
        }
        sink(tile(i));
    }
    sink("]}\n");
}

// Every piece is appended to one string.
std::string profile_layout_json(const ProfileLayout& layout) {
    std::string out;
    write_profile_layout_json(
        layout.output_offset, layout.tiles.size(),
        [&](word i) { return profile_tile_layout_json(layout.tiles[i]); },
        [&](std::string_view piece) { out += piece; });
    return out;
}

std::expected<ProfileLayout, std::string> read_profile_layout_json(std::string_view text) {
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::exception& e) {
        // Not only syntax: a number too large for a double (1e999) throws out_of_range.
        return std::unexpected(fmt::format("invalid JSON: {}", e.what()));
    }
    // Paths start at $ and grow by .key and [i], so every error points into the document.
    const std::string path = "$";
    VEK_TRY_ASSIGN(auto object, object_at(root, path));
    ProfileLayout layout;
    VEK_TRY_ASSIGN(layout.output_offset,
                   required_member<word>(*object, path, "output_offset", unsigned_at<word>));
    VEK_TRY_ASSIGN(const Json* tiles, member(*object, path, "tiles"));
    if (!tiles->is_array()) {
        return fail("$.tiles", "expected an array");
    }
    for (word i = 0; i < tiles->size(); ++i) {
        // Each tile's errors carry $.tiles[i] in their path.
        VEK_TRY_ASSIGN(auto tile, tile_at((*tiles)[i], fmt::format("$.tiles[{}]", i)));
        layout.tiles.push_back(std::move(tile));
    }
    return layout;
}

std::expected<std::string, std::string> profile_trace_json(const ProfileLayout& layout,
                                                           std::span<const u8> result,
                                                           u64 clock_hz) {
    // Checked up front because nanoseconds divides by clock_hz.
    if (clock_hz == 0) {
        return std::unexpected(std::string("profile clock frequency must not be zero"));
    }
    auto report = ProfileLayout(layout).decode(result, clock_hz);
    if (!report) {
        return std::unexpected(report.error().message);
    }

    // Per tile, every sample in the order the tile took it, unwrapped; boundary arrangements
    // repeat each boundary as end and next start, which unwraps to a zero step.
    std::vector<std::vector<i64>> cycles(report->tiles.size());
    // The first sample of the first non-empty tile is the reference; each tile's first sample is
    // placed by a signed 32-bit difference from it, so tiles within 2^31 cycles stay in order
    // across a wrap: reference 0xFFFFFFF0 and first 0x10 give 32. earliest is the lowest offset,
    // at most 0, subtracted later so no time is negative.
    std::optional<u32> reference;
    i64 earliest = 0;
    for (word t = 0; t < report->tiles.size(); ++t) {
        const auto& samples = report->tiles[t].samples;
        if (samples.empty()) {
            continue;
        }
        const u32 first = samples.front().start_cycle;
        if (!reference) {
            reference = first;
        }
        i64 at = static_cast<i32>(first - *reference);
        earliest = std::min(earliest, at);
        u32 previous = first;
        for (const auto& sample : samples) {
            for (const u32 value : {sample.start_cycle, sample.end_cycle}) {
                // Within a tile each value is the unsigned 32-bit step forward from the one
                // before, so a wrap between neighbours still moves forward (0xFFFFFFF0 to 0x10
                // adds 32); sample i's start lands at 2*i and its end at 2*i+1.
                at += static_cast<u32>(value - previous);
                previous = value;
                cycles[t].push_back(at);
            }
        }
    }

    fmt::memory_buffer out;
    auto it = std::back_inserter(out);
    // The trace is written by hand into one buffer; literal braces are doubled for fmt.
    fmt::format_to(it, "{{\"displayTimeUnit\": \"ns\", \"traceEvents\": [\n");
    bool first_event = true;
    // Puts a comma and newline before every event but the first, so the array has no trailing
    // comma.
    auto open_event = [&] {
        fmt::format_to(it, "{}", first_event ? "" : ",\n");
        first_event = false;
    };
    for (word t = 0; t < report->tiles.size(); ++t) {
        const auto& tile = report->tiles[t];
        const std::string name = json_string(track_name(tile.physical_tile));
        // Each tile gets a process and a thread with the same id t, both named after its track,
        // plus a sort index so viewers order tracks by their position in the report.
        for (const char* what : {"process_name", "thread_name"}) {
            open_event();
            fmt::format_to(it,
                           "{{\"ph\": \"M\", \"pid\": {0}, \"tid\": {0}, \"name\": \"{1}\", "
                           "\"args\": {{\"name\": {2}}}}}",
                           t, what, name);
        }
        open_event();
        fmt::format_to(it,
                       "{{\"ph\": \"M\", \"pid\": {0}, \"tid\": {0}, \"name\": "
                       "\"process_sort_index\", \"args\": {{\"sort_index\": {0}}}}}",
                       t);
        for (word i = 0; i < tile.samples.size(); ++i) {
            const ProfileStep& step = tile.samples[i].step;
            // Offsets from earliest are never negative, so the casts keep their values;
            // TIME_ZERO_NS then moves the first event off zero.
            const auto start = static_cast<u64>(cycles[t][2 * i] - earliest);
            const auto end = static_cast<u64>(cycles[t][2 * i + 1] - earliest);
            const u64 start_ns = TIME_ZERO_NS + nanoseconds(start, clock_hz);
            const u64 end_ns = TIME_ZERO_NS + nanoseconds(end, clock_hz);
            const std::string ts = microseconds(start_ns);
            open_event();
            // Kind names go between literal quotes, as they come only from KIND_NAMES or
            // "unknown"; operation, kernel and metadata go through json_string. start_cycle and
            // end_cycle hold the unwrapped, shifted cycles, not raw counter values.
            fmt::format_to(it,
                           "{{\"ph\": \"X\", \"pid\": {0}, \"tid\": {0}, \"name\": {1}, \"cat\": "
                           "\"{2}\", \"ts\": {3}, \"dur\": {4}, \"args\": {{\"kind\": \"{2}\", "
                           "\"phase\": {5}, \"epoch\": {6}, \"local_index\": {7}, "
                           "\"start_cycle\": {8}, \"end_cycle\": {9}",
                           t, json_string(step.operation), kind_name(step.kind), ts,
                           duration(ts, start_ns, end_ns), step.phase, step.epoch, step.local_index,
                           start, end);
            if (!step.kernel.empty()) {
                fmt::format_to(it, ", \"kernel\": {}", json_string(step.kernel));
            }
            // Metadata become extra args keys after the fixed ones.
            for (const ProfileMetadata& m : step.metadata) {
                fmt::format_to(it, ", {}: {}", json_string(m.name), json_string(m.value));
            }
            // Closes args and then the event.
            fmt::format_to(it, "}}}}");
        }
    }
    // Closes traceEvents and the top-level object.
    fmt::format_to(it, "\n]}}\n");
    return fmt::to_string(out);
}

}  // namespace vekc
