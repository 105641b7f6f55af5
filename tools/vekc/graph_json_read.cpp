/*
 * Turns graph JSON text into a GraphDocument in three stages. First, a callback on the nlohmann
 * parser keeps a stack of frames for the open containers. It decodes each element of the large
 * record lists (layouts, transfers, commands, allocations, initial buffers, bindings) as soon as
 * that element completes, then drops it from the tree. Second, read_document walks the small tree
 * that remains with the Object helper, which rejects unknown keys. It moves the decoded records
 * into the schedule and graph and resolves each command's specialisation index. Third, References
 * checks that every tile, tensor, phase and physical tile a record names exists. Every failure
 * throws ReadError carrying the JSON pointer of the bad value, and read_graph_json turns it into
 * the error result.
 */
#include "graph_json.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph_json_names.hpp"
#include "vek/package/memory_map.hpp"
#include "vek/support/assert.hpp"

namespace vekc {

using namespace graph_json;

// Phase and tensor numbers are read as word through read_integer's u64 result, which only fits
// without loss if word is 64 bits.
static_assert(sizeof(word) == sizeof(u64), "phase and tensor numbers are written as u64");

namespace {

// ---------------------------------------------------------------------------------------------
// Reading: errors

// Thrown from anywhere below read_graph_json, including from inside the parser's callback, which
// has no other way to stop the parse; never escapes read_graph_json.
struct ReadError {
    std::string message;
};

// A Path segment whose index equals this value is a key segment; path_text tests for it to choose
// between a key and an index.
constexpr word NO_INDEX = ALL_ONES;
// Bounds the frame stack in push(). It counts open containers, the root included.
constexpr word MAX_DEPTH = 32;

// A JSON pointer held as a chain of segments on the stack, turned into text only for a message.
// A child points at its parent, so a path that outlives its expression needs a named parent.
struct Path {
    // Only the root Path has no parent; path_text stops there, so the root adds no segment.
    const Path* parent = nullptr;
    std::string_view name;
    word index = NO_INDEX;

