/*
 * Tests the artefact writer and the memory-profile JSON writer against one small model, which is
 * built, placed and profiled once and then shared by every test. Each fixture test gets its own
 * temporary root, named from the process id and the test name, and the root is removed before and
 * after the test. The tests check several things: the file layout and bytes of an output folder
 * against the placed program, graph and profile; the columnar profile JSON round trip; replacing
 * an earlier output; refusing folders vekc did not write; checks on extra file paths; and that a
 * failure part way through leaves the earlier output whole.
 */
#include "artefacts.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vek/models/siglip_model.hpp"
#include "vek/runtime/memory_profile.hpp"
#include "vek/runtime/static_area_image.hpp"

namespace vekc {
namespace {

namespace fs = std::filesystem;
namespace mp = vek_package::memory_profile;
using vek::u32;
using vek::word;

// Holds the model, its placed program and its allocator memory profile, all built from the same
// graph so the three agree.
struct Compiled {
    vek_models::SiglipModel model;
    vek_runtime::PlacedProgram placed;
    mp::MemoryProfile profile;
};

// The lambda runs once, on the first call, and every test shares its result; a failed build step
// is reported by EXPECT_TRUE in whichever test first asks for the model.
const Compiled& small_model() {
    static const Compiled compiled = [] {
        auto model = vek_models::build_siglip_model(vek_models::small_config(16, 2));
        EXPECT_TRUE(model.has_value());
        vek_runtime::PlacementRoadOptions options;
        options.template_regions = {vek_models::layer_template_region(*model)};
        options.threads = 2;
        auto placed = vek_runtime::place_and_emit(model->graph, model->topology, options);
        EXPECT_TRUE(placed.has_value());
        auto profile = vek_runtime::allocator_memory_profile(model->graph);
        EXPECT_TRUE(profile.has_value());
        return Compiled{std::move(*model), std::move(*placed), std::move(*profile)};
    }();
    return compiled;
}

// Reads in binary mode so the file's bytes compare exactly with the in-memory code and data
// buffers.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first, so tests can plant files at any depth.
void put(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every file under `root`, relative, with its contents.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Folders map to "<folder>", so comparing two trees also catches extra or missing empty
    // folders; std::map keeps the keys sorted.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        files[fs::relative(entry.path(), root).string()] =
            entry.is_regular_file() ? read(entry.path()) : "<folder>";
    }
    return files;
}

class Artefacts : public ::testing::Test {
  protected:
    // The pid and test name in the path keep parallel test processes and separate tests apart, and
    // remove_all clears anything left by an earlier run that did not tear down.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                fmt::format("vekc-artefacts-{}-{}", ::getpid(),
                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writes the shared small model to `dir`, with any extra files the test supplies.
    std::expected<void, std::string> write(const fs::path& dir,
                                           std::vector<ArtefactFile> extra = {}) {
        const auto& c = small_model();
        return write_artefacts(dir, c.placed, c.model.graph, c.profile, extra);
    }

