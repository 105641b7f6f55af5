/*
 * Tests the two halves of profile_trace.hpp against hand-built layouts and sample buffers. The
 * JSON tests write a `ProfileLayout`, read it back and compare it field by field, then feed broken
 * text and check the exact error path. The trace tests pack little-endian u32 counter words, run
 * `profile_trace_json`, and parse the result back into per-track complete events with `tracks`.
 * `expect_nested` then checks that steps do not overlap, and the worked expectations check
 * timestamps, durations and cycle arguments after unwrapping and alignment.
 */
#include "profile_trace.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vek/exchange/topology.hpp"
#include "vek/testing/bytes.hpp"

namespace vekc {
namespace {

using namespace vek;
using vek_package::ProfileStep;
using vek_package::ProfileStepKind;
using vek_runtime::ProfileLayout;
using vek_runtime::ProfileTileLayout;
using Json = nlohmann::json;

using vek_testing::little_endian;

// Builds a step the way the reader fills in omitted fields: only Compute steps get a kernel name,
// so a non-compute step built here equals one read back without "kernel", "metadata",
// "local_index" or "epoch".
ProfileStep step(std::string operation, ProfileStepKind kind, u32 phase,
                 std::vector<vek_package::ProfileMetadata> metadata = {}) {
    return ProfileStep{std::move(operation),
                       kind == ProfileStepKind::Compute ? "add_f16" : "",
                       std::move(metadata),
                       0,
                       phase,
                       0,
                       kind};
}

// Logical tile 0 takes start/end pairs, logical tile 1 boundaries; both counters wrap, and tile 1
// starts 0x20 cycles before tile 0 across the wrap.
ProfileLayout two_tile_layout() {
    ProfileLayout layout;
    // Offset 4 skips the 0xdeadbeef word, and tile file offsets count from there. Tile 0's four
    // words (two start/end pairs) sit at bytes 4..19, and tile 1's three boundaries start at 4 +
    // 16 = 20, giving two steps from three samples.
    layout.output_offset = 4;
    // `false`: this tile's samples come as a start/end pair per step.
    layout.tiles.push_back(ProfileTileLayout{
        {step("layer 0 GeLU", ProfileStepKind::Compute, 1, {{"layer", "0"}, {"active", "true"}}),
         step("idle compute op 2", ProfileStepKind::Idle, 2)},
        0,
        vek_exchange::k740_logical_to_physical(0),
        false});
    // `true`: consecutive samples bound the steps, so n steps read n + 1 words.
    layout.tiles.push_back(ProfileTileLayout{
        {step("sync before exchange phase 0", ProfileStepKind::Synchronization, 0),
         step("exchange phase 0", ProfileStepKind::Exchange, 0, {{"send_bytes", "64"}})},
        16,
        vek_exchange::k740_logical_to_physical(1),
        true});
    return layout;
}

std::vector<u8> two_tile_samples() {
    // Unwrapped, tile 0 runs 0xffffffe0 → 0x100000020 (64 cycles), then 0x100000030 → same (0
    // cycles). Tile 1 runs 0xffffffc0 → 0x100000010 (80) → 0x100000110 (256). Tile 1's first
    // sample is 0x20 lower, so it becomes cycle 0.
    auto bytes = little_endian({0xdeadbeef,                                      // before the area
                                0xffffffe0, 0x00000020, 0x00000030, 0x00000030,  // tile 0 pairs
                                0xffffffc0, 0x00000010, 0x00000110});            // tile 1 bounds
    return bytes;
}

TEST(ProfileLayoutJson, RoundTripsEveryField) {
    ProfileLayout layout = two_tile_layout();
    // Non-default epoch and local_index, so a reader that treated them as absent would not compare
    // equal.
    layout.tiles[0].steps[1].epoch = 3;
    layout.tiles[0].steps[1].local_index = 7;
    // 2^40 needs more than 32 bits, so a file offset squeezed through a narrower type would not
    // round-trip.
    layout.tiles[1].file_offset = word{1} << 40;
    // A tile with no steps and the largest 32-bit physical tile number.
    layout.tiles.push_back(ProfileTileLayout{{}, 0, 0xffffffff, true});
    const auto read = read_profile_layout_json(profile_layout_json(layout));
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, layout);
}

TEST(ProfileLayoutJson, ReadsOptionalStepFieldsAsDefaults) {
    const auto read = read_profile_layout_json(
        R"({"output_offset": 8, "tiles": [{"physical_tile": 5, "file_offset": 0,
            "boundary_samples": false, "steps": [{"operation": "x", "kind": "idle", "phase": 2}]}]})");
    ASSERT_TRUE(read.has_value()) << read.error();
    // The step is idle, so the expected value has an empty kernel, no metadata and zero defaults,
    // exactly what `step` builds.
    EXPECT_EQ(read->tiles.at(0).steps.at(0), step("x", ProfileStepKind::Idle, 2));
}