    Path key(std::string_view k) const { return Path{this, k, NO_INDEX}; }
    // Both builders store `this`, so the returned Path is valid only while the Path it came from
    // lives. That is why callers name intermediate paths such as slices_path before taking items
    // from them.
    Path item(word i) const { return Path{this, {}, i}; }
};

// Collects segments from leaf to root, then writes them root first as a JSON pointer, escaping ~
// as ~0 and / as ~1. For example, key "a/b" under item 3 of key "phases" gives /phases/3/a~1b.
std::string path_text(const Path& path) {
    std::vector<const Path*> segments;
    for (const Path* p = &path; p->parent != nullptr; p = p->parent) {
        segments.push_back(p);
    }
    // Only the root path itself has no segments.
    if (segments.empty()) {
        return "(root)";
    }
    std::string out;
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
        out.push_back('/');
        if ((*it)->index != NO_INDEX) {
            out += fmt::format("{}", (*it)->index);
            continue;
        }
        for (const char c : (*it)->name) {
            if (c == '~') {
                out += "~0";
            } else if (c == '/') {
                out += "~1";
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

// Every problem found while reading leaves through this throw. read_graph_json catches ReadError,
// so no message needs to be passed back up by hand.
[[noreturn]] void fail(const Path& path, std::string_view problem) {
    throw ReadError{fmt::format("{}: {}", path_text(path), problem)};
}

// Containers are named by kind only, so a message never dumps a whole object or array. Strings are
// dumped with invalid UTF-8 replaced, and a dump longer than 40 characters is cut to its first 36
// plus ...", keeping the quoted text at 40 characters.
std::string describe(const json& j) {
    switch (j.type()) {
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::string: {
            std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
            if (text.size() > 40) {
                text.resize(36);
                text += "...\"";
            }
            return text;
        }
        default:
            // Numbers, booleans and null are shown as their JSON text, such as -1, 2.5 or null.
            return j.dump();
    }
}

[[noreturn]] void fail_expected(const json& j, const Path& path, std::string_view expected) {
    fail(path, fmt::format("expected {}, found {}", expected, describe(j)));
}

// ---------------------------------------------------------------------------------------------
// Reading: values

template <class T>
constexpr std::string_view UINT_NAME = std::is_same_v<T, u8>    ? "a u8"
                                       : std::is_same_v<T, u16> ? "a u16"
                                       : std::is_same_v<T, u32> ? "a u32"
                                                                : "a u64";

// Integer tokens only: a fraction, an exponent or a sign outside the range is an error, never
// rounded or wrapped.
u64 read_integer(const json& j, const Path& path, u64 low, u64 high, std::string_view what) {
    // Only an unsigned integer token passes. The parser types a negative integer as number_integer
    // and a fraction or exponent as number_float, so both fall through to the error. For example,
    // 70000 read as a u16 passes the type test but fails the range and is reported as "a u16 (an
    // integer from 0 to 65535)".
    if (j.is_number_unsigned()) {
        const u64 value = j.get<u64>();
        if (low <= value && value <= high) {
            return value;
        }
    }
    fail_expected(j, path, fmt::format("{} (an integer from {} to {})", what, low, high));
}

template <class T>
T read_uint(const json& j, const Path& path) {
    // The range check in read_integer keeps the value within T, so this narrowing cast never
    // changes it.
    return static_cast<T>(read_integer(j, path, 0, std::numeric_limits<T>::max(), UINT_NAME<T>));
}

bool read_bool(const json& j, const Path& path) {
    if (!j.is_boolean()) {
        fail_expected(j, path, "true or false");
    }
    return j.get<bool>();
}

std::string read_string(const json& j, const Path& path) {
    if (!j.is_string()) {
        fail_expected(j, path, "a string");
    }
    return j.get<std::string>();
}

const json& expect_array(const json& j, const Path& path) {
    if (!j.is_array()) {
        fail_expected(j, path, "an array");
    }
    return j;
}

template <class T>
std::vector<T> read_uints(const json& j, const Path& path) {
    expect_array(j, path);
    std::vector<T> out;
    out.reserve(j.size());
    for (word i = 0; i < j.size(); ++i) {
        out.push_back(read_uint<T>(j[i], path.item(i)));
    }
    return out;
}

template <std::size_t N>
std::array<u32, N> read_u32_array(const json& j, const Path& path) {
    expect_array(j, path);
    // The length is checked before any element, so [1, 2] where three values are wanted reports
    // the count rather than a problem with one value.
    if (j.size() != N) {
        fail(path, fmt::format("expected an array of {} values, found {} values", N, j.size()));
    }
    std::array<u32, N> out{};
    for (word i = 0; i < N; ++i) {
        out[i] = read_uint<u32>(j[i], path.item(i));
    }
    return out;
}

template <std::size_t N>
word read_name(const json& j, const Path& path, const std::array<std::string_view, N>& names) {
    if (j.is_string()) {
        const auto& s = j.get_ref<const std::string&>();
        for (word i = 0; i < N; ++i) {
            if (s == names[i]) {
                return i;
            }
        }
    }
    std::string expected = "one of";
    for (word i = 0; i < N; ++i) {
        expected += fmt::format("{}\"{}\"", i == 0 ? " " : ", ", names[i]);
    }
    fail_expected(j, path, expected);
}

TensorId read_tensor(const json& j, const Path& path) {
    return TensorId{read_uint<word>(j, path)};
}

// An object with a fixed set of keys: anything else is a typo or a field of another version.
class Object {
  public:
    // Holds j and path by reference, so both must outlive the Object; callers keep child paths in
    // named variables for this reason. Keys are checked once, here: the first unknown key fails
    // with its own path and the list of allowed keys. A missing key is only found when operator[]
    // asks for it, so optional keys are simply never requested through operator[].
    Object(const json& j, const Path& path, std::initializer_list<std::string_view> keys)
        : j_(j), path_(path) {
        if (!j.is_object()) {
            fail_expected(j, path, "an object");
        }
        for (const auto& [key, value] : j.items()) {
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
                std::string known;
                for (const std::string_view k : keys) {
                    known += fmt::format("{}{}", known.empty() ? "" : ", ", k);
                }
                fail(path.key(key), fmt::format("unknown key (expected one of: {})", known));
            }
        }
    }

    // Fails at the object's path, not the key's, because a missing key has no value to point at.
    const json& operator[](std::string_view key) const {
        const auto it = j_.find(key);
        if (it == j_.end()) {
            fail(path_, fmt::format("missing key \"{}\"", key));
        }
        return *it;
    }
    // Absent and null both mean "none".
    const json* optional(std::string_view key) const {
        const auto it = j_.find(key);
        return it == j_.end() || it->is_null() ? nullptr : &*it;
    }
    // Unlike optional(), a present null counts as present here; read_graph then requires such a
    // value to be an array.
    bool has(std::string_view key) const { return j_.contains(key); }
    Path at(std::string_view key) const { return path_.key(key); }

  private:
    const json& j_;
    const Path& path_;
};

// The value of "kind", read before the other keys so that the error names the kind's own keys.
template <std::size_t N>
word read_kind(const json& j, const Path& path, const std::array<std::string_view, N>& kinds) {
    if (!j.is_object()) {
        fail_expected(j, path, "an object");
    }
    const auto it = j.find("kind");
    if (it == j.end()) {
        fail(path, "missing key \"kind\"");
    }
    return read_name(*it, path.key("kind"), kinds);
}

// ---------------------------------------------------------------------------------------------
// Reading: records

Layout read_layout(const json& j, const Path& path) {
    const Object o(j, path, {"tensor", "tiles", "sharding", "alignment"});
    Layout layout;
    layout.tensor = read_tensor(o["tensor"], o.at("tensor"));
    layout.tiles = read_uints<u16>(o["tiles"], o.at("tiles"));
    layout.sharding =
        static_cast<Sharding>(read_name(o["sharding"], o.at("sharding"), SHARDING_NAMES));
    layout.alignment = read_uint<u32>(o["alignment"], o.at("alignment"));
    return layout;
}

Transfer read_transfer(const json& j, const Path& path) {
    const Object o(j, path, {"source", "destination", "tensor", "bytes", "staging_address"});
    Transfer t;
    // Transfer tiles are logical tile numbers; References checks them against the schedule's tile
    // count.
    t.source_tile = read_uint<u16>(o["source"], o.at("source"));
    t.destination_tile = read_uint<u16>(o["destination"], o.at("destination"));
    t.tensor = read_tensor(o["tensor"], o.at("tensor"));
    t.bytes = read_uint<u32>(o["bytes"], o.at("bytes"));
    // No tile can send or hold more; lowering would split such a transfer into hundreds of
    // thousands of chunks before finding that none of them fits.
    if (t.bytes > vek_package::TILE_MEMORY_SIZE) {
        fail(o.at("bytes"), fmt::format("{} bytes exceed a tile's memory ({} bytes)", t.bytes,
                                        vek_package::TILE_MEMORY_SIZE));
    }
    // An absent or null staging_address leaves the Transfer's default in place.
    if (const json* staging = o.optional("staging_address")) {
        t.staging_address = read_uint<u32>(*staging, o.at("staging_address"));
    }
    return t;
}

KernelAbi read_abi(const json& j, const Path& path) {
    static constexpr std::array<std::string_view, 2> KINDS{"generic", "pace"};
    if (read_kind(j, path, KINDS) == 0) {
        // The generic ABI has no fields; this Object exists only to reject any key besides kind.
        const Object o(j, path, {"kind"});
        return KernelAbi::generic();
    }
    const Object o(j, path, {"kind", "interleaved_right", "operand_bytes", "access_tail_bytes"});
    KernelAbi::Pace pace;
    pace.interleaved_right = read_bool(o["interleaved_right"], o.at("interleaved_right"));
    // Each must hold exactly three values; a longer or shorter array is an error, never truncated
    // or padded.
    pace.operand_bytes = read_u32_array<3>(o["operand_bytes"], o.at("operand_bytes"));
    pace.access_tail_bytes = read_u32_array<3>(o["access_tail_bytes"], o.at("access_tail_bytes"));
    return {pace};
}

SpecializationKey read_specialization(const json& j, const Path& path) {
    const Object o(j, path, {"operation", "shape", "worker_count", "role", "alignment", "abi"});
    SpecializationKey key;
    key.operation = read_string(o["operation"], o.at("operation"));
    key.shape = read_uints<word>(o["shape"], o.at("shape"));
    key.worker_count = read_uint<u8>(o["worker_count"], o.at("worker_count"));
    key.role = read_string(o["role"], o.at("role"));
    key.alignment = read_uint<u32>(o["alignment"], o.at("alignment"));
    key.abi = read_abi(o["abi"], o.at("abi"));
    return key;
}

// An allocation is a positional array [tensor, tile, address, size, live_from, live_until, kind].
// home_alias adds an eighth element, the source tensor, and exchange_staging adds the phase. The
// exact length is checked once the kind at index 6 is known.
Allocation read_allocation(const json& j, const Path& path) {
    static constexpr std::array<std::string_view, 3> KINDS{"home", "home_alias",
                                                           "exchange_staging"};
    // Seven values is the shortest valid form, and enough to reach the kind.
    if (!j.is_array() || j.size() < 7) {
        const std::string found = j.is_array() ? fmt::format("{} values", j.size()) : describe(j);
        fail(path, fmt::format("expected an array [tensor, tile, address, size, live_from, "
                               "live_until, kind, kind parameter], found {}",
                               found));
    }
    Allocation a;
    a.tensor = read_tensor(j[0], path.item(0));
    a.tile = read_uint<u16>(j[1], path.item(1));
    a.address = read_uint<u32>(j[2], path.item(2));
    a.size = read_uint<u32>(j[3], path.item(3));
    a.live_from = read_uint<word>(j[4], path.item(4));
    // null means the allocation lives to the end and is stored as ALL_ONES. An explicit number may
    // be any u64, ALL_ONES included.
    if (j[5].is_null()) {
        a.live_until = ALL_ONES;
    } else if (j[5].is_number_unsigned()) {
        a.live_until = j[5].get<u64>();
    } else {
        fail_expected(j[5], path.item(5),
                      "a u64 (an integer from 0 to 18446744073709551615) or null");
    }
    const word kind = read_name(j[6], path.item(6), KINDS);
    // For example, seven values with kind "home_alias" fail with the message that it needs its
    // source tensor after it.
    const word expected_size = kind == 0 ? 7 : 8;
    if (j.size() != expected_size) {
        fail(path, kind == 0
                       ? fmt::format("kind \"home\" takes no parameter, found {} values", j.size())
                       : fmt::format("kind \"{}\" needs its {} after it", KINDS[kind],
                                     kind == 1 ? "source tensor" : "phase"));
    }
    if (kind == 0) {
        a.kind = AllocationKind::home();
    } else if (kind == 1) {
        a.kind = AllocationKind::home_alias(read_tensor(j[7], path.item(7)));
    } else {
        // Only the form of the tensor or phase is read here; References checks that it exists once
        // the whole document is built.
        a.kind = AllocationKind::exchange_staging(read_uint<word>(j[7], path.item(7)));
    }
    return a;
}

InitialBuffer read_initial_buffer(const json& j, const Path& path) {
    const Object o(j, path, {"tile", "address", "words"});
    InitialBuffer buffer;
    buffer.tile = read_uint<u16>(o["tile"], o.at("tile"));
    buffer.address = read_uint<u32>(o["address"], o.at("address"));
    buffer.words = read_uints<u32>(o["words"], o.at("words"));
    return buffer;
}

Binding read_binding(const json& j, const Path& path) {
    const Object o(j, path, {"name", "dtype", "shape", "slices"});
    Binding binding;
    binding.name = read_string(o["name"], o.at("name"));
    binding.dtype = read_string(o["dtype"], o.at("dtype"));
    binding.shape = read_uints<u32>(o["shape"], o.at("shape"));
    const Path slices_path = o.at("slices");
    const json& slices = expect_array(o["slices"], slices_path);
    binding.slices.reserve(slices.size());
    for (word i = 0; i < slices.size(); ++i) {
        const Path sp = slices_path.item(i);
        const Object s(slices[i], sp, {"tile", "tile_address", "file_offset", "size"});
        // The slice tile is a physical tile number held as u32; References checks it against the
        // topology, not against the schedule's tile count.
        binding.slices.push_back({read_uint<u32>(s["tile"], s.at("tile")),
                                  read_uint<u32>(s["tile_address"], s.at("tile_address")),
                                  read_uint<u64>(s["file_offset"], s.at("file_offset")),
                                  read_uint<u64>(s["size"], s.at("size"))});
        // A slice lies in one tile's memory; host phases would otherwise split a huge one into
        // more phases and descriptor tables than any static area holds.
        if (binding.slices.back().size > vek_package::TILE_MEMORY_SIZE) {
            fail(sp.key("size"),
                 fmt::format("{} bytes exceed a tile's memory ({} bytes)",
                             binding.slices.back().size, vek_package::TILE_MEMORY_SIZE));
        }
    }
    return binding;
}

MemoryArena read_arena(const json& j, const Path& path) {
    const Object o(j, path, {"base", "limit", "placement"});
    MemoryArena arena;
    arena.base = read_uint<u32>(o["base"], o.at("base"));
    arena.limit = read_uint<u32>(o["limit"], o.at("limit"));
    arena.placement =
        static_cast<MemoryPlacement>(read_name(o["placement"], o.at("placement"), PLACEMENT_NAMES));
    return arena;
}

std::vector<MemoryArena> read_arenas(const json& j, const Path& path) {
    expect_array(j, path);
    std::vector<MemoryArena> out;
    for (word i = 0; i < j.size(); ++i) {
        out.push_back(read_arena(j[i], path.item(i)));
    }
    return out;
}

MemoryPolicy read_memory_policy(const json& j, const Path& path) {
    const Object o(j, path,
                   {"resident", "transient", "resident_tile_assignment", "projected_resident_bytes",
                    "resident_placement_session"});
    MemoryPolicy policy;
    policy.resident = read_arenas(o["resident"], o.at("resident"));
    policy.transient = read_arenas(o["transient"], o.at("transient"));
    policy.resident_tile_assignment = static_cast<ResidentTileAssignment>(read_name(
        o["resident_tile_assignment"], o.at("resident_tile_assignment"), ASSIGNMENT_NAMES));
    policy.projected_resident_bytes = std::make_shared<const std::vector<u64>>(
        read_uints<u64>(o["projected_resident_bytes"], o.at("projected_resident_bytes")));
    // An absent or null session leaves the policy's default; a present one must be an object whose
    // only key is decisions.
    if (const json* session = o.optional("resident_placement_session")) {
        const Path sp = o.at("resident_placement_session");
        const Object s(*session, sp, {"decisions"});
        policy.resident_placement_session = vek_compiler::ResidentPlacementSession{
            read_uints<u32>(s["decisions"], s.at("decisions"))};
    }
    return policy;
}

// ---------------------------------------------------------------------------------------------
// Reading: the parse

// Where a container sits in the document; record lists are decoded element by element while
// parsing and their elements dropped, so that a graph of millions of allocations never exists as
// a tree of JSON values.
enum class Role : u8 {
    // Containers outside the recognised path; their contents stay in the JSON tree.
    Other,
    Root,
    Graph,
    Schedule,
    // The phases array. Each object element in it becomes a Phase frame, whose owner is its index.
    Phases,
    Phase,
    Layouts,
    Transfers,
    Commands,
    Allocations,
    InitialBuffers,
    Bindings,
};

struct Frame {
    // Decides whether key or index is the bookkeeping that advances as values complete.
    bool object = false;
    Role role = Role::Other;
    // The phase of a transfer or command list, the group of a binding list.
    word owner = 0;
    // Objects: the key of the value being parsed. Arrays: the index of the element being parsed.
    std::string key;
    // Cleared after each value completes, so pending_path can tell a key whose value is still
    // being parsed from one that is finished.
    bool has_key = false;
    word index = 0;
    // Keys of this object so far, searched linearly to reject duplicates in every object of the
    // document.
    std::vector<std::string> keys_seen;
};

// Records decoded during the parse, waiting for their place in the graph.
struct Records {
    std::vector<Layout> layouts;
    // Indexed by phase number through slot(), so a phase that listed no transfers has either no
    // slot or an empty one.
    std::vector<std::vector<Transfer>> transfers;
    // Commands wait for the specialisation table, which may come after them.
    std::vector<std::vector<std::pair<KernelCommand, word>>> commands;
    std::vector<Allocation> allocations;
    std::vector<InitialBuffer> initial_buffers;
    std::array<std::vector<Binding>, BINDING_GROUPS.size()> bindings;
};

void check_format(const json& j, const Path& path) {
    if (!j.is_string() || j.get_ref<const std::string&>() != GRAPH_JSON_FORMAT) {
        fail_expected(j, path, fmt::format("\"{}\"", GRAPH_JSON_FORMAT));
    }
}

void check_version(const json& j, const Path& path) {
    // A float 1.0 or a string "1" fails too, because only an unsigned integer token passes the
    // first test.
    if (!j.is_number_unsigned() || j.get<u64>() != GRAPH_JSON_VERSION) {
        fail(path, fmt::format("unsupported version {} (this reader knows version {})", describe(j),
                               GRAPH_JSON_VERSION));
    }
}

// Keeps the frame stack, the decoded records and the metadata interner across callbacks. records()
// returns what parse() decoded, and read_graph moves out of it afterwards.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    json parse() {
        // A ReadError thrown from the callback is not a json::exception, so it passes through both
        // handlers unchanged.
        try {
            return json::parse(
                text_.begin(), text_.end(),
                [this](int, json::parse_event_t event, json& parsed) {
                    // The last two arguments turn on exceptions and leave comments disallowed, so
                    // comments in the text are a parse error.
                    return on_event(event, parsed);
                },
                true, false);
        } catch (const json::parse_error& e) {
            // pending_path() still reflects the frames open at the failure, so a syntax error deep
            // in the document names the value it was in.
            fail(pending_path(), fmt::format("malformed JSON at {}: {}", position(e.byte),
                                             strip_location(e.what())));
        } catch (const json::exception& e) {
            fail(pending_path(), fmt::format("malformed JSON: {}", strip_location(e.what())));
        }
    }

    Records& records() { return records_; }

  private:
    bool on_event(json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // A start pushes a frame before any content arrives, so the container's role is
                // known while its elements are being parsed.
                push(event == json::parse_event_t::object_start);
                return true;
            case json::parse_event_t::key: {
                Frame& frame = frames_.back();
                std::string key = parsed.get<std::string>();
                if (std::find(frame.keys_seen.begin(), frame.keys_seen.end(), key) !=
                    frame.keys_seen.end()) {
                    // The duplicate is set as the current key before failing, so the error path
                    // ends at the duplicated key.
                    frame.key = std::move(key);
                    frame.has_key = true;
                    fail(pending_path(), "duplicate key");
                }
                frame.keys_seen.push_back(key);
                frame.key = std::move(key);
                frame.has_key = true;
                return true;
            }
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // Popped before completed() runs, so the finished container is judged by its
                // parent's frame; an element of the layouts array, for example, is seen under the
                // Layouts role.
                frames_.pop_back();
                return completed(parsed);
            case json::parse_event_t::value:
                return completed(parsed);
        }
        return true;
    }

