/*
 * Tests AllocationIndex over small hand-built allocation slices: the order in which candidates are
 * visited under dense and sparse tensor numbering, where dense numbering stops, how live homes and
 * compute inputs are chosen or rejected, and whether packed lifetimes agree with the allocations
 * at the edges of the packed range. Every fixture comes from alloc, which gives each allocation a
 * size of 0x100, so cases differ only in tensor, tile, address, lifetime and kind.
 */
#include <gtest/gtest.h>

#include "vek/compiler/allocation_index.hpp"

namespace vek_compiler {
namespace {

// The kind defaults to a plain home, so allocations built without a kind have home addresses.
Allocation alloc(word tensor, u16 tile, u32 address, word from, word until,
                 AllocationKind kind = AllocationKind::home()) {
    return Allocation{TensorId{tensor}, tile, address, 0x100, from, until, kind};
}

// Collects the allocation indices the candidates yield, in visiting order, which for one pair must
// be increasing index.
std::vector<word> visit(const AllocationIndex& index, word tensor, u16 tile) {
    std::vector<word> out;
    auto candidates = index.at(TensorId{tensor}, tile);
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        out.push_back(it.index());
    }
    return out;
}

// Checks that the error is a memory error before reading its message, so an error of the wrong
// kind also fails an expectation.
std::string memory_message(const CompileError& e) {
    EXPECT_TRUE(e.is_memory());
    return std::get<CompileError::Memory>(e.value).message;
}

// Tensor `t` at indices 2, 5 and 7 of ten allocations; filler tensors elsewhere.
std::vector<Allocation> chain_fixture(word t, word filler) {
    std::vector<Allocation> values;
    for (word i = 0; i < 10; ++i) {
        const bool member = i == 2 || i == 5 || i == 7;
        // Every allocation shares address 0x5000 and lifetime 0..10, so only tensor and tile tell
        // them apart; index 5 is the lone tile-1 member.
        values.push_back(alloc(member ? t : filler, i == 5 ? 1 : 0, 0x5000, 0, 10));
    }
    return values;
}

TEST(AllocationIndex, VisitsChainsInIndexOrderUnderBothHeadForms) {
    // Tensor 3 is within the dense bound for ten allocations, while 2^40 is far beyond it and
    // forces the map, so both slot forms are checked against the same chains.
    for (word t : {word{3}, word{1} << 40}) {
        const auto values = chain_fixture(t, 1);
        AllocationIndex index(values);
        EXPECT_EQ(index.dense_tensors(), t == 3);
        // Tile sorting must keep indices 2 and 7 in order and move 5 into its own tile-1 run.
        EXPECT_EQ(visit(index, t, 0), (std::vector<word>{2, 7}));
        EXPECT_EQ(visit(index, t, 1), (std::vector<word>{5}));
        // Tensor 99 is above the largest dense number and absent from the sparse map, so both
        // forms must return an empty run.
        EXPECT_TRUE(visit(index, 99, 0).empty());
    }
}

TEST(AllocationIndex, LongChainsSpreadOverTilesVisitOneTileInIndexOrder) {
    for (word t : {word{3}, word{1} << 40}) {
        std::vector<Allocation> values;
        // Multiplying by 5 modulo 7 visits tiles 0, 5, 3, 1, 6, 4, 2 and repeats, so each tensor's
        // tiles arrive out of order and the index must sort them.
        for (word i = 0; i < 200; ++i) {
            // Tensor t on tiles 0..6 in a scrambled order, a filler tensor in between.
            values.push_back(
                alloc(i % 3 == 0 ? 1 : t, static_cast<u16>((i * 5) % 7), 0x5000, 0, 1));
        }
        AllocationIndex index(values);
        // Tile 7 is never used, so its expected run is empty.
        for (u16 tile = 0; tile < 8; ++tile) {
            std::vector<word> expected;
            // The expected run is a plain scan of the slice for the pair, which yields increasing
            // index.
            for (word i = 0; i < values.size(); ++i) {
                if (values[i].tensor.value == t && values[i].tile == tile) {
                    expected.push_back(i);
                }
            }
            EXPECT_EQ(visit(index, t, tile), expected) << "tensor " << t << " tile " << tile;
        }
    }
}

TEST(AllocationIndex, DenseHeadsUpToTheBoundThenSparse) {
    struct Case {
        word allocations;
        word largest;
        bool dense;
    };
    // Each case sits one tensor number on either side of the bound for its allocation count; the
    // last has a single allocation of tensor 0.
    for (const Case c : {Case{10, 4096, true}, Case{10, 4097, false}, Case{2000, 8000, true},
                         Case{2000, 8001, false}, Case{1, 0, true}}) {
        // Every allocation is tensor 0 except the last, which carries the largest number, so the
        // count and the largest number are set independently.
        std::vector<Allocation> values(c.allocations, alloc(0, 0, 0x5000, 0, 1));
        values.back().tensor = TensorId{c.largest};
        EXPECT_EQ(AllocationIndex(values).dense_tensors(), c.dense)
            << c.allocations << " allocations, largest " << c.largest;
    }
    // An empty slice is never dense.
    EXPECT_FALSE(AllocationIndex(std::span<const Allocation>()).dense_tensors());
}

TEST(AllocationIndex, LiveHomeRejectsDifferentAddressesAndAcceptsEqualOnes) {
    // At phase 3 the alias (3..4) and the first home (0..5) are both live at different addresses;
    // at phase 2 the alias is not yet live and both live homes share 0x5000; at phase 6 every
    // lifetime has ended, since live_until is exclusive.
    const std::vector<Allocation> values = {
        alloc(1, 0, 0x5000, 0, 5),
        alloc(1, 0, 0x6000, 3, 4, AllocationKind::home_alias(TensorId{2})),
        alloc(1, 0, 0x5000, 2, 6),
    };
    AllocationIndex index(values);
    auto ambiguous = index.live_home(TensorId{1}, 0, 3);
    ASSERT_FALSE(ambiguous.has_value());
    EXPECT_EQ(memory_message(ambiguous.error()),
              "tensor 1 has ambiguous live home addresses on tile 0 at phase 3: 0x5000 and 0x6000");
    auto equal = index.live_home(TensorId{1}, 0, 2);
    ASSERT_TRUE(equal.has_value());
    EXPECT_EQ(*equal, &values[0]) << "the earliest of equal addresses";
    EXPECT_EQ(index.live_home(TensorId{1}, 0, 6).value(), nullptr);
}

TEST(AllocationIndex, MissingHomeListsEveryHomeLifetime) {
    // The staging buffer never counts as a home, and the alias lives to ALL_ONES, which the
    // message prints as its decimal value.
    const std::vector<Allocation> values = {
        alloc(4, 0, 0x5000, 2, 4),
        alloc(4, 0, 0x5200, 0, 9, AllocationKind::exchange_staging(1)),
        alloc(4, 0, 0x6000, 6, ALL_ONES, AllocationKind::home_alias(TensorId{7})),
        alloc(4, 1, 0x7000, 0, 9),
    };
    AllocationIndex index(values);
    EXPECT_EQ(index.home_address_at(TensorId{4}, 0, 2).value(), 0x5000u);
    EXPECT_EQ(index.home_address_at(TensorId{4}, 0, 3).value(), 0x5000u);
    // Phase 4 falls on the home's exclusive end and before the alias starts at 6.
    auto missing = index.home_address_at(TensorId{4}, 0, 4);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(),
              "SRAM allocation failed: missing live home allocation for tensor 4 on tile 0 at "
              "phase 4; homes: 0x5000/2..4/Home,0x6000/6..18446744073709551615/"
              "HomeAlias { source: TensorId(7) }");
    // Tile 2 has no allocations of tensor 4, and tensor 5 has none at all; both print none.
    EXPECT_EQ(index.home_lifetimes(TensorId{4}, 2), "none");
    EXPECT_EQ(index.home_lifetimes(TensorId{5}, 0), "none");
}

