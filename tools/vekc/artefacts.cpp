/*
 * Writes the output folder of a compile: per-tile code and static-area images, JSON indexes of
 * their placements and areas, initial data buffers, a streamed memory profile and files the caller
 * supplies. write_artefacts checks the extra paths and the target, then fills a fresh hidden
 * sibling folder through OutputFile. It then swaps that folder into place with renames, keeping
 * the old output aside until the new one is in. Leftover siblings are removed only when the
 * process that made them is gone and they are empty or marked. Every failure comes back as a
 * string naming the path and the system's reason.
 */
#include "artefacts.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vek/runtime/static_area_image.hpp"

namespace vekc {

namespace fs = std::filesystem;
namespace mp = vek_package::memory_profile;
using Json = nlohmann::ordered_json;
using vek::u16;
using vek::u32;
using vek::u8;
using vek::word;

namespace {

// Once the memory profile's buffered text reaches 1 MiB (1048576 bytes), it is handed to the sink,
// which keeps the buffer bounded for large profiles.
constexpr word FLUSH_BYTES = 1 << 20;

std::string reason(const std::error_code& ec) {
    return ec.message();
}

std::string errno_reason() {
    return std::error_code(errno, std::generic_category()).message();
}

std::string tile_file(std::string_view folder, u16 tile) {
    // Tile numbers are zero-padded to four digits, so tile 7 in folder code gives
    // code/tile-0007.bin.
    return fmt::format("{}/tile-{:04}.bin", folder, tile);
}

std::string json_string(std::string_view text) {
    // Dumps a quoted, escaped JSON string. Invalid UTF-8 is replaced rather than thrown on, so one
    // bad name cannot abort the profile.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes one file; every failure names the file and the system's reason.
class OutputFile {
  public:
    static std::expected<OutputFile, std::string> create(const fs::path& path) {
        std::error_code ec;
        // Parent folders are created first, so this error names the folder rather than the file.
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return std::unexpected(fmt::format("cannot create folder {}: {}",
                                               path.parent_path().string(), reason(ec)));
        }
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) {
            return std::unexpected(
                fmt::format("cannot write {}: {}", path.string(), errno_reason()));
        }
        return OutputFile(path, file);
    }

    // After the first failed write, later writes are skipped and only the first reason is kept.
    // Errors surface only at close, so callers can write many pieces without checking each one.
    void write(std::string_view bytes) {
        if (!failure_ && !bytes.empty() &&
            std::fwrite(bytes.data(), 1, bytes.size(), file_.get()) != bytes.size()) {
            failure_ = errno_reason();
        }
    }

    std::expected<void, std::string> close() {
        // release hands the FILE to fclose here, so the Closer never closes it a second time.
        // fclose also flushes buffered data, so a full disk may first show up at this point.
        const int closed = std::fclose(file_.release());
        if (!failure_ && closed != 0) {
            failure_ = errno_reason();
        }
        // A write failure takes precedence over a close failure, so the earliest reason is the one
        // reported.
        if (failure_) {
            return std::unexpected(fmt::format("cannot write {}: {}", path_.string(), *failure_));
        }
        return {};
    }

  private:
    // Closes a file that was never closed explicitly when an OutputFile is dropped on an error
    // path. The close result is ignored there, because that write is already being abandoned.
    struct Closer {
        void operator()(std::FILE* file) const {
            if (file != nullptr) {
                std::fclose(file);
            }
        }
    };

    OutputFile(fs::path path, std::FILE* file) : path_(std::move(path)), file_(file) {}

    fs::path path_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::optional<std::string> failure_;
};

std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
    auto file = OutputFile::create(path);
    if (!file) {
        return std::unexpected(file.error());
    }
    file->write(bytes);
    return file->close();
}

