/*
 * Checks memory_failure_note's text against hand-built TileFailure values, which skip
 * tile_failure, so blockers are given already sorted as binary_search needs; also checks where
 * failure_page_path puts the page.
 */
#include "memory_report.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vekc {
namespace {

using vek::ALL_ONES;
using vek_package::memory_profile::MemoryRegion;

// Always sets a tensor; arguments follow MemoryRegion's field order: tensor, category, name, live
// range, address, size.
MemoryRegion region(vek::word tensor, std::string category, std::string name, vek::word from,
                    vek::word until, vek::u32 address, vek::u32 size) {
    return MemoryRegion{tensor, std::move(category), std::move(name), from, until, address, size};
}

// The peak is the phase with most bytes in the arena: aliases do not count twice, what ends at a
// phase is gone there, storage outside the arena does not count and storage across its edge
// counts with its inside part; ten allocations are listed, the rest summed.
TEST(MemoryReport, NotesThePeakPhaseAndItsLargestAllocations) {
    TileFailure failure;
    failure.tile.logical_tile = 3;
    failure.phases = 4;
    failure.arena_name = "transient arena";
    // One arena of 0x70000 - 0x60000 = 65536 bytes.
    failure.arenas = {{0x60000, 0x70000}};
    auto& regions = failure.tile.regions;
    // w counts 0x8000 = 32768 bytes; its alias at the same address is skipped; outside ends at
    // 0x4c000 + 0x10000 = 0x5c000, below the arena, so it adds nothing.
    regions.push_back(region(1, "home", "w", 0, ALL_ONES, 0x60000, 0x8000));
    regions.push_back(region(2, "home_alias", "tensor 2 alias of 1", 0, ALL_ONES, 0x60000, 0x8000));
    regions.push_back(region(3, "home", "outside", 0, 4, 0x4c000, 0x10000));
    regions.push_back(region(4, "home", "earlier", 1, 2, 0x68000, 16000));
    // Eleven staging buffers of 1000 to 2000 bytes, live only in phase 2, sum to 11 * 1000 + 100 *
    // 55 = 16500; with w and edge's 16 in-arena bytes that gives the 49284 peak, above phase 1's
    // 32768 + 16000.
    for (vek::u32 k = 0; k < 11; ++k) {
        regions.push_back(region(10 + k, "exchange_staging", "input to gemm", 2, 3,
                                 0x68000 + k * 0x800, 1000 + 100 * k));
    }
    // 0x6fff0 + 0x20 crosses 0x70000: only 16 bytes count toward the peak, but the tail sum uses
    // its full 32.
    regions.push_back(region(30, "home", "edge", 2, 3, 0x6fff0, 0x20));
    // Index 3 is "earlier"; blockers 0 and 8 are w and the staging buffer with k = 4, t14 of 1400
    // bytes.
    failure.request = 3;
    failure.bytes = 16000;
    failure.blockers = {0, 8};

    // Ten lines are listed; the tail is the three smallest live at the peak, 1000 + 1100 + 32 =
    // 2132.
    EXPECT_EQ(memory_failure_note(failure),
              "vekc: note: tile 3: transient arena 0x60000..0x70000 (65536 bytes); peak 49284 "
              "bytes live at phase 2\n"
              "  request: 16000 bytes for t4 \"earlier\" home, phases [1, 2) at 0x68000; 2 "
              "allocations stand in the way\n"
              "  largest live allocations at phase 2:\n"
              "       32768  t1 \"w\" home  phases [0, end)  (in the way)\n"
              "        2000  t20 \"input to gemm\" exchange_staging  phases [2, 3)\n"
              "        1900  t19 \"input to gemm\" exchange_staging  phases [2, 3)\n"
              "        1800  t18 \"input to gemm\" exchange_staging  phases [2, 3)\n"
              "        1700  t17 \"input to gemm\" exchange_staging  phases [2, 3)\n"
              "        1600  t16 \"input to gemm\" exchange_staging  phases [2, 3)\n"
              "        1500  t15 \"input to gemm\" exchange_staging  phases [2, 3)\n"
              "        1400  t14 \"input to gemm\" exchange_staging  phases [2, 3)  (in the way)\n"
              "        1300  t13 \"input to gemm\" exchange_staging  phases [2, 3)\n"
              "        1200  t12 \"input to gemm\" exchange_staging  phases [2, 3)\n"
              "    (and 3 more, 2132 bytes)\n");
}

TEST(MemoryReport, NotesAnEmptyArenaAndARequestWithoutAllocation) {
    TileFailure failure;
    failure.tile.logical_tile = 0;
    failure.tile.regions.push_back(region(1, "home", "w", 0, ALL_ONES, 0x4c000, 64));
    failure.arena_name = "transient arena";
    // Two ranges give 0x24000 + 0x8000 = 180224 bytes and a plural "arenas"; the only region lies
    // below both, so nothing is live and no list follows.
    failure.arenas = {{0x5c000, 0x80000}, {0x88000, 0x90000}};
    failure.bytes = 8264;
    EXPECT_EQ(memory_failure_note(failure),
              "vekc: note: tile 0: transient arenas 0x5c000..0x80000, 0x88000..0x90000 (180224 "
              "bytes); nothing live there\n"
              "  request: 8264 bytes of code; 0 allocations stand in the way\n");

    // Static areas past the end of memory leave the code no bytes, not a wrapped count.
    failure.arena_name = "executable memory";
    failure.arenas = {{0xe50000, 0x80000}};
    EXPECT_EQ(memory_failure_note(failure),
              "vekc: note: tile 0: executable memory 0xe50000..0x80000 (0 bytes); nothing live "
              "there\n"
              "  request: 8264 bytes of code; 0 allocations stand in the way\n");
}

// Trailing slashes and .. segments are normalised away before the suffix joins the last component.
TEST(MemoryReport, FailurePageIsASiblingOfTheOutputFolder) {
    EXPECT_EQ(failure_page_path("out/model"), "out/model.failure.html");
    EXPECT_EQ(failure_page_path("out/model/"), "out/model.failure.html");
    EXPECT_EQ(failure_page_path("/tmp/a/../b"), "/tmp/b.failure.html");
}

}  // namespace
}  // namespace vekc