TEST(AllocationIndex, ComputeInputReadsStagingAfterItsFirstPhaseUpToLiveUntil) {
    // The staging window excludes its first phase 2 and includes live_until 3, so only phase 3
    // reads 0x50000.
    const std::vector<Allocation> values = {
        alloc(1, 0, 0x9000, 0, 10),
        alloc(1, 0, 0x50000, 2, 3, AllocationKind::exchange_staging(1)),
    };
    AllocationIndex index(values);
    EXPECT_EQ(index.compute_input_address(TensorId{1}, 0, 2).value(), 0x9000u);
    EXPECT_EQ(index.compute_input_address(TensorId{1}, 0, 3).value(), 0x50000u);
    EXPECT_EQ(index.compute_input_address(TensorId{1}, 0, 4).value(), 0x9000u);
    // Tile 1 holds nothing, so there is neither a staging window nor a home, and the error lists
    // no homes.
    auto none = index.compute_input_address(TensorId{1}, 1, 3);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(memory_message(none.error()),
              "missing live home allocation for tensor 1 on tile 1 at phase 3; homes: none");
}

TEST(AllocationIndex, ComputeInputPrefersALaterStagingWindowOverAmbiguousHomes) {
    // The two homes conflict at every phase in 0..9; the staging window 3..5 comes after them in
    // the run, so phase 4 shows it still wins, and phase 6, outside the window, shows the
    // conflict.
    const std::vector<Allocation> values = {
        alloc(1, 0, 0x5000, 0, 9),
        alloc(1, 0, 0x6000, 0, 9),
        alloc(1, 0, 0x50000, 3, 5, AllocationKind::exchange_staging(3)),
    };
    AllocationIndex index(values);
    EXPECT_EQ(index.compute_input_address(TensorId{1}, 0, 4).value(), 0x50000u);
    auto ambiguous = index.compute_input_address(TensorId{1}, 0, 6);
    ASSERT_FALSE(ambiguous.has_value());
    EXPECT_EQ(memory_message(ambiguous.error()),
              "tensor 1 has ambiguous live home addresses on tile 0 at phase 6: 0x5000 and 0x6000");
}