TEST(ProfileLayoutJson, ErrorsNameTheJsonPath) {
    const std::string tile_head = R"({"output_offset": 0, "tiles": [{"physical_tile": 1,
        "file_offset": 0, "boundary_samples": true, "steps": [)";
    // The map runs the cases in text order. 4294967296 is 2^32, one past the 0xffffffff physical
    // tile that round-trips above.
    const std::map<std::string, std::string> cases{
        {"[]", "$: expected an object"},
        {R"({"tiles": []})", "$.output_offset: missing"},
        {R"({"output_offset": -1, "tiles": []})", "$.output_offset: expected an unsigned integer"},
        {R"({"output_offset": 0, "tiles": {}})", "$.tiles: expected an array"},
        {R"({"output_offset": 0, "tiles": [{"physical_tile": 4294967296}]})",
         "$.tiles[0].physical_tile: out of range integral type conversion attempted"},
        {R"({"output_offset": 0, "tiles": [{"physical_tile": 1, "file_offset": 0,
             "boundary_samples": 1}]})",
         "$.tiles[0].boundary_samples: expected true or false"},
        {tile_head + R"({"operation": "a", "kind": "idle", "phase": 0}, {"operation": "b",
             "kind": "Compute", "phase": 0}]}]})",
         "$.tiles[0].steps[1].kind: expected one of exchange, compute, synchronization, idle"},
        {tile_head + R"({"operation": "a", "kind": "idle"}]}]})",
         "$.tiles[0].steps[0].phase: missing"},
        {tile_head + R"({"operation": "a", "kind": "idle", "phase": 0,
             "metadata": [["k", "v"], ["k", 1]]}]}]})",
         "$.tiles[0].steps[0].metadata[1]: expected a [name, value] pair of strings"},
    };
    for (const auto& [text, message] : cases) {
        const auto read = read_profile_layout_json(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error(), message) << text;
    }
    // Text the parser rejects, including a number beyond a double, which once escaped as an
    // uncaught exception.
    for (const char* text :
         {"{\"output_offset\": ", "{\"output_offset\": 99e4624, \"tiles\": []}"}) {
        const auto broken = read_profile_layout_json(text);
        ASSERT_FALSE(broken.has_value()) << text;
        EXPECT_THAT(broken.error(), testing::StartsWith("invalid JSON: ")) << text;
    }
}

// One complete ("X") trace event; ts and dur are in microseconds, args holds the step's fields.
struct Event {
    std::string name;
    double ts = 0;
    double dur = 0;
    Json args;
};

// Complete events per track, in file order, after checking that every track is named.
std::map<int, std::vector<Event>> tracks(const std::string& trace,
                                         std::map<int, std::string>* names = nullptr) {
    // `parse` and `at` throw on malformed or incomplete output, which fails the calling test.
    const Json root = Json::parse(trace);
    EXPECT_EQ(root.at("displayTimeUnit"), "ns");
    std::map<int, std::vector<Event>> out;
    for (const Json& e : root.at("traceEvents")) {
        const int tid = e.at("tid").get<int>();
        // Each tile is its own process and thread: pid must equal tid.
        EXPECT_EQ(e.at("pid").get<int>(), tid);
        // Thread names are only gathered when the caller passes a map; metadata events are
        // otherwise ignored.
        if (e.at("ph") == "M" && e.at("name") == "thread_name" && names) {
            (*names)[tid] = e.at("args").at("name").get<std::string>();
        }
        if (e.at("ph") == "X") {
            out[tid].push_back(
                {e.at("name"), e.at("ts").get<double>(), e.at("dur").get<double>(), e.at("args")});
        }
    }
    return out;
}

// No two complete events of one track overlap, summed in doubles as viewers do.
void expect_nested(const std::map<int, std::vector<Event>>& by_track) {
    for (const auto& [tid, events] : by_track) {
        for (size_t i = 1; i < events.size(); ++i) {
            EXPECT_LE(events[i - 1].ts + events[i - 1].dur, events[i].ts)
                << "track " << tid << " event " << i << " at " << events[i].ts;
        }
    }
}