    void push(bool object) {
        // No record nests this deep; the limit keeps paths and the tree of a hostile input small.
        if (frames_.size() >= MAX_DEPTH) {
            fail(pending_path(), fmt::format("values nested deeper than {} levels", MAX_DEPTH));
        }
        Frame frame;
        frame.object = object;
        // A top-level array gets no role, so nothing inside it is decoded; read_document then
        // rejects the root as not an object.
        if (frames_.empty()) {
            frame.role = object ? Role::Root : Role::Other;
        } else {
            const Frame& parent = frames_.back();
            const std::string_view key = parent.has_key ? parent.key : std::string_view{};
            // The parent's current key decides the role. An array parent has no key, and
            // child_role uses the parent's index instead.
            frame.role = child_role(parent, key, object, frame.owner);
        }
        frames_.push_back(std::move(frame));
    }

    // Roles pass only along /graph/schedule/{layouts,allocations},
    // /graph/schedule/phases/N/{transfers,commands}, /graph/initial_buffers and /graph/<binding
    // group>. Anything else is Other, including a record list under the wrong container kind, such
    // as "layouts": {}.
    static Role child_role(const Frame& parent, std::string_view key, bool object, word& owner) {
        switch (parent.role) {
            case Role::Root:
                return key == "graph" && object ? Role::Graph : Role::Other;
            case Role::Graph:
                if (key == "schedule" && object) {
                    return Role::Schedule;
                }
                if (key == "initial_buffers" && !object) {
                    return Role::InitialBuffers;
                }
                for (word g = 0; g < BINDING_GROUPS.size(); ++g) {
                    if (key == BINDING_GROUPS[g] && !object) {
                        owner = g;
                        return Role::Bindings;
                    }
                }
                return Role::Other;
            case Role::Schedule:
                if (object) {
                    return Role::Other;
                }
                return key == "layouts"       ? Role::Layouts
                       : key == "phases"      ? Role::Phases
                       : key == "allocations" ? Role::Allocations
                                              : Role::Other;
            case Role::Phases:
                // parent.index is the position of the element being parsed, because the index only
                // advances after the element completes. Phase N's lists therefore carry N as their
                // owner.
                owner = parent.index;
                return object ? Role::Phase : Role::Other;
            case Role::Phase:
                owner = parent.owner;
                if (object) {
                    return Role::Other;
                }
                return key == "transfers"  ? Role::Transfers
                       : key == "commands" ? Role::Commands
                                           : Role::Other;
            default:
                return Role::Other;
        }
    }

