/*
 * Tests ProfileLayout::decode in three ways. A table of fixed layouts over a 12-byte buffer
 * compares the decoded (start, end) pairs or the error text. A second test checks that steps,
 * physical tiles and the clock are carried through and that words are read little-endian. A
 * rapidcheck property compares decode against a separate reading that uses 128-bit arithmetic. The
 * local decode helper flattens a report to cycle pairs per tile, so results and error texts
 * compare in one variant.
 */
#include "vek/runtime/profile_layout.hpp"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include "vek/testing/bytes.hpp"

namespace vek_runtime {
namespace {

using vek_package::ProfileStep;
using vek_package::ProfileStepKind;

using vek_testing::little_endian;

// Each step gets a distinct name and local index, so comparing whole CycleSamples shows that the
// steps kept their order.
std::vector<ProfileStep> steps(word count) {
    std::vector<ProfileStep> out;
    for (word i = 0; i < count; ++i) {
        out.push_back(ProfileStep{"step " + std::to_string(i),
                                  "k",
                                  {},
                                  static_cast<u32>(i),
                                  3,
                                  0,
                                  ProfileStepKind::Compute});
    }
    return out;
}

using Cycles = std::vector<std::pair<u32, u32>>;
using Tiles = std::vector<Cycles>;

// The decoded cycles of every tile, or the error text.
std::variant<Tiles, std::string> decode(ProfileLayout layout, const std::vector<u8>& buffer) {
    // The clock value is irrelevant here because only cycles and error texts are compared.
    auto report = std::move(layout).decode(buffer, 1);
    if (!report) {
        return report.error().message;
    }
    Tiles out;
    for (const auto& tile : report->tiles) {
        out.emplace_back();
        for (const auto& s : tile.samples) {
            out.back().emplace_back(s.start_cycle, s.end_cycle);
        }
    }
    return out;
}

struct DecodeCase {
    std::string name;
    ProfileLayout layout;
    std::vector<u8> buffer;
    std::variant<Tiles, std::string> expected;
};

// The physical tile is always 7, which the second test checks in the report.
ProfileTileLayout tile(word step_count, bool boundary, word file_offset = 0) {
    return ProfileTileLayout{steps(step_count), file_offset, 7, boundary};
}

TEST(ProfileLayoutDecode, PairsSamplesOrReportsTheFirstBadRange) {
    // Three words give 12 bytes, exactly what two boundary steps need (3 values). Two paired steps
    // need 16 bytes, so they fail.
    const auto words = little_endian({11, 23, 47});
    const word end = words.size();
    // With output offset 4 the area is 8 bytes, so a file offset of huge - 3 is rejected by the
    // offset check itself, before any addition could wrap.
    const word huge = std::numeric_limits<word>::max();
    // Traced cases: "offsets add up" reads at 4 + 8 = byte 12, which is words 3 and 4 (59, 61).
    // "Range ends one byte late" needs bytes 1 to 9 of an 8-byte area. A tile with no steps but
    // boundary samples still needs one 4-byte value. "Tiles may share samples" reads the second
    // tile at byte 4, giving (23, 47).
    const std::vector<DecodeCase> cases{
        {"boundary samples share ends",
         {{tile(2, true)}, 0},
         words,
         Tiles{Cycles{{11, 23}, {23, 47}}}},
        {"pairs, one step", {{tile(1, false)}, 0}, words, Tiles{Cycles{{11, 23}}}},
        {"pairs, two steps need 16 bytes",
         {{tile(2, false)}, 0},
         words,
         "profile tile range exceeds host result"},
        {"empty area, no tiles", {{}, end}, words, Tiles{}},
        {"empty area, no steps, no boundary",
         {{tile(0, false), tile(0, false)}, end},
         words,
         Tiles{Cycles{}, Cycles{}}},
        {"no steps but one boundary sample",
         {{tile(0, true)}, end},
         words,
         "profile tile range exceeds host result"},
        {"no steps, boundary sample present", {{tile(0, true, 8)}, 0}, words, Tiles{Cycles{}}},
        {"output offset past the end",
         {{}, end + 1},
         words,
         "profile output offset exceeds host result"},
        {"offsets add up",
         {{tile(1, false, 8)}, 4},
         little_endian({11, 23, 47, 59, 61}),
         Tiles{Cycles{{59, 61}}}},
        {"range ends one byte late",
         {{tile(1, true, 1)}, 4},
         words,
         "profile tile range exceeds host result"},
        {"file offset near the word maximum",
         {{tile(1, true, huge - 3)}, 4},
         words,
         "profile tile range exceeds host result"},
        {"a later tile fails the whole call",
         {{tile(1, true), tile(1, false, 8)}, 0},
         words,
         "profile tile range exceeds host result"},
        {"tiles may share samples",
         {{tile(1, true), tile(1, false, 4)}, 0},
         words,
         Tiles{Cycles{{11, 23}}, Cycles{{23, 47}}}},
    };
    // The case name is printed on failure so a table entry can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.layout, c.buffer), c.expected) << c.name;
    }
}

TEST(ProfileLayoutDecode, KeepsStepsTilesAndClockAndReadsLittleEndian) {
    // The second tile sits at byte 16, after the first tile's two pairs (words 0 to 3). Its single
    // boundary step reads word 4 as start and word 5 as end.
    ProfileLayout layout{{tile(2, false), ProfileTileLayout{steps(1), 16, 1471, true}}, 0};
    // steps(1) builds the same first step as steps(2), so expected_steps[0] also describes the
    // second tile's step.
    const auto expected_steps = steps(2);
    // Multi-byte patterns and 0xFFFFFFFF make a byte-order or sign mistake show up as a wrong
    // value.
    const auto buffer = little_endian({0x01020304, 0xA0B0C0D0, 5, 6, 0xFFFFFFFF, 0});
    auto report = std::move(layout).decode(buffer, 1'850'000'000);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    EXPECT_EQ(report->clock_hz, 1'850'000'000u);
    ASSERT_EQ(report->tiles.size(), 2u);
    EXPECT_EQ(report->tiles[0].physical_tile, 7u);
    EXPECT_EQ(report->tiles[1].physical_tile, 1471u);
    EXPECT_EQ(report->tiles[0].samples,
              (std::vector<CycleSample>{{expected_steps[0], 0x01020304, 0xA0B0C0D0},
                                        {expected_steps[1], 5, 6}}));
    EXPECT_EQ(report->tiles[1].samples,
              (std::vector<CycleSample>{{expected_steps[0], 0xFFFFFFFF, 0}}));
}

// Any layout over any buffer: a report exactly when every tile's range fits, with every sample
// read from where the arrangement puts it; otherwise one of the known texts. Run under the
// sanitizers, this also shows that nothing outside the buffer is read.
RC_GTEST_PROP(ProfileLayoutDecode, ReportsExactlyTheLayoutsThatFitAndReadsOnlyThem, ()) {
    // Lengths up to 95 bytes with a per-index byte pattern make reads at different offsets give
    // different values.
    const word length = *rc::gen::inRange<word>(0, 96);
    std::vector<u8> buffer(length);
    for (word i = 0; i < length; ++i) {
        buffer[i] = static_cast<u8>(i * 37 + 11);
    }
    // Most offsets fall within length + 8, which gives both fitting ranges and ranges just past
    // the end. The rest are near the word maximum or arbitrary, to exercise wrap-around in the
    // offset arithmetic.
    const auto offset = [](word limit) {
        return *rc::gen::weightedOneOf<word>(
            {{6, rc::gen::inRange<word>(0, limit)},
             {1, rc::gen::inRange<word>(std::numeric_limits<word>::max() - 16,
                                        std::numeric_limits<word>::max())},
             {1, rc::gen::arbitrary<word>()}});
    };
    ProfileLayout layout;
    layout.output_offset = offset(length + 8);
    const int tile_count = *rc::gen::inRange(0, 4);
    for (int t = 0; t < tile_count; ++t) {
        layout.tiles.push_back(ProfileTileLayout{steps(*rc::gen::inRange<word>(0, 12)),
                                                 offset(length + 8), static_cast<u32>(t),
                                                 *rc::gen::arbitrary<bool>()});
    }

    // The same reading with arithmetic that cannot overflow.
    using Wide = unsigned __int128;
    // Assembles four bytes with the byte at `at` as the lowest, matching read_u32_le. It is only
    // called for ranges already known to fit.
    const auto value_at = [&](Wide at) {
        u32 v = 0;
        for (int b = 3; b >= 0; --b) {
            v = v << 8 | buffer[static_cast<word>(at) + b];
        }
        return v;
    };
    std::optional<std::string> error;
    Tiles expected;
    // Mirrors decode's order: the output offset is checked first, then tiles in order, and the
    // first tile that does not fit decides the error.
    if (layout.output_offset > length) {
        error = "profile output offset exceeds host result";
    } else {
        for (const auto& t : layout.tiles) {
            const Wide n = t.steps.size();
            // Sums are taken in 128 bits so that start + size cannot wrap, unlike the word
            // arithmetic under test.
            const Wide start = Wide{layout.output_offset} + t.file_offset;
            const Wide size = t.boundary_samples ? 4 * (n + 1) : 8 * n;
            if (start + size > length) {
                error = "profile tile range exceeds host result";
                break;
            }
            const Wide stride = t.boundary_samples ? 4 : 8;
            expected.emplace_back();
            for (Wide i = 0; i < n; ++i) {
                expected.back().emplace_back(value_at(start + stride * i),
                                             value_at(start + stride * i + 4));
            }
        }
    }

    // std::get throws if decode returned the other alternative, so a report where an error was
    // expected, or the reverse, does not pass.
    const auto decoded = decode(std::move(layout), buffer);
    if (error) {
        RC_ASSERT(std::get<std::string>(decoded) == *error);
    } else {
        RC_ASSERT(std::get<std::vector<Cycles>>(decoded) == expected);
    }
}

}  // namespace
}  // namespace vek_runtime
