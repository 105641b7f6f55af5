#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "vek/compiler/allocation_validation.hpp"

namespace vek_compiler {
namespace {

Allocation alloc(word tensor, u16 tile, u32 address, u32 size, word from, word until,
                 AllocationKind kind = AllocationKind::home()) {
    return Allocation{TensorId{tensor}, tile, address, size, from, until, kind};
}

Schedule schedule_of(std::vector<Allocation> values, u16 tile_count = 2) {
    Schedule s;
    s.tile_count = tile_count;
    s.allocations = AllocationStore(std::move(values));
    return s;
}

std::string message(const CompileError& e) {
    if (const auto* m = std::get_if<CompileError::Memory>(&e.value)) {
        return "Memory: " + m->message;
    }
    if (const auto* g = std::get_if<CompileError::Graph>(&e.value)) {
        return "Graph: " + g->message;
    }
    return "Exchange";
}

std::string allocation_error(std::vector<Allocation> values, u16 tile_count = 2) {
    auto result = validate_allocations(schedule_of(std::move(values), tile_count));
    return result ? "ok" : message(result.error());
}

std::shared_ptr<const KernelCommand> command(u16 tile, std::vector<word> inputs, word output,
                                             std::string operation, std::string role) {
    auto key = std::make_shared<const SpecializationKey>(
        SpecializationKey{std::move(operation), {}, 1, std::move(role), 4, KernelAbi::generic()});
    KernelCommand c{tile, {}, {}, key, TensorId{output}, {}};
    for (word t : inputs) {
        c.inputs.push_back(TensorId{t});
    }
    return std::make_shared<const KernelCommand>(std::move(c));
}

TEST(ValidateAllocations, TileAndOverflowChecksComeFirstInAllocationOrder) {
    EXPECT_EQ(allocation_error({alloc(9, 4, 0x5000, 0x100, 0, 1)}, 4),
              "Memory: tensor 9 is allocated on tile 4, outside the 4-tile schedule");
    // An out-of-range tile is reported before the same allocation's overflow.
    EXPECT_EQ(allocation_error({alloc(9, 4, 0xFFFFFFF0, 0x100, 0, 1)}, 4),
              "Memory: tensor 9 is allocated on tile 4, outside the 4-tile schedule");
    // Overflow is checked even for an allocation whose lifetime is empty.
    EXPECT_EQ(allocation_error({alloc(3, 1, 0xFFFFFF00, 0x100, 5, 5)}),
              "Memory: tensor 3 allocation address overflows on tile 1");
    EXPECT_EQ(allocation_error({alloc(3, 1, 0xFFFFFF00, 0xFF, 0, 1)}), "ok");
    // The earlier allocation's fault wins over a later overlap or alias fault.
    EXPECT_EQ(allocation_error({alloc(1, 0, 0x5000, 0x100, 0, 1), alloc(2, 0, 0x5000, 0x100, 0, 1),
                                alloc(3, 7, 0x5000, 0x100, 0, 1)}),
              "Memory: tensor 3 is allocated on tile 7, outside the 2-tile schedule");
}

TEST(ValidateAllocations, AcceptsDisjointOrEmptyOrLifetimeSeparatedStorage) {
    const std::vector<std::vector<Allocation>> accepted = {
        // Zero-sized storage occupies nothing.
        {alloc(1, 0, 0x5000, 0x100, 0, 4), alloc(2, 0, 0x5010, 0, 0, 4)},
        // Half-open lifetimes: freed at 3, taken again at 3; live-forever after both.
        {alloc(1, 0, 0x5000, 0x100, 0, 3), alloc(2, 0, 0x5000, 0x100, 3, 5),
         alloc(3, 0, 0x5000, 0x100, 5, ALL_ONES)},
        // The same in reverse allocation order.
        {alloc(3, 0, 0x5000, 0x100, 5, ALL_ONES), alloc(2, 0, 0x5000, 0x100, 3, 5),
         alloc(1, 0, 0x5000, 0x100, 0, 3)},
        // The same with phase numbers far beyond the number of events.
        {alloc(1, 0, 0x5000, 0x100, word{1} << 40, (word{1} << 40) + 3),
         alloc(2, 0, 0x5000, 0x100, (word{1} << 40) + 3, ALL_ONES)},
        // An inverted lifetime is empty.
        {alloc(1, 0, 0x5000, 0x100, 0, 4), alloc(2, 0, 0x5000, 0x100, 3, 2)},
        // Touching ranges, and the same bytes on another tile.
        {alloc(1, 0, 0x5000, 0x100, 0, 4), alloc(2, 0, 0x5100, 0x100, 0, 4),
         alloc(3, 1, 0x5000, 0x200, 0, 4)},
        // Staging buffers are checked like homes, and an end frees a range between others.
        {alloc(1, 0, 0x5000, 0x100, 0, 9), alloc(2, 0, 0x5100, 0x100, 1, 2),
         alloc(3, 0, 0x5200, 0x100, 0, 9),
         alloc(4, 0, 0x5100, 0x100, 2, 3, AllocationKind::exchange_staging(1))},
    };
    for (const auto& values : accepted) {
        EXPECT_EQ(allocation_error(values), "ok") << values.size();
    }
}

TEST(ValidateAllocations, OverlapNamesBothAllocationsAndUpToThreeUsers) {
    Schedule s = schedule_of({
        alloc(1, 0, 0x5000, 0x100, 0, 4),
        alloc(2, 0, 0x50F0, 0x100, 1, 3, AllocationKind::exchange_staging(0)),
    });
    s.phases.push_back(ExchangePhase{});
    s.phases.push_back(
        ComputePhase{OpId{0},
                     {command(0, {1, 5}, 6, "gemm", "left"), command(1, {7}, 2, "add", "out"),
                      command(0, {2, 2}, 2, "mul", "both")}});
    s.phases.push_back(
        ComputePhase{OpId{1},
                     {command(1, {8}, 9, "other", "none"), command(0, {1}, 1, "scale", "inplace"),
                      command(0, {2}, 3, "copy", "in"), command(0, {1}, 4, "late", "fourth")}});
    auto result = validate_allocations(s);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(message(result.error()),
              "Memory: live tensors 2 (ExchangeStaging { phase: 0 }; 1:add:out, 1:mul:both, "
              "2:copy:in) and 1 (Home; 1:gemm:left, 2:scale:inplace, 2:late:fourth) overlap on "
              "tile 0: 0x50f0..0x51f0 at phases 1..3 and 0x5000..0x5100 at phases 0..4");

    // A tensor no command touches has an empty users list.
    EXPECT_EQ(
        allocation_error({alloc(1, 1, 0x5000, 0x100, 0, 4), alloc(2, 1, 0x50F0, 0x100, 1, 3)}),
        "Memory: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 1: 0x50f0..0x51f0 "
        "at phases 1..3 and 0x5000..0x5100 at phases 0..4");
}

TEST(ValidateAllocations, OverlapSweepReportsTheRightNeighbour) {
    struct Case {
        std::vector<Allocation> values;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // New range below an active one: the upper neighbour conflicts.
        {{alloc(1, 0, 0x5100, 0x100, 0, 4), alloc(2, 0, 0x5080, 0x100, 1, 2)},
         "Memory: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x5080..0x5180 at "
         "phases 1..2 and 0x5100..0x5200 at phases 0..4"},
        // Both neighbours conflict: the lower one is named.
        {{alloc(1, 0, 0x5000, 0x100, 0, 4), alloc(3, 0, 0x5200, 0x100, 0, 4),
          alloc(2, 0, 0x50F0, 0x120, 1, 2)},
         "Memory: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x50f0..0x5210 at "
         "phases 1..2 and 0x5000..0x5100 at phases 0..4"},
        // Live-forever storage never ends.
        {{alloc(1, 0, 0x5000, 0x100, 0, ALL_ONES), alloc(2, 0, 0x50FF, 0x1, 100, 101)},
         "Memory: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x50ff..0x5100 at "
         "phases 100..101 and 0x5000..0x5100 at phases 0..18446744073709551615"},
        // Phase numbers far beyond the number of events.
        {{alloc(1, 0, 0x5000, 0x10, word{1} << 40, (word{1} << 40) + 4),
          alloc(2, 0, 0x5008, 0x10, (word{1} << 40) + 1, (word{1} << 40) + 2)},
         "Memory: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x5008..0x5018 at "
         "phases 1099511627777..1099511627778 and 0x5000..0x5010 at phases "
         "1099511627776..1099511627780"},
        // Equal addresses: the key's index breaks the tie without hiding the conflict.
        {{alloc(1, 1, 0x5000, 0x10, 0, 4), alloc(2, 1, 0x5000, 0x10, 2, 3)},
         "Memory: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 1: 0x5000..0x5010 at "
         "phases 2..3 and 0x5000..0x5010 at phases 0..4"},
        // Tiles are swept in increasing order whatever the allocation order.
        {{alloc(5, 1, 0x6000, 0x10, 0, 4), alloc(6, 1, 0x6008, 0x10, 1, 4),
          alloc(1, 0, 0x5000, 0x10, 0, 4), alloc(2, 0, 0x5008, 0x10, 1, 4)},
         "Memory: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: 0x5008..0x5018 at "
         "phases 1..4 and 0x5000..0x5010 at phases 0..4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allocation_error(c.values), c.expected);
    }
}

TEST(ValidateAllocations, AliasMustLieInsideOneSourceHomeOnItsTile) {
    const auto alias_of = [](word source) { return AllocationKind::home_alias(TensorId{source}); };
    const Allocation source_home = alloc(1, 0, 0x5000, 0x100, 0, 4);
    // Backed: inside the range and lifetime; an alias overlapping its source is no overlap.
    EXPECT_EQ(allocation_error({source_home, alloc(2, 0, 0x5010, 0x10, 1, 2, alias_of(1))}), "ok");
    // An alias of an alias is backed by the intermediate alias; a later source home counts too.
    EXPECT_EQ(allocation_error({alloc(3, 0, 0x5010, 0x8, 1, 2, alias_of(2)),
                                alloc(2, 0, 0x5010, 0x10, 1, 3, alias_of(1)), source_home}),
              "ok");
    // Only an empty alias escapes the check.
    EXPECT_EQ(allocation_error({alloc(2, 0, 0x5010, 0, 1, 9, alias_of(1)),
                                alloc(2, 0, 0x5010, 0x10, 3, 3, alias_of(1))}),
              "ok");

    // Lifetime too long; the lists name every home of the source on the tile and every
    // allocation of the source anywhere.
    EXPECT_EQ(allocation_error(
                  {source_home, alloc(1, 0, 0x6000, 0x20, 4, ALL_ONES),
                   alloc(1, 1, 0x7000, 0x40, 0, 2, AllocationKind::exchange_staging(0)),
                   alloc(1, 0, 0x8000, 0x10, 0, 4, alias_of(9)),
                   alloc(1, 0, 0x9000, 0x10, 0, 4, AllocationKind::exchange_staging(1)),
                   alloc(2, 0, 0x5010, 0x10, 1, 5, alias_of(1)), alloc(9, 0, 0x8000, 0x10, 0, 4)}),
              "Memory: tensor 2 alias 0x5010..0x5020@1..5 on tile 0 is not backed by source "
              "tensor 1 (local: 0x5000..0x5100@0..4 Home, 0x6000..0x6020@4..18446744073709551615 "
              "Home, 0x8000..0x8010@0..4 HomeAlias { source: TensorId(9) }; global: "
              "tile0:0x5000..0x5100@0..4 Home, tile0:0x6000..0x6020@4..18446744073709551615 Home, "
              "tile1:0x7000..0x7040@0..2 ExchangeStaging { phase: 0 }, tile0:0x8000..0x8010@0..4 "
              "HomeAlias { source: TensorId(9) }, tile0:0x9000..0x9010@0..4 ExchangeStaging { "
              "phase: 1 })");

    struct Case {
        std::vector<Allocation> values;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Range past the source's end; a staging buffer of the source never backs.
        {{source_home, alloc(1, 0, 0x5000, 0x200, 0, 4, AllocationKind::exchange_staging(0)),
          alloc(2, 0, 0x50F8, 0x10, 1, 2, alias_of(1))},
         "Memory: tensor 2 alias 0x50f8..0x5108@1..2 on tile 0 is not backed by source tensor 1 "
         "(local: 0x5000..0x5100@0..4 Home; global: tile0:0x5000..0x5100@0..4 Home, "
         "tile0:0x5000..0x5200@0..4 ExchangeStaging { phase: 0 })"},
        // Starts before its source's lifetime; the source lives on another tile only.
        {{alloc(1, 1, 0x5000, 0x100, 1, 4), alloc(2, 0, 0x5000, 0x10, 1, 2, alias_of(1))},
         "Memory: tensor 2 alias 0x5000..0x5010@1..2 on tile 0 is not backed by source tensor 1 "
         "(local: ; global: tile1:0x5000..0x5100@1..4 Home)"},
        // Covered only by two homes together, not by one.
        {{alloc(1, 0, 0x5000, 0x100, 0, 4), alloc(1, 0, 0x5100, 0x100, 0, 4),
          alloc(2, 0, 0x50F0, 0x20, 1, 2, alias_of(1))},
         "Memory: tensor 2 alias 0x50f0..0x5110@1..2 on tile 0 is not backed by source tensor 1 "
         "(local: 0x5000..0x5100@0..4 Home, 0x5100..0x5200@0..4 Home; global: "
         "tile0:0x5000..0x5100@0..4 Home, tile0:0x5100..0x5200@0..4 Home)"},
        // Every alias check runs before any overlap check.
        {{alloc(7, 1, 0x5000, 0x100, 0, 4), alloc(8, 1, 0x5000, 0x100, 0, 4),
          alloc(2, 0, 0x5000, 0x10, 0, 1, alias_of(1))},
         "Memory: tensor 2 alias 0x5000..0x5010@0..1 on tile 0 is not backed by source tensor 1 "
         "(local: ; global: )"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allocation_error(c.values), c.expected);
    }
}

// Enough allocations that the scans split into several chunks, interleaved over the tiles as
// schedules list them; every tile stacks 64-byte slots whose reuse is separated in time. Every
// 1000th allocation is an alias inside the previous allocation of its tile.
std::vector<Allocation> many_allocations() {
    constexpr word COUNT = 200'000;
    constexpr u16 TILES = 8;
    std::vector<Allocation> out;
    out.reserve(COUNT);
    for (word i = 0; i < COUNT; ++i) {
        const word k = i / TILES;
        const u32 slot = 0x10000 + static_cast<u32>(k % 4096) * 64;
        const word from = k / 4096;
        if (i % 1000 == 999) {
            const word source = i - TILES;
            const word source_from = (k - 1) / 4096;
            out.push_back(alloc(i, i % TILES, 0x10000 + static_cast<u32>((k - 1) % 4096) * 64 + 16,
                                16, source_from, source_from + 1,
                                AllocationKind::home_alias(TensorId{source})));
        } else {
            out.push_back(alloc(i, i % TILES, slot, 64, from, from + 1));
        }
    }
    return out;
}

TEST(ValidateAllocations, ThreadsReportTheFirstErrorOfTheSerialOrder) {
    struct Case {
        std::string name;
        std::function<void(std::vector<Allocation>&)> breakage;
        std::string expected;  // a part of the message that names the violation
    };
    const auto move_to = [](word i, u32 address) {
        return [=](std::vector<Allocation>& v) { v[i].address = address; };
    };
    const std::vector<Case> cases = {
        {"valid", [](std::vector<Allocation>&) {}, "ok"},
        // Overlaps on tiles 5 and 2: the lower tile wins although its fault comes later.
        {"overlaps",
         [&](std::vector<Allocation>& v) {
             move_to(100'005, v[100'005 + 8].address)(v);
             move_to(180'002, v[180'002 + 8].address)(v);
         },
         "overlap on tile 2"},
        // An unbacked alias before an allocation off the schedule, in another chunk and tile.
        {"alias before tile",
         [](std::vector<Allocation>& v) {
             v[120'999].address += 64;
             v[150'001].tile = 8;
         },
         "tensor 120999 alias"},
        // An overflow before an unbacked alias.
        {"overflow before alias",
         [](std::vector<Allocation>& v) {
             v[150'999].live_until += 5;
             v[70'001].address = 0xFFFFFFF0;
         },
         "tensor 70001 allocation address overflows on tile 1"},
        // An alias backed only by a later allocation, before a fault: the backing still counts.
        {"late backing",
         [](std::vector<Allocation>& v) {
             v[999].kind = AllocationKind::home_alias(TensorId{199'999});
             v[199'999].tile = v[999].tile;
             v[199'999].address = 0x90000;
             v[199'999].live_from = 0;
             v[199'999].live_until = 9;
             v[999].address = 0x90000;
             v[999].live_from = 0;
             v[999].live_until = 1;
             v[199'998].tile = 9;
         },
         "tensor 199998 is allocated on tile 9"},
    };
    for (const Case& c : cases) {
        std::vector<Allocation> values = many_allocations();
        c.breakage(values);
        const Schedule s = schedule_of(std::move(values), 8);
        const auto serial = validate_allocations(s, 1);
        const std::string text = serial ? "ok" : message(serial.error());
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << ": " << text;
        for (const std::size_t threads : {2, 3, 0}) {
            const auto parallel = validate_allocations(s, threads);
            EXPECT_EQ(parallel ? "ok" : message(parallel.error()), text)
                << c.name << " on " << threads << " threads";
        }
    }
}

// The sweep by its plain definition: events by (phase, ends first, allocation order), an ordered
// set of the live (address, index) keys, and the neighbours of every new key.
std::optional<std::pair<word, word>> reference_first_overlap(const std::vector<Allocation>& v) {
    std::vector<std::tuple<word, bool, word>> events;
    for (word i = 0; i < v.size(); ++i) {
        events.emplace_back(v[i].live_from, true, i);
        if (!v[i].live_forever()) {
            events.emplace_back(v[i].live_until, false, i);
        }
    }
    std::ranges::stable_sort(events, [](const auto& l, const auto& r) {
        return std::pair(std::get<0>(l), std::get<1>(l)) <
               std::pair(std::get<0>(r), std::get<1>(r));
    });
    std::set<std::pair<u32, word>> active;
    for (const auto& [phase, start, i] : events) {
        if (!start) {
            active.erase({v[i].address, i});
            continue;
        }
        const auto above = active.upper_bound({v[i].address, i});
        if (above != active.begin() &&
            u64{std::prev(above)->first} + v[std::prev(above)->second].size > v[i].address) {
            return std::pair{i, std::prev(above)->second};
        }
        if (above != active.end() && u64{above->first} < u64{v[i].address} + v[i].size) {
            return std::pair{i, above->second};
        }
        active.emplace(v[i].address, i);
    }
    return std::nullopt;
}

// One tile of slots reused over time, long enough to span many words of the sweep's rank set,
// with a few allocations moved onto other slots.
RC_GTEST_PROP(ValidateAllocations, SweepFindsThePairOfItsPlainDefinition, ()) {
    const word slots = *rc::gen::inRange<word>(1, 200);
    const word count = *rc::gen::inRange<word>(1, 6000);
    std::vector<Allocation> v;
    std::vector<word> next_from(slots, 0);
    for (word i = 0; i < count; ++i) {
        // A slot taken for ever is closed; what would go there gets a slot of its own.
        word slot = *rc::gen::inRange<word>(0, slots);
        const bool closed = next_from[slot] == ALL_ONES;
        const word from = (closed ? 0 : next_from[slot]) + *rc::gen::inRange<word>(0, 2);
        const word until = *rc::gen::inRange(0, 50) == 0 ? ALL_ONES : from + 1 + i % 3;
        if (closed) {
            slot = slots + i;
        } else {
            next_from[slot] = until;
        }
        v.push_back(alloc(i, 0, 0x10000 + static_cast<u32>(slot) * 64,
                          *rc::gen::inRange<u32>(1, 65), from, until));
    }
    const word moves = *rc::gen::inRange<word>(0, 4);
    for (word m = 0; m < moves; ++m) {
        v[*rc::gen::inRange<word>(0, count)].address =
            0x10000 + *rc::gen::inRange<u32>(0, static_cast<u32>(slots) * 64);
    }
    const auto expected = reference_first_overlap(v);
    RC_TAG(expected ? "overlap" : "valid");
    const std::string text = allocation_error(v, 1);
    if (!expected) {
        RC_ASSERT(text == "ok");
    } else {
        const auto& [fresh, old] = *expected;
        RC_ASSERT(text.find(fmt::format("live tensors {} (Home; ) and {} (Home; )", fresh, old)) !=
                  std::string::npos);
    }
}

TEST(ValidateTransfers, ChecksEachTransferThenStagingOverlap) {
    const auto transfer = [](u16 from, u16 to, word tensor, u32 bytes,
                             std::optional<u32> staging = std::nullopt) {
        return Transfer{from, to, TensorId{tensor}, bytes, staging};
    };
    struct Case {
        std::vector<Transfer> transfers;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "ok"},
        // Overlapping ranges on different tiles, touching ranges on one tile.
        {{transfer(0, 1, 1, 16, 0x6000), transfer(0, 2, 2, 0x20, 0x600C),
          transfer(2, 1, 3, 4, 0x6010), transfer(2, 1, 4, 8)},
         "ok"},
        {{transfer(0, 1, 1, 16), transfer(3, 3, 2, 16)}, "Graph: invalid exchange transfer"},
        {{transfer(0, 1, 1, 0)}, "Graph: invalid exchange transfer"},
        {{transfer(0, 1, 1, 16, 0x6002)}, "Graph: exchange staging address is not word aligned"},
        {{transfer(0, 1, 1, 16, 0xFFFFFFEC)}, "ok"},
        {{transfer(0, 1, 1, 16, 0xFFFFFFF0)}, "Memory: exchange staging address overflow"},
        {{transfer(0, 1, 1, 16), transfer(2, 1, 1, 16, 0x6000)},
         "Graph: multiple sends target one tensor region in an epoch"},
        // A repeated target is met before a later transfer's own fault.
        {{transfer(0, 1, 1, 16), transfer(2, 1, 1, 16), transfer(3, 3, 2, 16)},
         "Graph: multiple sends target one tensor region in an epoch"},
        // The duplicate's own staging checks come first.
        {{transfer(0, 1, 1, 16), transfer(2, 1, 1, 16, 0x6001)},
         "Graph: exchange staging address is not word aligned"},
        {{transfer(0, 1, 1, 16, 0x6000), transfer(0, 1, 2, 0x14, 0x600C)},
         "Memory: direct exchange staging regions overlap on one tile"},
        // Overlap is only looked for after every transfer passed its own checks.
        {{transfer(0, 1, 1, 16, 0x6000), transfer(0, 1, 2, 0x14, 0x600C), transfer(0, 1, 2, 4)},
         "Graph: multiple sends target one tensor region in an epoch"},
        // Ranges are compared in address order, not transfer order.
        {{transfer(0, 2, 3, 4, 0x7000), transfer(0, 1, 1, 0x1000, 0x6000),
          transfer(0, 2, 2, 8, 0x6FFC)},
         "Memory: direct exchange staging regions overlap on one tile"},
    };
    for (const Case& c : cases) {
        auto result = validate_transfers(c.transfers);
        EXPECT_EQ(result ? "ok" : message(result.error()), c.expected) << c.transfers.size();
    }
}

}  // namespace
}  // namespace vek_compiler