    // A value ended inside the innermost open container; false drops it from the tree.
    bool completed(const json& value) {
        // The root value completes after its frame is gone; it is kept so that parse() returns it.
        if (frames_.empty()) {
            return true;
        }
        // Decoding happens before the index advances, so pending_path names the record's own
        // position. A decoded record returns false, and the parser drops it; the parent array
        // keeps only values that were not records.
        const bool keep = !decode_record(value);
        Frame& frame = frames_.back();
        if (frame.role == Role::Root && frame.has_key) {
            // Checked at once so that another version's records fail as such.
            if (frame.key == "format") {
                check_format(value, pending_path());
            } else if (frame.key == "version") {
                check_version(value, pending_path());
            }
        }
        if (frame.object) {
            frame.has_key = false;
        } else {
            // Advancing once per completed element keeps the index equal to the element's position
            // in the array.
            ++frame.index;
        }
        return keep;
    }

    bool decode_record(const json& value) {
        // This is the list's own frame, since the record's frame, if any, was already popped. A
        // scalar in a record list reaches the reader too, which rejects it as not an object or an
        // array.
        const Frame& frame = frames_.back();
        switch (frame.role) {
            case Role::Layouts:
                records_.layouts.push_back(read_layout(value, pending_path()));
                return true;
            case Role::Transfers:
                slot(records_.transfers, frame.owner)
                    .push_back(read_transfer(value, pending_path()));
                return true;
            case Role::Commands:
                slot(records_.commands, frame.owner).push_back(read_command(value, pending_path()));
                return true;
            case Role::Allocations:
                records_.allocations.push_back(read_allocation(value, pending_path()));
                return true;
            case Role::InitialBuffers:
                records_.initial_buffers.push_back(read_initial_buffer(value, pending_path()));
                return true;
            case Role::Bindings:
                records_.bindings[frame.owner].push_back(read_binding(value, pending_path()));
                return true;
            default:
                return false;
        }
    }