    fs::path root_;
};

TEST_F(Artefacts, SmallModelLayout) {
    const auto& c = small_model();
    const auto written =
        write(root_ / "out", {{"summary.json", "{}"}, {"pages/memory.html", "<html>"}});
    ASSERT_TRUE(written) << written.error();
    // Nothing but the output folder remains beside it.
    EXPECT_EQ(tree(root_).begin()->first, "out");
    const auto files = tree(root_ / "out");

    // Starts from the fixed files and folders, then adds per-tile names with four-digit tile
    // numbers (tile 3 gives "code/tile-0003.bin"); data files exist only for tiles that have
    // initial buffers, and the set collapses repeated tiles.
    std::set<std::string> expected{
        ".vekc-output",      "code",  "code/placements.json", "static",
        "static/areas.json", "data",  "data/buffers.json",    "memory-profile.json",
        "summary.json",      "pages", "pages/memory.html"};
    for (const auto& tile : c.placed.tiles) {
        expected.insert(fmt::format("code/tile-{:04}.bin", tile.tile));
        expected.insert(fmt::format("static/tile-{:04}.bin", tile.tile));
    }
    for (const auto& buffer : c.model.graph.initial_buffers) {
        expected.insert(fmt::format("data/tile-{:04}.bin", buffer.tile));
    }
    std::set<std::string> names;
    for (const auto& [name, bytes] : files) {
        names.insert(name);
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(files.at("pages/memory.html"), "<html>");

    const auto placements = nlohmann::json::parse(files.at("code/placements.json"));
    const auto areas = nlohmann::json::parse(files.at("static/areas.json"));
    ASSERT_EQ(placements["tiles"].size(), c.placed.tiles.size());
    for (word t = 0; t < c.placed.tiles.size(); ++t) {
        const auto& tile = c.placed.tiles[t];
        SCOPED_TRACE(::testing::Message() << "tile " << tile.tile);
        const std::string& code = files.at(fmt::format("code/tile-{:04}.bin", tile.tile));
        word object_bytes = 0;
        for (const auto& object : tile.code.objects) {
            object_bytes += object.size();
        }
        // The code file must be exactly as long as the sum of its object sizes, so the objects
        // account for every byte.
        ASSERT_EQ(code.size(), object_bytes);
        EXPECT_EQ(code, std::string(tile.code.bytes.begin(), tile.code.bytes.end()));

        const auto& entry = placements["tiles"][t];
        EXPECT_EQ(entry["tile"], tile.tile);
        ASSERT_EQ(entry["objects"].size(), tile.code.objects.size());
        for (word i = 0; i < tile.code.objects.size(); ++i) {
            const auto& object = entry["objects"][i];
            // The offset, size and address of the i-th JSON object come from the i-th code object
            // and the i-th generated placement, so both lists share one order.
            EXPECT_EQ(object["offset"], tile.code.objects[i].start);
            EXPECT_EQ(object["size"], tile.code.objects[i].size());
            EXPECT_EQ(object["address"], tile.placement.generated[i].first);
        }
        EXPECT_EQ(entry["objects"][0]["kind"], "main");
        EXPECT_EQ(entry["support"][0][0], tile.placement.support[0].first);

        // The static file must equal an image rebuilt here from the tile's static area and
        // symbols, byte for byte.
        const auto image = vek_runtime::static_area_image(tile.static_area, tile.symbols);
        ASSERT_TRUE(image);
        EXPECT_EQ(files.at(fmt::format("static/tile-{:04}.bin", tile.tile)),
                  std::string(image->bytes.begin(), image->bytes.end()));
        EXPECT_EQ(areas["tiles"][t]["end"], tile.static_area.end);
        EXPECT_EQ(areas["tiles"][t]["stack_base"], tile.static_area.stack_base);
    }
    // Placement puts every tile's support code at its own place, so each tile lists its symbols.
    const bool common = std::ranges::all_of(c.placed.tiles, [&](const auto& tile) {
        return tile.symbols == c.placed.tiles[0].symbols;
    });
    // Exactly one of the two places carries symbols: the top level when all tiles agree, each
    // tile's entry otherwise.
    EXPECT_EQ(placements.contains("symbols"), common);
    EXPECT_EQ(placements["tiles"][0].contains("symbols"), !common);

    const auto buffers = nlohmann::json::parse(files.at("data/buffers.json"));
    const auto& first_tile = buffers["tiles"][0];
    const auto& buffer = first_tile["buffers"][0];
    // The data file is found through the "data" path recorded in buffers.json, not through a name
    // built here.
    const std::string& data = files.at(first_tile["data"].get<std::string>());
    // Finds the graph buffer behind the first listed buffer by matching tile and address; its
    // words are 4 bytes each, so 16 words must show a size of 64 and 64 matching bytes at
    // "offset".
    const auto& source = *std::ranges::find_if(c.model.graph.initial_buffers, [&](const auto& b) {
        return b.tile == first_tile["tile"] && b.address == buffer["address"];
    });
    ASSERT_EQ(buffer["size"], 4 * source.words.size());
    EXPECT_EQ(std::memcmp(data.data() + buffer["offset"].get<word>(), source.words.data(),
                          4 * source.words.size()),
              0);

    const auto profile = nlohmann::json::parse(files.at("memory-profile.json"));
    // Each tile's "address" column has one entry per region, so adding up the column lengths
    // counts the regions.
    word regions = 0;
    for (word t = 0; t < c.profile.tiles.size(); ++t) {
        regions += profile["tiles"][t]["address"].size();
    }
    word expected_regions = 0;
    for (const auto& tile : c.profile.tiles) {
        expected_regions += tile.regions.size();
    }
    EXPECT_EQ(regions, expected_regions);
}

// Round trip of the columnar form, with the values JSON cannot carry directly.
TEST(MemoryProfileJson, ColumnsRebuildEveryRegion) {
    // The first tile has three regions that repeat one name, which needs escaping for its quote,
    // backslash and newline, and one region with no tensor and an ALL_ONES live_until; the second
    // tile has no regions.
    mp::MemoryProfile profile;
    profile.tiles.push_back(
        {{{7, "home", "q\"k\\v\n", 0, 4, 0x60000, 64},
          {std::nullopt, "exchange_staging", "stage", 3, vek::ALL_ONES, 0x50000, 32},
          {9, "home", "q\"k\\v\n", 2, 5, 0x60040, 16}},
         0,
         5});
    profile.tiles.push_back({{}, 1, 4});
    std::string text;
    write_memory_profile_json(profile, [&](std::string_view piece) { text += piece; });
    const auto json = nlohmann::json::parse(text);
    EXPECT_EQ(json["memory_base"], profile.memory_base);
    // The names are pooled: three regions use only two distinct names.
    EXPECT_EQ(json["names"].size(), 2u);
    ASSERT_EQ(json["tiles"].size(), 2u);
    EXPECT_EQ(json["tiles"][1]["physical_tile"], 4);
    EXPECT_EQ(json["tiles"][1]["address"].size(), 0u);
    const auto& tile = json["tiles"][0];
    EXPECT_EQ(tile["physical_tile"], 5);
    std::vector<mp::MemoryRegion> rebuilt;
    // Rebuilds each region from the columns: category and name are indices into the top-level
    // string tables, a null tensor stays empty, and a null live_until stands for ALL_ONES.
    for (word i = 0; i < tile["regions"].get<word>(); ++i) {
        mp::MemoryRegion r;
        if (!tile["tensor"][i].is_null()) {
            r.tensor = tile["tensor"][i].get<word>();
        }
        r.category = json["categories"][tile["category"][i].get<word>()].get<std::string>();
        r.name = json["names"][tile["name"][i].get<word>()].get<std::string>();
        r.live_from = tile["live_from"][i];
        r.live_until =
            tile["live_until"][i].is_null() ? vek::ALL_ONES : tile["live_until"][i].get<word>();
        r.address = tile["address"][i];
        r.size = tile["size"][i];
        rebuilt.push_back(r);
    }
    EXPECT_EQ(rebuilt, profile.tiles[0].regions);
}

// The first write goes into a folder that exists but is empty; the second targets the same folder
// through a trailing slash, which must be treated as the same path.
TEST_F(Artefacts, ReplacesAPreviousOutputOrAnEmptyFolder) {
    fs::create_directories(root_ / "out");
    ASSERT_TRUE(write(root_ / "out", {{"old.txt", "old"}}));
    const auto written = write(root_ / "out/", {{"new.txt", "new"}});
    ASSERT_TRUE(written) << written.error();
    const auto files = tree(root_ / "out");
    EXPECT_FALSE(files.contains("old.txt"));
    EXPECT_EQ(files.at("new.txt"), "new");
    // The extra entry is the "out" folder itself, so nothing else may sit beside it.
    EXPECT_EQ(tree(root_).size(), files.size() + 1) << "a temporary folder was left behind";
}

TEST_F(Artefacts, RefusesToReplaceWhatItDidNotWrite) {
    put(root_ / "mine/notes.txt", "keep");
    put(root_ / "file", "keep");
    // A folder without the .vekc-output marker and a plain file are both refused, with the message
    // below, and the whole tree stays as it was.
    for (const char* name : {"mine", "file"}) {
        const fs::path dir = root_ / name;
        const auto before = tree(root_);
        const auto written = write(dir);
        ASSERT_FALSE(written) << name;
        EXPECT_EQ(written.error(), fmt::format("{} exists and is not a vekc output folder (no "
                                               ".vekc-output in it); not replacing it",
                                               dir.string()));
        EXPECT_EQ(tree(root_), before);
    }
}

TEST_F(Artefacts, RejectsExtraPathsOutsideItsOwnFiles) {
    // The first five paths escape the folder, are absolute, are empty or name a folder; the next
    // two clash with files vekc writes; the last repeats another extra path.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"../x", "artefact path \"../x\" must be relative and stay inside the output folder"},
        {"/tmp/x", "artefact path \"/tmp/x\" must be relative and stay inside the output folder"},
        {"a/../../x",
         "artefact path \"a/../../x\" must be relative and stay inside the output folder"},
        {"", "artefact path \"\" must be relative and stay inside the output folder"},
        {"pages/", "artefact path \"pages/\" must be relative and stay inside the output folder"},
        {"code/tile-0000.bin", "artefact path \"code/tile-0000.bin\" is one vekc writes itself"},
        {".vekc-output", "artefact path \".vekc-output\" is one vekc writes itself"},
        {"summary.json", "artefact path \"summary.json\" is given twice"},
    };
    for (const auto& [path, error] : cases) {
        const auto written = write(root_ / "out", {{"summary.json", "{}"}, {path, "x"}});
        ASSERT_FALSE(written) << path;
        EXPECT_EQ(written.error(), error);
        // All of these are rejected before anything is created, so the root stays empty.
        EXPECT_TRUE(fs::is_empty(root_)) << path;
    }
}

// A file that cannot be written once most of the output is: the previous output stays whole and
// no temporary folder remains.
TEST_F(Artefacts, FailureMidwayLeavesThePreviousOutput) {
    ASSERT_TRUE(write(root_ / "out", {{"summary.json", "previous"}}));
    const auto before = tree(root_);
    // "notes/a.txt" makes notes a folder, so writing "notes" as a file then fails inside the
    // temporary sibling folder ".out.tmp-…".
    const auto written = write(root_ / "out", {{"notes/a.txt", "a"}, {"notes", "b"}});
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("cannot write " + (root_ / ".out.tmp-").string()))
        << written.error();
    EXPECT_TRUE(written.error().ends_with("/notes: Is a directory")) << written.error();
    // An unchanged tree shows that the earlier output survived and the temporary folder was
    // removed.
    EXPECT_EQ(tree(root_), before);
}

}  // namespace
}  // namespace vekc