std::string_view as_chars(std::span<const u8> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Object 0 is always the main code. When the tile has templates, object 1 is the template exchange
// and every later object is a template body. Without templates, every object after 0 is a body.
std::string_view object_kind(word index, bool templates) {
    if (index == 0) {
        return "main";
    }
    return templates && index == 1 ? "template_exchange" : "template_body";
}

Json symbol_json(const vek_runtime::static_codegen::RuntimeSymbols& symbols) {
    Json out = Json::object();
    for (const auto& [name, address] : symbols) {
        out[name] = address;
    }
    return out;
}

std::string placements_json(const vek_runtime::PlacedProgram& placed) {
    // If all tiles carry identical symbols, they are written once at top level instead of per
    // tile. With no tiles, all_of is true, but the empty check further down keeps the top level
    // from reading front().
    const bool common_symbols = std::ranges::all_of(placed.tiles, [&](const auto& tile) {
        return tile.symbols == placed.tiles.front().symbols;
    });
    Json tiles = Json::array();
    for (const auto& tile : placed.tiles) {
        const bool templates = !tile.static_area.templates.empty();
        Json objects = Json::array();
        // Bodies are counted apart from object indexes, so with templates, objects 2 and 3 are
        // named template_body_0 and template_body_1.
        word body = 0;
        for (word i = 0; i < tile.code.objects.size(); ++i) {
            const auto& object = tile.code.objects[i];
            // at throws if the placement holds fewer intervals than there are objects. reserved is
            // the interval's end minus its start.
            const auto& interval = tile.placement.generated.at(i);
            const std::string_view kind = object_kind(i, templates);
            objects.push_back({
                {"name",
                 kind == "template_body" ? fmt::format("{}_{}", kind, body++) : std::string(kind)},
                {"kind", kind},
                {"offset", object.start},
                {"size", object.size()},
                {"address", interval.first},
                {"reserved", interval.second - interval.first},
            });
        }
        Json support = Json::array();
        for (const auto& [start, end] : tile.placement.support) {
            support.push_back({start, end});
        }
        Json entry = {{"tile", tile.tile},
                      {"code", tile_file("code", tile.tile)},
                      {"bytes", tile.code.bytes.size()},
                      {"objects", std::move(objects)},
                      {"support", std::move(support)}};
        if (!common_symbols) {
            entry["symbols"] = symbol_json(tile.symbols);
        }
        tiles.push_back(std::move(entry));
    }
    Json out = {{"runtime_end", placed.runtime_end}};
    if (common_symbols && !placed.tiles.empty()) {
        out["symbols"] = symbol_json(placed.tiles.front().symbols);
    }
    out["tiles"] = std::move(tiles);
    // Indented one space per level, with a trailing newline.
    return out.dump(1) + "\n";
}

std::string areas_json(const vek_runtime::PlacedProgram& placed) {
    Json tiles = Json::array();
    for (const auto& tile : placed.tiles) {
        const auto& area = tile.static_area;
        tiles.push_back({{"tile", tile.tile},
                         {"image", tile_file("static", tile.tile)},
                         {"end", area.end},
                         {"stack_base", area.stack_base},
                         {"plan_programs", area.plan_programs.size()},
                         {"templates", area.templates.size()},
                         {"runs", area.runs.size()}});
    }
    Json out = {{"base", vek_runtime::static_codegen::STATIC_AREA_BASE},
                {"runtime_end", placed.runtime_end},
                {"tiles", std::move(tiles)}};
    return out.dump(1) + "\n";
}

// Per tile with initial data: the buffers' words back to back, and where each belongs.
std::expected<void, std::string> write_initial_data(const fs::path& root,
                                                    const vek_runtime::ExecutableGraph& graph) {
    // std::map groups buffers by tile in ascending tile order and keeps each tile's buffers in
    // graph order, so the files and the index come out in a fixed order.
    std::map<u16, std::vector<const vek_runtime::InitialBuffer*>> by_tile;
    for (const auto& buffer : graph.initial_buffers) {
        by_tile[buffer.tile].push_back(&buffer);
    }
    Json tiles = Json::array();
    for (const auto& [tile, buffers] : by_tile) {
        const std::string name = tile_file("data", tile);
        auto file = OutputFile::create(root / name);
        if (!file) {
            return std::unexpected(file.error());
        }
        Json entries = Json::array();
        // offset is where a buffer starts in its tile's data file. For example, buffers of 3 and 2
        // words get offsets 0 and 12 and sizes 12 and 8.
        word offset = 0;
        std::string bytes;
        for (const auto* buffer : buffers) {
            bytes.clear();
            for (const u32 w : buffer->words) {
                // Least significant byte first, the same byte order the test helpers use for
                // device words.
                for (int b = 0; b < 4; ++b) {
                    bytes.push_back(static_cast<char>(w >> (8 * b)));
                }
            }
            // Write errors are held by OutputFile and reported by the close below.
            file->write(bytes);
            entries.push_back(
                {{"address", buffer->address}, {"size", bytes.size()}, {"offset", offset}});
            offset += bytes.size();
        }
        if (auto closed = file->close(); !closed) {
            return closed;
        }
        tiles.push_back({{"tile", tile}, {"data", name}, {"buffers", std::move(entries)}});
    }
    // The index is written after every data file. A graph without initial buffers still gets a
    // buffers.json whose tiles list is empty.
    return write_file(root / "data" / "buffers.json", Json{{"tiles", std::move(tiles)}}.dump(1));
}

std::expected<void, std::string> write_contents(const fs::path& root,
                                                const vek_runtime::PlacedProgram& placed,
                                                const vek_runtime::ExecutableGraph& graph,
                                                const mp::MemoryProfile& profile,
                                                std::span<const ArtefactFile> extra) {
    for (const auto& tile : placed.tiles) {
        if (auto w = write_file(root / tile_file("code", tile.tile), as_chars(tile.code.bytes));
            !w) {
            return w;
        }
        // The image is built from each tile's static area and that tile's own symbols. A build
        // failure is reported with the tile number.
        const auto image = vek_runtime::static_area_image(tile.static_area, tile.symbols);
        if (!image) {
            return std::unexpected(
                fmt::format("static area of tile {}: {}", tile.tile, image.error().message));
        }
        if (auto w = write_file(root / tile_file("static", tile.tile), as_chars(image->bytes));
            !w) {
            return w;
        }
    }
    if (auto w = write_file(root / "code" / "placements.json", placements_json(placed)); !w) {
        return w;
    }
    if (auto w = write_file(root / "static" / "areas.json", areas_json(placed)); !w) {
        return w;
    }
    if (auto w = write_initial_data(root, graph); !w) {
        return w;
    }
    {
        auto file = OutputFile::create(root / "memory-profile.json");
        if (!file) {
            return std::unexpected(file.error());
        }
        // The profile goes into the file piece by piece and is never held whole.
        write_memory_profile_json(profile, [&](std::string_view piece) { file->write(piece); });
        if (auto closed = file->close(); !closed) {
            return closed;
        }
    }
    // An extra file either comes as ready bytes or streams into an OutputFile. Its path was
    // checked before any writing began, so it cannot collide with the files written above.
    for (const ArtefactFile& extra_file : extra) {
        if (!extra_file.stream) {
            if (auto w = write_file(root / extra_file.relative_path, extra_file.bytes); !w) {
                return w;
            }
            continue;
        }
        auto file = OutputFile::create(root / extra_file.relative_path);
        if (!file) {
            return std::unexpected(file.error());
        }
        extra_file.stream([&](std::string_view piece) { file->write(piece); });
        if (auto closed = file->close(); !closed) {
            return closed;
        }
    }
    return {};
}

// First thing in a fresh sibling, so that a sibling left by a killed run is recognisably ours.
std::expected<void, std::string> write_marker(const fs::path& root) {
    // Only the marker file's presence is ever checked; its text is for a person who finds the
    // folder.
    return write_file(root / OUTPUT_MARKER, "written by vekc compile -o; replaced by the next\n");
}

// Relative, inside the folder, and clear of the files vekc writes itself.
std::expected<void, std::string> check_extra_paths(std::span<const ArtefactFile> extra) {
    std::vector<fs::path> seen;
    for (const ArtefactFile& file : extra) {
        const fs::path path(file.relative_path);
        // A path with a trailing separator has no filename and is rejected. The loop rejects . and
        // .. in any component, so a/../b is refused too.
        bool inside = !path.empty() && path.is_relative() && path.has_filename();
        for (const auto& part : path) {
            inside = inside && part != ".." && part != "." && !part.empty();
        }
        if (!inside) {
            return std::unexpected(fmt::format(
                "artefact path \"{}\" must be relative and stay inside the output folder",
                file.relative_path));
        }
        // Only the first component is compared with vekc's own folders, so code/x.txt is refused
        // while docs/code is allowed. The marker and the memory profile are compared by full path.
        const fs::path first = *path.begin();
        if (first == "code" || first == "static" || first == "data" ||
            path == "memory-profile.json" || path == OUTPUT_MARKER) {
            return std::unexpected(
                fmt::format("artefact path \"{}\" is one vekc writes itself", file.relative_path));
        }
        // Duplicates are found by a linear search over the paths already accepted.
        if (std::ranges::find(seen, path) != seen.end()) {
            return std::unexpected(
                fmt::format("artefact path \"{}\" is given twice", file.relative_path));
        }
        seen.push_back(path);
    }
    return {};
}

// A fresh folder beside `target`, named after it; `purpose` tells leftovers apart.
std::expected<fs::path, std::string> create_sibling(const fs::path& target,
                                                    std::string_view purpose) {
    // Names take the form .NAME.PURPOSE-PID-ATTEMPT, for example .out.tmp-4242-0. The process id
    // keeps concurrent runs apart, and the counter steps past names that are already taken.
    for (int attempt = 0;; ++attempt) {
        const fs::path candidate =
            target.parent_path() /
            fmt::format(".{}.{}-{}-{}", target.filename().string(), purpose, ::getpid(), attempt);
        std::error_code ec;
        // create_directory returns false without an error when the name already exists, so the
        // loop tries the next attempt. A real error, or reaching attempt 100 (101 tries in all),
        // ends the loop.
        if (fs::create_directory(candidate, ec)) {
            return candidate;
        }
        if (ec || attempt == 100) {
            return std::unexpected(fmt::format("cannot create folder {}: {}", candidate.string(),
                                               ec ? reason(ec) : "name taken"));
        }
    }
}

// Removes the siblings of `target` that an earlier run left when it was killed: named as
// `create_sibling` names them, made by a process that is gone, and either empty or marked as ours.
// Anything else is left alone, so a run never deletes a folder it did not make.
void remove_stale_siblings(const fs::path& target) {
    const std::string prefix = fmt::format(".{}.", target.filename().string());
    std::error_code ec;
    fs::directory_iterator entries(target.parent_path(), ec);
    // If the parent cannot be read, nothing is cleaned; any real problem with the parent shows up
    // when the sibling is created.
    if (ec) {
        return;
    }
    for (const fs::directory_entry& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix)) {
            continue;
        }
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        std::string_view digits;
        // Only tmp- and old- siblings are candidates. Any other name leaves digits empty, and an
        // empty digits fails the dash check below.
        for (const std::string_view purpose : {"tmp-", "old-"}) {
            if (rest.starts_with(purpose)) {
                digits = rest.substr(purpose.size());
            }
        }
        // The part before the first dash must be a non-empty run of digits. For tmp-4242-0, digits
        // is 4242-0 and the pid read is 4242.
        const auto dash = digits.find('-');
        if (dash == std::string_view::npos || dash == 0 ||
            digits.find_first_not_of("0123456789-") != std::string_view::npos) {
            continue;
        }
        const long pid = std::strtol(std::string(digits.substr(0, dash)).c_str(), nullptr, 10);
        // The owner counts as alive, and its folder is kept, unless signal 0 fails with ESRCH (no
        // such process). A pid that is out of range, or a permission error, also keeps the folder.
        const bool alive = pid <= 0 || pid > std::numeric_limits<pid_t>::max() ||
                           ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
        // Symlinks and anything that is not a folder are skipped, so remove_all is never called on
        // them.
        if (alive || entry.is_symlink(ec) || !entry.is_directory(ec)) {
            continue;
        }
        // The is_empty check covers a sibling whose run was killed after creating the folder but
        // before writing the marker.
        if (fs::exists(entry.path() / OUTPUT_MARKER, ec) || fs::is_empty(entry.path(), ec)) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

}  // namespace

