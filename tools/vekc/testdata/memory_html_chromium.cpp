// memory.html as a browser sees it: headless Chromium runs the page's script, and the regions it
// lists for a tile must be exactly the profile's. Skips when Chromium is not installed.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "memory_html.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/runtime/memory_profile.hpp"
#include "vek/support/hex.hpp"

namespace vekc {
namespace {

namespace fs = std::filesystem;
using namespace vek;
using vek_package::memory_profile::MemoryProfile;
using vek_package::memory_profile::MemoryRegion;
using vek_package::memory_profile::TileMemory;

std::optional<std::string> chromium() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        // Asks the shell's `command -v` for each name in turn and returns the first one found.
        if (std::system(fmt::format("command -v {} >/dev/null 2>&1", name).c_str()) == 0) {
            return name;
        }
    }
    return std::nullopt;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path fresh_directory(const std::string& stem) {
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    // `mkdtemp` replaces the XXXXXX in `pattern` in place and returns null on failure. The failure
    // is recorded and the system temp directory is returned instead.
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    return made ? fs::path(made) : fs::temp_directory_path();
}

// Screenshots go to $VEKC_ARTEFACT_DIR when set (CTest sets it), else next to the page.
fs::path artefact_directory(const fs::path& fallback) {
    const char* dir = std::getenv("VEKC_ARTEFACT_DIR");
    // An unset or empty variable both fall back to `fallback`.
    if (!dir || !*dir) {
        return fallback;
    }
    fs::create_directories(dir);
    return dir;
}

class Browser : public testing::Test {
  protected:
    void SetUp() override {
        const auto found = chromium();
        if (!found) {
            // `GTEST_SKIP` returns from `SetUp`, leaving `directory_` empty, so `TearDown` removes
            // nothing.
            GTEST_SKIP() << "chromium is not installed (Debian packages chromium, chromium-driver)";
        }
        binary_ = *found;
        directory_ = fresh_directory("vekc-memory-html");
    }
    void TearDown() override {
        if (!directory_.empty()) {
            std::error_code ignored;
            fs::remove_all(directory_, ignored);
        }
    }

    // Runs Chromium on `page` opened at `fragment`; `mode` is --dump-dom or --screenshot=FILE.
    std::string run(const std::string& page, const std::string& fragment, const std::string& mode) {
        // The page is rewritten on every call, so each run sees the text passed in.
        const fs::path file = directory_ / "memory.html";
        std::ofstream(file, std::ios::binary) << page;
        // A fresh browser profile per run keeps runs from sharing state; it is removed right after
        // the browser exits.
        const fs::path profile = fresh_directory("vekc-chromium-profile");
        const fs::path out = directory_ / "out.txt";
        // The virtual time budget lets the page's script finish before the DOM is dumped or the
        // screenshot taken. The fragment after '#' (e.g. "tile=3") selects what the page shows,
        // and stdout and stderr go to files read below.
        const std::string command = fmt::format(
            "{} --headless --no-sandbox --disable-gpu --no-first-run "
            "--disable-background-networking --user-data-dir='{}' --window-size=1400,900 "
            "--virtual-time-budget=10000 {} 'file://{}#{}' > '{}' 2> '{}'",
            binary_, profile.string(), mode, file.string(), fragment, out.string(),
            (directory_ / "stderr.txt").string());
        const int status = std::system(command.c_str());
        std::error_code ignored;
        fs::remove_all(profile, ignored);
        EXPECT_EQ(status, 0) << command << "\n" << read_file(directory_ / "stderr.txt");
        return read_file(out);
    }