    template <class T>
    static std::vector<T>& slot(std::vector<std::vector<T>>& lists, word index) {
        // Grows to index + 1 so that any phase can be reached. For example, transfers only in
        // phase 5 give six lists, five of them empty.
        if (lists.size() <= index) {
            lists.resize(index + 1);
        }
        return lists[index];
    }

    // Returns the raw specialization index beside the command; read_schedule range-checks it and
    // replaces it with the shared key.
    std::pair<KernelCommand, word> read_command(const json& j, const Path& path) {
        const Object o(j, path,
                       {"tile", "inputs", "arguments", "output", "specialization", "metadata"});
        KernelCommand command;
        command.tile = read_uint<u16>(o["tile"], o.at("tile"));
        const Path inputs_path = o.at("inputs");
        const json& inputs = expect_array(o["inputs"], inputs_path);
        for (word i = 0; i < inputs.size(); ++i) {
            command.inputs.push_back(read_tensor(inputs[i], inputs_path.item(i)));
        }
        const std::vector<u32> arguments = read_uints<u32>(o["arguments"], o.at("arguments"));
        command.arguments.assign(arguments.begin(), arguments.end());
        command.output = read_tensor(o["output"], o.at("output"));
        const word key = read_uint<word>(o["specialization"], o.at("specialization"));
        if (const json* metadata = o.optional("metadata")) {
            const Path mp = o.at("metadata");
            if (!metadata->is_object()) {
                fail_expected(*metadata, mp, "an object");
            }
            vek_compiler::CommandMetadata::Map entries;
            for (const auto& [name, value] : metadata->items()) {
                // Every metadata value must be a string. Keys are already unique, because on_event
                // rejects duplicates in every object.
                entries.emplace(name, read_string(value, mp.key(name)));
            }
            // Maps are interned in this parser's metadata_, so equal maps from different commands
            // give the same interned value.
            command.metadata = metadata_.intern(std::move(entries));
        }
        return {std::move(command), key};
    }