// Tile 1's first sample is 0x20 cycles before tile 0's, across the wrap, so tile 1 is placed at 1
// µs and tile 0 is shifted by 0x20 cycles.
TEST(ProfileTrace, UnwrapsAndAlignsTilesAcrossTheCounterWrap) {
    const auto samples = two_tile_samples();
    const auto trace = profile_trace_json(two_tile_layout(), samples, 1'000'000'000);
    ASSERT_TRUE(trace.has_value()) << trace.error();

    std::map<int, std::string> names;
    const auto by_track = tracks(*trace, &names);
    EXPECT_EQ(names[0],
              fmt::format("tile 0 (physical {})", vek_exchange::k740_logical_to_physical(0)));
    EXPECT_EQ(names[1],
              fmt::format("tile 1 (physical {})", vek_exchange::k740_logical_to_physical(1)));
    expect_nested(by_track);

    // At 1 GHz a cycle is a nanosecond; tile 1 began first, so it starts at 1 µs.
    struct Expected {
        int tid;
        std::string name;
        double ts, dur;
        u64 start_cycle;
    };
    // At 1 GHz, ts = 1 + cycle / 1000. The GeLU step starts at 0x20 = 32 → 1.032 and lasts 64
    // cycles → 0.064; the idle step starts 0x70 = 112 → 1.112. The exchange step starts at 80 →
    // 1.080 and lasts 256 → 0.256.
    const std::vector<Expected> expected{
        {0, "layer 0 GeLU", 1.032, 0.064, 0x20},
        {0, "idle compute op 2", 1.112, 0.0, 0x70},
        {1, "sync before exchange phase 0", 1.0, 0.080, 0},
        {1, "exchange phase 0", 1.080, 0.256, 0x50},
    };
    // Per-track cursor into the parsed events; missing keys start at 0 through `operator[]`.
    std::map<int, size_t> next;
    for (const Expected& e : expected) {
        ASSERT_LT(next[e.tid], by_track.at(e.tid).size());
        const Event& got = by_track.at(e.tid)[next[e.tid]++];
        EXPECT_EQ(got.name, e.name);
        EXPECT_NEAR(got.ts, e.ts, 1e-9) << e.name;
        EXPECT_NEAR(got.dur, e.dur, 1e-9) << e.name;
        EXPECT_EQ(got.args.at("start_cycle").get<u64>(), e.start_cycle) << e.name;
    }
    // Every parsed event must have been matched: no extra steps on either track.
    EXPECT_EQ(next[0], by_track.at(0).size());
    EXPECT_EQ(next[1], by_track.at(1).size());

    // Args carry kind, kernel and phase, plus each metadata pair as its own key with a string
    // value.
    const Json& gelu = by_track.at(0)[0].args;
    EXPECT_EQ(gelu.at("kind"), "compute");
    EXPECT_EQ(gelu.at("kernel"), "add_f16");
    EXPECT_EQ(gelu.at("phase"), 1);
    EXPECT_EQ(gelu.at("layer"), "0");
    EXPECT_EQ(gelu.at("active"), "true");
    EXPECT_EQ(by_track.at(1)[1].args.at("send_bytes"), "64");
}

TEST(ProfileTrace, KeepsCountingPastSeveralWraps) {
    ProfileLayout layout;
    layout.tiles.push_back(ProfileTileLayout{
        {step("a", ProfileStepKind::Compute, 0), step("b", ProfileStepKind::Compute, 1),
         step("c", ProfileStepKind::Compute, 2)},
        0,
        vek_exchange::k740_logical_to_physical(5),
        true});
    // Boundaries 0xc0000000 apart: each step crosses part of a wrap but is shorter than 2^32,
    // unwrapping to 0, 0xc0000000, 0x180000000, 0x240000000.
    const auto samples = little_endian({0, 0xc0000000, 0x80000000, 0x40000000});
    const auto trace = profile_trace_json(layout, samples, 2'000'000'000);
    ASSERT_TRUE(trace.has_value()) << trace.error();
    const auto by_track = tracks(*trace);
    const auto& events = by_track.at(0);
    ASSERT_EQ(events.size(), 3u);
    expect_nested(by_track);
    // 0x240000000 cycles at 2 GHz end the last step.
    EXPECT_EQ(events[2].args.at("end_cycle").get<u64>(), 0x240000000u);
    EXPECT_NEAR(events[2].ts + events[2].dur, 1 + 0x240000000 / 2000.0, 1e-3);
    // The last step starts at 0x180000000 = 6442450944 cycles; at 2 GHz that is 3221225.472 µs,
    // plus 1 µs, printed with three decimals.
    EXPECT_NE(trace->find("\"ts\": 3221226.472"), std::string::npos);
}

// Back-to-back steps whose decimal ts + dur rounds past the next ts in doubles, e.g. 0.040 +
// 0.168 > 0.208: each must still end by the next one's start, and within a nanosecond of its
// own end.
TEST(ProfileTrace, BackToBackStepsEndByTheNextStart) {
    struct Case {
        u64 clock_hz;
        std::vector<u32> boundaries;
    };
    // Hand-picked case: 0.040 + 0.168 exceeds 0.208 in doubles, so naive ts + dur would overlap
    // the third step.
    std::vector<Case> cases{{1'000'000'000, {0, 40, 208, 1000}}};
    // Long runs at awkward lengths and clocks, far from time zero too.
    for (const u64 clock_hz : {1'000'000'000u, 1'850'000'000u}) {
        for (const u32 base : {0u, 3'000'000'000u}) {
            std::vector<u32> boundaries{base};
            // Linear congruential steps of 0 to 4999 cycles, including empty steps. After 3000
            // steps the largest value stays near 3.015e9, below 2^32, so the u32 sum never wraps.
            u32 state = 12345;
            for (int i = 0; i < 3000; ++i) {
                state = state * 1103515245u + 12345u;
                boundaries.push_back(boundaries.back() + (state >> 16) % 5000);
            }
            cases.push_back({clock_hz, std::move(boundaries)});
        }
    }
    for (const Case& c : cases) {
        ProfileLayout layout;
        // Boundary samples: n + 1 counter words for n steps, packed end to end from offset 0.
        ProfileTileLayout tile{{}, 0, vek_exchange::k740_logical_to_physical(0), true};
        for (size_t i = 1; i < c.boundaries.size(); ++i) {
            tile.steps.push_back(step(fmt::format("s{}", i), ProfileStepKind::Compute, 0));
        }
        layout.tiles.push_back(std::move(tile));
        std::vector<u8> samples;
        for (const u32 b : c.boundaries) {
            const auto bytes = little_endian({b});
            samples.insert(samples.end(), bytes.begin(), bytes.end());
        }
        const auto trace = profile_trace_json(layout, samples, c.clock_hz);
        ASSERT_TRUE(trace.has_value()) << trace.error();
        const auto by_track = tracks(*trace);
        const auto& events = by_track.at(0);
        ASSERT_EQ(events.size(), c.boundaries.size() - 1);
        // The first sample becomes time 1 µs even with a base of 3e9, because tiles are aligned on
        // their first sample.
        EXPECT_EQ(events[0].ts, 1.0);
        expect_nested(by_track);
        for (const Event& e : events) {
            // end_cycle counts from the aligned origin, not the raw counter; at 1.85 GHz cycles do
            // not fall on whole nanoseconds, and the 1e-3 µs bound allows one nanosecond.
            const double end_us =
                1 + static_cast<double>(e.args.at("end_cycle").get<u64>()) * 1e6 / c.clock_hz;
            EXPECT_NEAR(e.ts + e.dur, end_us, 1e-3) << e.name << " at " << c.clock_hz << " Hz";
        }
    }
}

// At a 1 Hz clock, counts unwrapped past several wraps no longer fit in nanoseconds: the steps
// whose times wrap come out empty instead of stalling the duration search (found by fuzzing).
TEST(ProfileTrace, TimesPastTheNanosecondRangeMakeEmptySteps) {
    ProfileLayout layout;
    ProfileTileLayout tile{{}, 0, vek_exchange::k740_logical_to_physical(0), true};
    std::vector<u32> boundaries{0};
    // Each pair adds one wrap: 0 → 0xF0000000 → 0x10000000 (+2^32). After about 4.3 wraps (1.8e10
    // cycles), at 1 Hz the time exceeds 2^64 nanoseconds.
    for (int wrap = 0; wrap < 8; ++wrap) {
        boundaries.push_back(0xF0000000u);
        boundaries.push_back(0x10000000u);
    }
    for (size_t i = 1; i < boundaries.size(); ++i) {
        tile.steps.push_back(step(fmt::format("s{}", i), ProfileStepKind::Compute, 0));
    }
    layout.tiles.push_back(std::move(tile));
    const auto samples = little_endian(boundaries);
    const auto trace = profile_trace_json(layout, samples, 1);
    ASSERT_TRUE(trace.has_value()) << trace.error();
    const auto by_track = tracks(*trace);
    for (const Event& e : by_track.at(0)) {
        // Only the absence of negative durations and the fact that the call returns are checked,
        // not exact times.
        EXPECT_GE(e.dur, 0.0) << e.name;
    }
}

TEST(ProfileTrace, ReportsDecodingAndClockErrors) {
    const auto samples = two_tile_samples();
    // Dropping the last word leaves tile 1 short of its final boundary.
    const std::vector<u8> short_result(samples.begin(), samples.end() - 4);
    ProfileLayout beyond = two_tile_layout();
    // 33 bytes into a 32-byte result.
    beyond.output_offset = samples.size() + 1;

    const auto cut = profile_trace_json(two_tile_layout(), short_result, 1000);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), "profile tile range exceeds host result");
    const auto offset = profile_trace_json(beyond, samples, 1000);
    ASSERT_FALSE(offset.has_value());
    EXPECT_EQ(offset.error(), "profile output offset exceeds host result");
    const auto clock = profile_trace_json(two_tile_layout(), samples, 0);
    ASSERT_FALSE(clock.has_value());
    EXPECT_EQ(clock.error(), "profile clock frequency must not be zero");
}

}  // namespace
}  // namespace vekc