    std::string binary_;
    fs::path directory_;
};

// Undoes the four entities in this order; "&amp;" goes last so "&amp;lt;" becomes "&lt;" rather
// than "<". For example, `&lt;GeLU&gt; &amp; &quot;more&quot;` becomes `<GeLU> & "more"`.
std::string unescape(std::string text) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                   {"&gt;", ">"},
                                   {"&quot;", "\""},
                                   {"&amp;", "&"}}) {
        // Scanning resumes one past the replacement, so the text just substituted is not rescanned
        // as the start of a new match.
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// Cells of the page's region table, row by row.
std::vector<std::vector<std::string>> listed_regions(const std::string& dom) {
    std::vector<std::vector<std::string>> rows;
    // Only the first table body is read; with no closing tag the substring runs to the end of the
    // DOM.
    const auto body = dom.find("<tbody>");
    if (body == std::string::npos) {
        return rows;
    }
    const std::string table = dom.substr(body, dom.find("</tbody>", body) - body);
    // Non-greedy patterns stop at the nearest closing tag. With std::regex's default grammar `.`
    // does not match a line break, so a row or cell split across lines would not be read.
    static const std::regex row(R"(<tr[^>]*>(.*?)</tr>)");
    // Matches bare `<td>` tags only; a cell with attributes would be skipped.
    static const std::regex cell(R"(<td>(.*?)</td>)");
    for (auto r = std::sregex_iterator(table.begin(), table.end(), row);
         r != std::sregex_iterator(); ++r) {
        std::vector<std::string> cells;
        const std::string inner = (*r)[1];
        for (auto c = std::sregex_iterator(inner.begin(), inner.end(), cell);
             c != std::sregex_iterator(); ++c) {
            cells.push_back(unescape((*c)[1]));
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

std::vector<std::vector<std::string>> expected_regions(const TileMemory& tile) {
    std::vector<std::vector<std::string>> rows;
    for (const MemoryRegion& r : tile.regions) {
        // A live_until of ALL_ONES is shown as "end"; intervals are printed half-open, as "[from,
        // until)".
        const std::string until =
            r.live_until == ALL_ONES ? "end" : fmt::format("{}", r.live_until);
        // The end address is widened to 64 bits before adding the size, so a region reaching the
        // top of a 32-bit range does not wrap. An absent tensor gives an empty cell.
        rows.push_back({hex(r.address), hex(u64{r.address} + r.size), fmt::format("{}", r.size),
                        fmt::format("[{}, {})", r.live_from, until), r.category,
                        r.tensor ? fmt::format("{}", *r.tensor) : "", r.name});
    }
    return rows;
}

// The page reports its state in data attributes: an "ok" status, the tile shown and how many
// regions it drew. The first 2000 characters of the DOM are printed on failure.
void expect_clean_status(const std::string& dom, u16 tile, std::size_t regions) {
    EXPECT_NE(dom.find(R"(data-status="ok")"), std::string::npos)
        << dom.substr(0, std::min<std::size_t>(dom.size(), 2000));
    EXPECT_NE(dom.find(fmt::format(R"(data-tile="{}")", tile)), std::string::npos);
    EXPECT_NE(dom.find(fmt::format(R"(data-regions="{}")", regions)), std::string::npos);
}

TEST_F(Browser, DrawsAPlacedSmallModelTileAndListsItsRegions) {
    // Builds, places and emits a small model, then draws tile 3's allocator memory profile with
    // the placed memory map bands, checking the listed rows against the profile.
    auto model = vek_models::build_siglip_model(vek_models::small_config(16, 2));
    ASSERT_TRUE(model.has_value()) << model.error();
    vek_runtime::PlacementRoadOptions options;
    options.template_regions = {vek_models::layer_template_region(*model)};
    const auto placed = vek_runtime::place_and_emit(model->graph, model->topology, options);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    const auto profile = vek_runtime::allocator_memory_profile(model->graph);
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    const std::string page = memory_html(*profile, memory_map_bands(*placed), "small model");

    constexpr u16 TILE = 3;
    const std::string dom = run(page, fmt::format("tile={}", TILE), "--dump-dom");
    const TileMemory& tile = profile->tiles.at(TILE);
    ASSERT_FALSE(tile.regions.empty());
    expect_clean_status(dom, TILE, tile.regions.size());
    EXPECT_EQ(listed_regions(dom), expected_regions(tile));

    const fs::path screenshot = artefact_directory(directory_) / "memory-map-small-model.png";
    run(page, fmt::format("tile={}", TILE), fmt::format("--screenshot='{}'", screenshot.string()));
    // A screenshot over 10,000 bytes is taken as evidence that the page drew more than a blank
    // canvas.
    EXPECT_GT(fs::exists(screenshot) ? fs::file_size(screenshot) : 0, 10'000u) << screenshot;
    std::printf("screenshot: %s\n", screenshot.c_str());
}

// Names that look like the page's name formulas but are not, values at the edges of the packing,
// and a tile whose data is shared with an identical earlier tile.
TEST_F(Browser, ListsRegionsWithNamesThatOnlyLookFormulaic) {
    // Edge cases include duplicate names on different tensors, a zero-padded number, and a tensor
    // id of 2^40. They also include regions with no tensor, names with commas, parentheses and
    // HTML special characters, a live range to ALL_ONES, and an empty name.
    const std::vector<MemoryRegion> regions{
        {4, "home", "tensor 4 home", 0, 3, 0x4c000, 24},
        {5, "home", "tensor 4 home", 1, 2, 0x4c000, 24},
        {6, "home", "tensor 06 home", 0, ALL_ONES, 0x50000, 0x8000},
        {word{1} << 40, "home_alias", "tensor 1099511627776 alias of 2", 2, 7, 0x50000, 64},
        {3, "exchange_staging", "tensor 3 staging for phase 1", 5, 6, 0x51000, 4},
        {3, "exchange_staging", "exchange staging tensor 3", 9, 10, 0x51000, 4},
        {std::nullopt, "home", "left, right", 0, ALL_ONES, 0x60000, 0x10000},
        {8, "home", "GEMM accumulator block (2, 5)", 4, 8, 0x70000, 256},
        {9, "home", "GEMM accumulator block (x, 5)", 4, 8, 0x70100, 256},
        {10, "home", "output of layer 1 <GeLU> & \"more\"", 1, 2, 0x80000, 128},
        {11, "exchange_staging", "input to attention", 0, 1, 0xe7000, 0xbb0},
        {12, "scratch", "", 3, 4, 0xe7bb0, 0x450},
    };
    MemoryProfile profile;
    // Both tiles carry the same regions, so the page can store tile 1 as a reference to tile 0's
    // data.
    profile.tiles = {TileMemory{regions, 0, 0}, TileMemory{regions, 1, 5}};
    const std::string page = memory_html(profile, {}, "edge cases");
    EXPECT_NE(page.find("\n0];"), std::string::npos) << "tile 1 shares tile 0's data";

    // Opening tile 1 makes the page resolve the shared data rather than read its own copy.
    const std::string dom = run(page, "tile=1", "--dump-dom");
    expect_clean_status(dom, 1, regions.size());
    EXPECT_EQ(listed_regions(dom), expected_regions(profile.tiles[1]));
}

}  // namespace
}  // namespace vekc