    // The path of the value the parser is on: every open container and its current key or index.
    const Path& pending_path() {
        chain_.clear();
        chain_.reserve(frames_.size() + 1);
        chain_.push_back(Path{});
        for (const Frame& frame : frames_) {
            if (frame.object && !frame.has_key) {
                break;
            }
            chain_.push_back(frame.object ? chain_.back().key(frame.key)
                                          : chain_.back().item(frame.index));
        }
        return chain_.back();
    }

    std::string position(std::size_t byte) const {
        // `byte` counts from 1 and points at the last character read.
        const std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text_.size());
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < end; ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return fmt::format("line {}, column {}", line, column);
    }

    // The library's text without its exception id and its own position prefix.
    static std::string strip_location(std::string_view what) {
        if (const auto id_end = what.find("] "); id_end != std::string_view::npos) {
            what.remove_prefix(id_end + 2);
        }
        if (what.starts_with("parse error")) {
            if (const auto colon = what.find(": "); colon != std::string_view::npos) {
                what.remove_prefix(colon + 2);
            }
        }
        return std::string(what);
    }

    // The parse reads the text in place, so the caller's text must outlive the Parser.
    std::string_view text_;
    std::vector<Frame> frames_;
    // Backing storage for pending_path(); its elements point at each other.
    std::vector<Path> chain_;
    Records records_;
    // Millions of commands share a few thousand distinct metadata maps.
    vek_compiler::CommandMetadataInterner metadata_;
};

// ---------------------------------------------------------------------------------------------
// Reading: the document

vek_exchange::Topology read_topology(const json& j, const Path& path) {
    const Object o(j, path, {"mapping", "tiles"});
    static constexpr std::array<std::string_view, 1> MAPPINGS{"k740"};
    // Only validated: the single mapping name allowed is k740, and the result is not needed.
    read_name(o["mapping"], o.at("mapping"), MAPPINGS);
    // A count from 1 to K740_TILE_COUNT selects that many leading tiles of the card.
    const u64 tiles = read_integer(o["tiles"], o.at("tiles"), 1, vek_exchange::K740_TILE_COUNT,
                                   "a tile count of the k740 card");
    return vek_exchange::Topology::k740_prefix(static_cast<u16>(tiles));
}

std::vector<StaticTemplateRegion> read_template_regions(const json& j, const Path& path) {
    expect_array(j, path);
    std::vector<StaticTemplateRegion> regions;
    for (word r = 0; r < j.size(); ++r) {
        const Path rp = path.item(r);
        const Object o(j[r], rp, {"name", "phase_instances"});
        StaticTemplateRegion region;
        region.name = read_string(o["name"], o.at("name"));
        const Path ip = o.at("phase_instances");
        const json& instances = expect_array(o["phase_instances"], ip);
        for (word i = 0; i < instances.size(); ++i) {
            const Path range_path = ip.item(i);
            const json& range = instances[i];
            if (!range.is_array() || range.size() != 2) {
                fail_expected(range, range_path, "an array [start, end]");
            }
            // Only the form is read here; References requires start < end <= phase count.
            region.phase_instances.push_back({read_uint<word>(range[0], range_path.item(0)),
                                              read_uint<word>(range[1], range_path.item(1))});
        }
        regions.push_back(std::move(region));
    }
    return regions;
}

// A decoded list is only valid where the parse put it: its key must hold an array.
void expect_record_list(const Object& o, std::string_view key) {
    expect_array(o[key], o.at(key));
}