// The index keeps lifetimes packed beside each member; phases and lifetimes on either side of the
// packed range must give the allocations' own answers.
TEST(AllocationIndex, LifetimesBeyondThePackedRangeAnswerAsTheAllocations) {
    const word limit = IndexedAllocation::PHASE_LIMIT;
    // The bounds straddle PHASE_LIMIT, the 32-bit clamp of live_until and the top of the word
    // range, so both the packed answers and the fallback to the allocation are checked.
    const std::vector<word> bounds = {
        0,          2,          limit - 1,     limit,         limit + 1,
        0xFFFFFFFE, 0xFFFFFFFF, word{1} << 32, word{1} << 40, ALL_ONES - 1,
        ALL_ONES};
    std::vector<Allocation> values;
    for (const word from : bounds) {
        for (const word until : bounds) {
            // Home tensors step by 2 from 0 and staging tensors sit 1000 above them, so every
            // tensor has exactly one allocation and each query sees one member.
            const word t = values.size();
            values.push_back(alloc(t, 0, static_cast<u32>(0x1000 + t), from, until));
            values.push_back(alloc(t + 1000, 0, static_cast<u32>(0x9000 + t), from, until,
                                   AllocationKind::exchange_staging(0)));
        }
    }
    const AllocationIndex index(values);
    for (const Allocation& a : values) {
        for (const word phase : bounds) {
            if (phase == ALL_ONES) {
                continue;  // no phase has this number
            }
            const bool staging = a.kind.staging() != nullptr;
            // Staging buffers are expected to answer by their read window, homes by the
            // allocation's own liveness.
            const bool answers =
                staging ? a.live_from < phase && phase <= a.live_until : a.is_live_at(phase);
            const auto input = index.compute_input_address(a.tensor, 0, phase);
            // With one allocation per tensor, a compute input exists exactly when that allocation
            // answers; otherwise the missing-home error is expected.
            EXPECT_EQ(input.has_value(), answers)
                << a.tensor.value << " " << a.live_from << ".." << a.live_until << " at " << phase;
            if (input && answers) {
                EXPECT_EQ(*input, a.address);
            }
            if (!staging) {
                // A single home can never be ambiguous, so live_home must succeed and give the
                // allocation or nullptr.
                const auto home = index.live_home(a.tensor, 0, phase);
                ASSERT_TRUE(home.has_value());
                EXPECT_EQ(*home, answers ? &a : nullptr);
            }
        }
    }
}

}  // namespace
}  // namespace vek_compiler