// The profile is laid out as columns. Region names and categories appear once each, and then each
// tile has one array per field, which refers to those strings by index.
void write_memory_profile_json(const mp::MemoryProfile& profile,
                               const std::function<void(std::string_view)>& sink) {
    // Names and categories repeat across regions and tiles: each is stored once and referred to
    // by index.
    std::unordered_map<std::string_view, word> name_index;
    std::vector<std::string_view> names;
    std::unordered_map<std::string_view, word> category_index;
    std::vector<std::string_view> categories;
    // intern returns the text's index, appending the text on first sight: names a, b, a get
    // indexes 0, 1, 0. The keys are views into the profile, so the profile must outlive both maps.
    const auto intern = [](auto& index, auto& list, std::string_view text) {
        const auto [it, added] = index.try_emplace(text, list.size());
        if (added) {
            list.push_back(text);
        }
        return it->second;
    };
    for (const auto& tile : profile.tiles) {
        for (const auto& region : tile.regions) {
            intern(name_index, names, region.name);
            intern(category_index, categories, region.category);
        }
    }

    fmt::memory_buffer out;
    // flush(false) passes the buffer on only once it reaches FLUSH_BYTES. flush(true) at the end
    // passes whatever remains.
    const auto flush = [&](bool always) {
        if (always || out.size() >= FLUSH_BYTES) {
            sink({out.data(), out.size()});
            out.clear();
        }
    };
    // Writes the interned strings in first-seen order, followed by a comma because more keys
    // follow.
    const auto strings = [&](std::string_view key, const std::vector<std::string_view>& list) {
        fmt::format_to(std::back_inserter(out), "\"{}\":[", key);
        for (word i = 0; i < list.size(); ++i) {
            fmt::format_to(std::back_inserter(out), "{}{}", i == 0 ? "" : ",",
                           json_string(list[i]));
            flush(false);
        }
        fmt::format_to(std::back_inserter(out), "],\n");
    };
    fmt::format_to(std::back_inserter(out), "{{\"memory_base\":{},\"memory_size\":{},\n",
                   profile.memory_base, profile.memory_size);
    strings("categories", categories);
    strings("names", names);
    fmt::format_to(std::back_inserter(out), "\"tiles\":[");
    for (word t = 0; t < profile.tiles.size(); ++t) {
        const auto& tile = profile.tiles[t];
        fmt::format_to(std::back_inserter(out),
                       "{}\n{{\"logical_tile\":{},\"physical_tile\":{},\"regions\":{}",
                       t ? "," : "", tile.logical_tile, tile.physical_tile, tile.regions.size());
        // Each column is one array across all of the tile's regions. Flushing after every value
        // keeps the buffer close to FLUSH_BYTES.
        const auto column = [&](std::string_view key, const auto& value) {
            fmt::format_to(std::back_inserter(out), ",\n \"{}\":[", key);
            for (word i = 0; i < tile.regions.size(); ++i) {
                if (i != 0) {
                    out.push_back(',');
                }
                value(tile.regions[i]);
                flush(false);
            }
            out.push_back(']');
        };
        const auto number = [&](word v) { fmt::format_to(std::back_inserter(out), "{}", v); };
        column("address", [&](const mp::MemoryRegion& r) { number(r.address); });
        column("size", [&](const mp::MemoryRegion& r) { number(r.size); });
        column("live_from", [&](const mp::MemoryRegion& r) { number(r.live_from); });
        column("live_until", [&](const mp::MemoryRegion& r) {
            // ALL_ONES marks a region that stays live to the end; it is written as null.
            if (r.live_until == vek::ALL_ONES) {
                fmt::format_to(std::back_inserter(out), "null");
            } else {
                number(r.live_until);
            }
        });
        column("tensor", [&](const mp::MemoryRegion& r) {
            if (r.tensor) {
                number(*r.tensor);
            } else {
                fmt::format_to(std::back_inserter(out), "null");
            }
        });
        // at cannot miss here, because every region's category and name were interned before any
        // output began.
        column("category",
               [&](const mp::MemoryRegion& r) { number(category_index.at(r.category)); });
        column("name", [&](const mp::MemoryRegion& r) { number(name_index.at(r.name)); });
        out.push_back('}');
    }
    // In fmt, the doubled braces stand for one literal brace; this line closes the tiles array and
    // the document.
    fmt::format_to(std::back_inserter(out), "\n]}}\n");
    flush(true);
}