Schedule read_schedule(const json& j, const Path& path, Records& records) {
    const Object o(
        j, path,
        {"tile_count", "layouts", "specializations", "phases", "allocations", "peak_sram"});
    Schedule schedule;
    schedule.tile_count = read_uint<u16>(o["tile_count"], o.at("tile_count"));
    expect_record_list(o, "layouts");
    // The tree's layouts array is empty by now, since its elements were dropped as they were
    // decoded.
    schedule.layouts = std::move(records.layouts);

    const Path keys_path = o.at("specializations");
    const json& keys = expect_array(o["specializations"], keys_path);
    // One shared key per table entry, so every command with the same index points at the same
    // SpecializationKey.
    std::vector<std::shared_ptr<const SpecializationKey>> specializations;
    specializations.reserve(keys.size());
    for (word k = 0; k < keys.size(); ++k) {
        specializations.push_back(std::make_shared<const SpecializationKey>(
            read_specialization(keys[k], keys_path.item(k))));
    }

    static constexpr std::array<std::string_view, 2> PHASE_KINDS{"exchange", "compute"};
    const Path phases_path = o.at("phases");
    const json& phases = expect_array(o["phases"], phases_path);
    schedule.phases.reserve(phases.size());
    for (word p = 0; p < phases.size(); ++p) {
        const Path pp = phases_path.item(p);
        // The kind decides the allowed keys. A list under the other kind's key is rejected by
        // Object even though the parser had already decoded it.
        if (read_kind(phases[p], pp, PHASE_KINDS) == 0) {
            const Object phase(phases[p], pp, {"kind", "transfers"});
            expect_record_list(phase, "transfers");
            ExchangePhase exchange;
            // A phase past the end of the slots simply had no transfers decoded.
            if (p < records.transfers.size()) {
                exchange.transfers = std::move(records.transfers[p]);
            }
            schedule.phases.emplace_back(std::move(exchange));
        } else {
            const Object phase(phases[p], pp, {"kind", "op", "commands"});
            ComputePhase compute;
            compute.op = vek_compiler::OpId{read_uint<word>(phase["op"], phase.at("op"))};
            expect_record_list(phase, "commands");
            if (p < records.commands.size()) {
                const Path commands = phase.at("commands");
                compute.commands.reserve(records.commands[p].size());
                for (word c = 0; c < records.commands[p].size(); ++c) {
                    auto& [command, key] = records.commands[p][c];
                    // The index is checked against the fully read table, so a command may name any
                    // entry whatever its position in the text.
                    if (key >= specializations.size()) {
                        const Path cp = commands.item(c);
                        fail(cp.key("specialization"),
                             fmt::format("specialization {} is not in the {}-entry list", key,
                                         specializations.size()));
                    }
                    command.specialization = specializations[key];
                    compute.commands.push_back(
                        std::make_shared<const KernelCommand>(std::move(command)));
                }
            }
            schedule.phases.emplace_back(std::move(compute));
        }
    }

    expect_record_list(o, "allocations");
    schedule.allocations = vek_compiler::AllocationStore(std::move(records.allocations));

    // Each entry is [tile, bytes]. The tile must be below tile_count, which was read above, and
    // may appear only once.
    if (const json* peaks = o.optional("peak_sram")) {
        const Path peaks_path = o.at("peak_sram");
        expect_array(*peaks, peaks_path);
        for (word i = 0; i < peaks->size(); ++i) {
            const Path ep = peaks_path.item(i);
            const json& entry = (*peaks)[i];
            if (!entry.is_array() || entry.size() != 2) {
                fail_expected(entry, ep, "an array [tile, bytes]");
            }
            const u16 tile = read_uint<u16>(entry[0], ep.item(0));
            if (tile >= schedule.tile_count) {
                fail(ep.item(0), fmt::format("tile {} is outside the {}-tile schedule", tile,
                                             schedule.tile_count));
            }
            if (!schedule.peak_sram.emplace(tile, read_uint<u32>(entry[1], ep.item(1))).second) {
                fail(ep.item(0), fmt::format("tile {} is listed twice", tile));
            }
        }
    }
    return schedule;
}

vek_runtime::ExecutableGraph read_graph(const json& j, const Path& path, Records& records) {
    const Object o(j, path,
                   {"schedule", "memory_policy", "initial_buffers", "outputs", "host_weights",
                    "host_inputs", "host_outputs"});
    vek_runtime::ExecutableGraph graph;
    // Read first because it moves the schedule's records out of the parser.
    graph.schedule = read_schedule(o["schedule"], o.at("schedule"), records);
    if (const json* policy = o.optional("memory_policy")) {
        graph.memory_policy = read_memory_policy(*policy, o.at("memory_policy"));
    }
    // initial_buffers and the binding groups are optional. Absent keys leave the defaults, while a
    // present null fails as not an array.
    if (o.has("initial_buffers")) {
        expect_record_list(o, "initial_buffers");
        graph.initial_buffers = std::move(records.initial_buffers);
    }
    for (word g = 0; g < BINDING_GROUPS.size(); ++g) {
        if (o.has(BINDING_GROUPS[g])) {
            expect_record_list(o, BINDING_GROUPS[g]);
            graph.*BINDING_MEMBERS[g] = std::move(records.bindings[g]);
        }
    }
    return graph;
}

// ---------------------------------------------------------------------------------------------
// Reading: references between records

class References {
  public:
    // Collects every tensor id defined by a layout or an allocation, sorted and deduplicated for
    // binary search. It also marks each physical tile the topology maps to in a table indexed by
    // u16.
    explicit References(const GraphDocument& document) : document_(document) {
        const Schedule& schedule = document.graph.schedule;
        for (const Layout& layout : schedule.layouts) {
            tensors_.push_back(layout.tensor.value);
        }
        for (const Allocation& allocation : schedule.allocations) {
            tensors_.push_back(allocation.tensor.value);
        }
        std::ranges::sort(tensors_);
        tensors_.erase(std::unique(tensors_.begin(), tensors_.end()), tensors_.end());
        // One entry per u16 value, so any physical number in logical_to_physical indexes it
        // directly.
        physical_.assign(std::size_t{1} << 16, false);
        for (const u16 physical : document.topology.logical_to_physical) {
            physical_[physical] = true;
        }
    }

    void check() const {
        const Path root;
        const Path graph = root.key("graph");
        const Path schedule_path = graph.key("schedule");
        const Schedule& schedule = document_.graph.schedule;
        // Checked first, because every later tile check compares against schedule.tile_count.
        if (schedule.tile_count > document_.topology.tile_count()) {
            fail(schedule_path.key("tile_count"),
                 fmt::format("{} tiles do not fit the topology's {} tiles", schedule.tile_count,
                             document_.topology.tile_count()));
        }

        const Path layouts = schedule_path.key("layouts");
        for (word l = 0; l < schedule.layouts.size(); ++l) {
            const Path layout = layouts.item(l);
            const Path tiles = layout.key("tiles");
            for (word t = 0; t < schedule.layouts[l].tiles.size(); ++t) {
                tile(schedule.layouts[l].tiles[t], tiles.item(t));
            }
        }

        const Path phases = schedule_path.key("phases");
        for (word p = 0; p < schedule.phases.size(); ++p) {
            const Path pp = phases.item(p);
            if (const auto* exchange = std::get_if<ExchangePhase>(&schedule.phases[p])) {
                const Path transfers = pp.key("transfers");
                for (word t = 0; t < exchange->transfers.size(); ++t) {
                    const Transfer& transfer = exchange->transfers[t];
                    const Path tp = transfers.item(t);
                    tile(transfer.source_tile, tp.key("source"));
                    tile(transfer.destination_tile, tp.key("destination"));
                    tensor(transfer.tensor, tp.key("tensor"));
                }
                continue;
            }
            const auto& compute = std::get<ComputePhase>(schedule.phases[p]);
            const Path commands = pp.key("commands");
            for (word c = 0; c < compute.commands.size(); ++c) {
                const KernelCommand& command = *compute.commands[c];
                const Path cp = commands.item(c);
                tile(command.tile, cp.key("tile"));
                const Path inputs = cp.key("inputs");
                for (word i = 0; i < command.inputs.size(); ++i) {
                    tensor(command.inputs[i], inputs.item(i));
                }
                tensor(command.output, cp.key("output"));
            }
        }

        const Path allocations = schedule_path.key("allocations");
        for (word a = 0; a < schedule.allocations.size(); ++a) {
            const Allocation& allocation = schedule.allocations[a];
            const Path ap = allocations.item(a);
            // Allocation paths use array positions: item 1 is the tile and item 7 the kind
            // parameter.
            tile(allocation.tile, ap.item(1));
            if (const auto* alias = allocation.kind.alias()) {
                tensor(alias->source, ap.item(7));
            } else if (const auto* staging = allocation.kind.staging()) {
                phase(staging->phase, ap.item(7));
            }
        }

        const Path buffers = graph.key("initial_buffers");
        for (word b = 0; b < document_.graph.initial_buffers.size(); ++b) {
            tile(document_.graph.initial_buffers[b].tile, buffers.item(b).key("tile"));
        }

        for (word g = 0; g < BINDING_GROUPS.size(); ++g) {
            const Path group = graph.key(BINDING_GROUPS[g]);
            const auto& bindings = document_.graph.*BINDING_MEMBERS[g];
            for (word b = 0; b < bindings.size(); ++b) {
                const Path binding = group.item(b);
                const Path slices = binding.key("slices");
                for (word s = 0; s < bindings[b].slices.size(); ++s) {
                    const u32 physical = bindings[b].slices[s].tile;
                    // Slice tiles are u32, so the size test catches values above 65535 before they
                    // are used as an index.
                    if (physical >= physical_.size() || !physical_[physical]) {
                        fail(slices.item(s).key("tile"),
                             fmt::format("physical tile {} is not in the topology", physical));
                    }
                }
            }
        }

        const Path regions = root.key("template_regions");
        for (word r = 0; r < document_.template_regions.size(); ++r) {
            const auto& instances = document_.template_regions[r].phase_instances;
            const Path region = regions.item(r);
            const Path ip = region.key("phase_instances");
            for (word i = 0; i < instances.size(); ++i) {
                // end is exclusive: with 10 phases, [8, 10) passes, while [8, 11) and [3, 3) fail.
                if (instances[i].start >= instances[i].end ||
                    instances[i].end > schedule.phases.size()) {
                    fail(ip.item(i),
                         fmt::format("phase range [{}, {}) is not a non-empty range of the "
                                     "{} phases",
                                     instances[i].start, instances[i].end, schedule.phases.size()));
                }
            }
        }
    }

  private:
    void tile(u16 t, const Path& path) const {
        if (t >= document_.graph.schedule.tile_count) {
            fail(path, fmt::format("tile {} is outside the {}-tile schedule", t,
                                   document_.graph.schedule.tile_count));
        }
    }

    void tensor(TensorId t, const Path& path) const {
        // Uses the sorted, deduplicated ids built in the constructor.
        if (!std::ranges::binary_search(tensors_, t.value)) {
            fail(path, fmt::format("undefined tensor {} (no layout or allocation names it)", t));
        }
    }

    void phase(word p, const Path& path) const {
        if (p >= document_.graph.schedule.phases.size()) {
            fail(path, fmt::format("phase {} is outside the {}-phase schedule", p,
                                   document_.graph.schedule.phases.size()));
        }
    }

    const GraphDocument& document_;
    std::vector<word> tensors_;
    std::vector<bool> physical_;
};

GraphDocument read_document(std::string_view text) {
    Parser parser(text);
    // The whole text is parsed before any root key is checked, so an unknown top-level key is
    // reported only after a successful parse.
    const json root = parser.parse();
    const Path path;
    const Object o(root, path, {"format", "version", "topology", "template_regions", "graph"});
    // The callback checks format and version only when they are present; a missing one fails here.
    check_format(o["format"], o.at("format"));
    check_version(o["version"], o.at("version"));
    GraphDocument document;
    document.topology = read_topology(o["topology"], o.at("topology"));
    if (const json* regions = o.optional("template_regions")) {
        document.template_regions = read_template_regions(*regions, o.at("template_regions"));
    }
    // read_graph moves the records out, so parser.records() must not be used after this call.
    document.graph = read_graph(o["graph"], o.at("graph"), parser.records());
    // Runs only on the finished document, because tile checks need both the schedule's tile count
    // and the topology, and tensor checks need every layout and allocation.
    References(document).check();
    return document;
}

}  // namespace

// Only ReadError is caught; fail() and the parser's handlers turn every problem they detect into
// one.
std::expected<GraphDocument, std::string> read_graph_json(std::string_view text) {
    try {
        return read_document(text);
    } catch (const ReadError& error) {
        return std::unexpected(error.message);
    }
}

}  // namespace vekc