std::expected<void, std::string> write_artefacts(const fs::path& dir,
                                                 const vek_runtime::PlacedProgram& placed,
                                                 const vek_runtime::ExecutableGraph& graph,
                                                 const mp::MemoryProfile& profile,
                                                 std::span<const ArtefactFile> extra) {
    // Extra paths are checked before anything touches the disk, so a bad request changes nothing.
    if (auto checked = check_extra_paths(extra); !checked) {
        return checked;
    }
    std::error_code ec;
    // The path is made absolute and normalised. A trailing separator, as in out/, leaves an empty
    // filename, so the parent is taken instead to get out.
    fs::path target = fs::absolute(dir, ec).lexically_normal();
    if (!ec && !target.has_filename()) {
        target = target.parent_path();
    }
    // A root folder, or a path with no name, is refused, because siblings are made beside the
    // target and named after it.
    if (ec || target.filename().empty() || target == target.root_path()) {
        return std::unexpected(fmt::format("cannot use {} as output folder", dir.string()));
    }

    // symlink_status looks at a link itself, so a symlink at dir is not treated as a folder and is
    // refused below.
    const auto status = fs::symlink_status(target, ec);
    // A missing target is the normal first-run case, not an error.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return std::unexpected(fmt::format("cannot inspect {}: {}", dir.string(), reason(ec)));
    }
    const bool exists = fs::exists(status);
    if (exists) {
        const bool folder = fs::is_directory(status);
        // An existing folder is replaced only if it holds the marker or is empty; a file or a
        // symlink never is.
        const bool ours =
            folder && (fs::exists(target / OUTPUT_MARKER, ec) || fs::is_empty(target, ec));
        if (ec) {
            return std::unexpected(fmt::format("cannot inspect {}: {}", dir.string(), reason(ec)));
        }
        if (!ours) {
            return std::unexpected(fmt::format(
                "{} exists and is not a vekc output folder (no {} in it); not replacing it",
                dir.string(), OUTPUT_MARKER));
        }
    }

    // Leftovers are cleared before the new sibling is made. The new sibling carries this live
    // process's id, so cleanup by another run keeps it.
    remove_stale_siblings(target);
    auto temporary = create_sibling(target, "tmp");
    if (!temporary) {
        return std::unexpected(temporary.error());
    }
    // Every failure after the temporary folder exists goes through discard, which removes that
    // folder so no half-written output stays beside the target.
    const auto discard = [&](std::string error) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove_all(*temporary, ignored);
        return std::unexpected(std::move(error));
    };
    if (auto marked = write_marker(*temporary); !marked) {
        return discard(marked.error());
    }
    if (auto written = write_contents(*temporary, placed, graph, profile, extra); !written) {
        return discard(written.error());
    }

    // With no earlier output, a single rename publishes the new folder.
    if (!exists) {
        fs::rename(*temporary, target, ec);
        if (ec) {
            return discard(fmt::format("cannot move output into {}: {}", dir.string(), reason(ec)));
        }
        return {};
    }
    // The old output moves aside first so that a failure can put it back.
    auto aside = create_sibling(target, "old");
    if (!aside) {
        return discard(aside.error());
    }
    std::error_code ignored;
    fs::rename(target, *aside, ec);
    // If the old output cannot be moved, the empty aside folder is removed and the target stays
    // untouched.
    if (ec) {
        fs::remove(*aside, ignored);
        return discard(fmt::format("cannot move {} aside: {}", dir.string(), reason(ec)));
    }
    fs::rename(*temporary, target, ec);
    if (ec) {
        std::error_code restored;
        // If the new output cannot take its place, the old one is moved back. If even that fails,
        // the message says where the previous output now lies.
        fs::rename(*aside, target, restored);
        return discard(fmt::format(
            "cannot move output into {}: {}{}", dir.string(), reason(ec),
            restored ? fmt::format(" (the previous output is in {})", aside->string()) : ""));
    }
    // The old output is deleted only after the new one is in place. If this removal fails, an old-
    // sibling remains, which a later run may clean up.
    fs::remove_all(*aside, ignored);
    return {};
}

}  // namespace vekc
