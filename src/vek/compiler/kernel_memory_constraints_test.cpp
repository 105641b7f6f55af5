/*
 * Tests that check how kernel memory constraints come from a kernel's ABI, and how they are
 * resolved against a schedule's allocations. Small helpers build allocations, specialization keys
 * and lowered compute commands. The main resolver takes a schedule and tile programs and returns
 * three sorted, duplicate-free lists: accesses, class constraints and separations. Lower-level
 * tests call resolve_operand directly with an AllocationIndex to cover liveness edges, alias
 * chains and error messages.
 */
#include "vek/compiler/kernel_memory_constraints.hpp"
#include "vek/testing/kept_commands.hpp"

#include <gtest/gtest.h>

namespace vek_compiler {
namespace {

using C = KernelMemoryConstraint;
constexpr auto INTERLEAVED = KernelMemoryClass::Vek21Interleaved;

// Builds a plain home allocation unless another kind is given; liveness is the half-open phase
// range [from, until).
Allocation alloc(word tensor, u16 tile, u32 address, u32 size, word from, word until,
                 AllocationKind kind = AllocationKind::home()) {
    return Allocation{TensorId{tensor}, tile, address, size, from, until, kind};
}

// Only the ABI and operation name vary between tests; the other key fields are fixed, so keys
// differ only where a test needs them to.
std::shared_ptr<const SpecializationKey> key(KernelAbi abi, std::string operation = "gemm") {
    return std::make_shared<const SpecializationKey>(
        SpecializationKey{std::move(operation), {64, 64}, 6, "block", 8, abi});
}

// A lowered command with inputs given as (tensor, address).
LoweredComputeCommand command(u16 tile, word phase, std::shared_ptr<const SpecializationKey> spec,
                              word output, u32 output_address,
                              std::vector<std::pair<word, u32>> inputs) {
    KernelCommand kernel{tile, {}, {}, std::move(spec), TensorId{output}, {}};
    // The command pointer starts null and is set only after the inputs are filled in.
    LoweredComputeCommand lowered{OpId{1}, static_cast<u32>(phase), 0, output_address, nullptr, {}};
    // Each input tensor and its address are pushed together, so input_addresses stays one-to-one
    // and in order with kernel.inputs.
    for (const auto& [tensor, address] : inputs) {
        kernel.inputs.push_back(TensorId{tensor});
        lowered.input_addresses.push_back(address);
    }
    // The lowered command only points at its kernel command, so the kernel is handed to keep, and
    // the pointer it returns is what the lowered command stores.
    lowered.command = vek_testing::keep(std::move(kernel));
    return lowered;
}

// Records a test failure and returns an empty string for a non-graph error, so callers can still
// compare messages.
std::string graph_message(const CompileError& error) {
    EXPECT_TRUE(error.is_graph()) << error.to_string();
    return error.is_graph() ? std::get<CompileError::Graph>(error.value).message : "";
}

TEST(KernelMemoryConstraints, RulesFollowTheAbi) {
    // A generic ABI imposes nothing; every pace ABI puts the output in interleaved memory and
    // keeps it apart from input 0, and its final true flag also puts input 1 in interleaved
    // memory, between those two in the list.
    EXPECT_TRUE(memory_constraints(*key(KernelAbi::generic())).empty());
    const C output_interleaved{C::InClass{KernelOperand::output(), INTERLEAVED}};
    const C output_apart_from_left{
        C::DistinctEffectiveElements{{KernelOperand::output(), KernelOperand::input(0)}}};
    EXPECT_EQ(memory_constraints(*key(KernelAbi::pace(4, 4, 4, false))),
              (std::vector<C>{output_interleaved, output_apart_from_left}));
    EXPECT_EQ(
        memory_constraints(*key(KernelAbi::pace(4, 4, 4, true))),
        (std::vector<C>{output_interleaved, C{C::InClass{KernelOperand::input(1), INTERLEAVED}},
                        output_apart_from_left}));
}

// The left operand reads its size plus the tail, e.g. 256 + 16 = 272; input 2 and every generic
// operand are not sized by the ABI and report 1 byte.
TEST(KernelMemoryConstraints, OperandAccessBytesAddTheTail) {
    const auto pace = key(KernelAbi::pace_with_left_access_tail(512, 256, 1, 16, false));
    const auto generic = key(KernelAbi::generic());
    const struct {
        const SpecializationKey& key;
        KernelOperand operand;
        u32 bytes;
    } cases[] = {
        {*pace, KernelOperand::output(), 512},  {*pace, KernelOperand::input(0), 272},
        {*pace, KernelOperand::input(1), 1},    {*pace, KernelOperand::input(2), 1},
        {*generic, KernelOperand::output(), 1}, {*generic, KernelOperand::input(0), 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operand_access_bytes(c.key, c.operand), c.bytes);
    }

    // A zero right size is an error, not a zero-byte access.
    const auto zero_right = key(KernelAbi::pace(4, 4, 0, false), "mul");
    EXPECT_EQ(graph_message(operand_access_bytes(*zero_right, KernelOperand::input(1)).error()),
              "kernel mul has a zero-sized memory ABI operand");
    // 0xFFFFFFF0 + 0x0F = 0xFFFFFFFF still fits in u32; a tail of 0x10 would wrap to zero, so it
    // is reported as overflow.
    const auto largest =
        key(KernelAbi::pace_with_left_access_tail(4, 0xFFFFFFF0u, 4, 0x0F, false), "add");
    EXPECT_EQ(operand_access_bytes(*largest, KernelOperand::input(0)), 0xFFFFFFFFu);
    const auto overflow =
        key(KernelAbi::pace_with_left_access_tail(4, 0xFFFFFFF0u, 4, 0x10, false), "add");
    EXPECT_EQ(graph_message(operand_access_bytes(*overflow, KernelOperand::input(0)).error()),
              "kernel add memory ABI operand access overflows");
}

// Tile 1, phase 2: output of tensor 10 in interleaved memory, left operand read through an alias
// (tensor 7 onto tensor 3's home), right operand from a direct staging address.
TEST(KernelMemoryConstraints, ResolvesDistinctSortedConstraintsForPaceCommands) {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.allocations = AllocationStore({
        alloc(3, 1, 0x60000, 0x1000, 0, 8),                                          // 0
        alloc(7, 1, 0x60100, 0x100, 1, 4, AllocationKind::home_alias(TensorId{3})),  // 1
        alloc(10, 0, 0x80000, 0x400, 0, 8),  // 2: other tile
        alloc(10, 1, 0x80000, 0x400, 0, 8),  // 3
    });
    // Sizes traced below: output 0x400, left 0x80 + 16 = 0x90, right 0x20; the true flag adds the
    // right operand's interleaved class.
    const auto pace = key(KernelAbi::pace_with_left_access_tail(0x400, 0x80, 0x20, 16, true));
    // The same command appears twice in the program; its constraints are listed once.
    const auto pace_command = command(1, 2, pace, 10, 0x80000, {{7, 0x60100}, {9, 0x50000}});
    // The exchange step and the generic command add nothing to the result.
    const LoweredExchangeStep exchange{1, 0, nullptr};
    const LoweredTileProgram programs[] = {
        {0, {}},
        {1,
         {exchange, pace_command,
          command(1, 2, key(KernelAbi::generic()), 11, 0x9000, {{12, 0x9100}}), pace_command}},
    };

    const auto resolved = resolve_memory_constraints(schedule, programs);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
    // Resolution reads its own lowering index; the store's index is not built for it.
    EXPECT_FALSE(schedule.allocations.has_index());
    // The output resolves to allocation 3, not 2, because allocation 2 belongs to tile 0.
    const ResolvedMemoryOperand output{3, 1, 0x80000, 0x400};
    // The alias is followed to its source, so the owner is tensor 3's home (allocation 0), not the
    // alias allocation 1.
    const ResolvedMemoryOperand left{0, 1, 0x60100, 0x90};
    // Tensor 9 has no allocation, so the operand has no owner but still carries tile, address and
    // size.
    const ResolvedMemoryOperand right{std::nullopt, 1, 0x50000, 0x20};
    // The order is right, left, output: operands with no owner sort before owned ones, and owned
    // ones sort by allocation index.
    EXPECT_EQ(resolved->accesses, (std::vector<ResolvedMemoryOperand>{right, left, output}));
    EXPECT_EQ(resolved->classes, (std::vector<ResolvedMemoryClassConstraint>{
                                     {right, INTERLEAVED}, {output, INTERLEAVED}}));
    EXPECT_EQ(resolved->separations, (std::vector<ResolvedMemorySeparation>{{left, output}}));
}

// Two tiles whose allocations interleave in the store, each with operands that have no owning
// allocation: one sorted, duplicate-free list whatever the order the programs come in.
TEST(KernelMemoryConstraints, MergesTilesIntoOneSortedList) {
    Schedule schedule;
    schedule.tile_count = 2;
    schedule.allocations = AllocationStore({
        alloc(3, 0, 0x60000, 0x1000, 0, 8),  // 0
        alloc(3, 1, 0x60000, 0x1000, 0, 8),  // 1
        alloc(10, 0, 0x80000, 0x400, 0, 8),  // 2
        alloc(10, 1, 0x80400, 0x400, 0, 8),  // 3
    });
    // Per tile, each command gives two class constraints (right, output) and one separation (left,
    // output).
    const auto pace = key(KernelAbi::pace_with_left_access_tail(0x400, 0x80, 0x20, 16, true));
    const LoweredTileProgram tile0{
        0, {command(0, 2, pace, 10, 0x80000, {{3, 0x60000}, {9, 0x50000}})}};
    const LoweredTileProgram tile1{
        1,
        {command(1, 2, pace, 10, 0x80400, {{3, 0x60000}, {9, 0x50040}}),
         command(1, 2, pace, 10, 0x80400, {{3, 0x60000}, {9, 0x50000}})}};
    const ResolvedMemoryOperand right0{std::nullopt, 0, 0x50000, 0x20};
    const ResolvedMemoryOperand right1a{std::nullopt, 1, 0x50000, 0x20};
    const ResolvedMemoryOperand right1b{std::nullopt, 1, 0x50040, 0x20};
    // Ownerless operands come first, ordered by tile and then address; owned ones follow by
    // allocation index.
    const std::vector<ResolvedMemoryOperand> accesses{
        right0,
        right1a,
        right1b,
        {0, 0, 0x60000, 0x90},
        {1, 1, 0x60000, 0x90},
        {2, 0, 0x80000, 0x400},
        {3, 1, 0x80400, 0x400},
    };
    // The third order repeats tile 0, so duplicates across programs must collapse as well.
    const std::vector<LoweredTileProgram> orders[] = {
        {tile0, tile1}, {tile1, tile0}, {tile0, tile1, tile0}};
    for (const auto& programs : orders) {
        // The result must not depend on the thread count.
        for (const std::size_t threads : {1, 2}) {
            const auto resolved = resolve_memory_constraints(schedule, programs, threads);
            ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
            EXPECT_EQ(resolved->accesses, accesses);
            // Five class constraints: three distinct right operands plus the outputs in
            // allocations 2 and 3.
            EXPECT_EQ(resolved->classes.size(), 5u);
            EXPECT_TRUE(std::ranges::is_sorted(resolved->classes));
            EXPECT_EQ(std::ranges::adjacent_find(resolved->classes), resolved->classes.end());
            // Two separations, one per tile, because the two tile-1 commands share the same left
            // and output.
            EXPECT_EQ(resolved->separations.size(), 2u);
            EXPECT_TRUE(std::ranges::is_sorted(resolved->separations));
        }
    }
}

TEST(KernelMemoryConstraints, SeparationKeepsTheSmallerOperandFirst) {
    Schedule schedule;
    schedule.tile_count = 1;
    schedule.allocations = AllocationStore({alloc(1, 0, 0x80000, 0x100, 0, 4)});
    const auto pace = key(KernelAbi::pace(0x100, 0x100, 0x100, false));
    // The output has no owning allocation, so it sorts before the left operand.
    const LoweredTileProgram programs[] = {
        {0, {command(0, 1, pace, 2, 0x90000, {{1, 0x80000}, {1, 0x80000}})}}};
    const auto resolved = resolve_memory_constraints(schedule, programs);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
    const ResolvedMemoryOperand output{std::nullopt, 0, 0x90000, 0x100};
    const ResolvedMemoryOperand left{0, 0, 0x80000, 0x100};
    EXPECT_EQ(resolved->separations, (std::vector<ResolvedMemorySeparation>{{output, left}}));
    EXPECT_EQ(resolved->accesses, (std::vector<ResolvedMemoryOperand>{output, left}));
}

TEST(KernelMemoryConstraints, ResolveOperandFindsTheOwner) {
    // Tensor 5: a staging buffer live [1, 3) and a home live [3, 6) at other bytes.
    const std::vector<Allocation> values = {
        alloc(5, 0, 0x50000, 0x100, 1, 3, AllocationKind::exchange_staging(0)),
        alloc(5, 0, 0x60000, 0x100, 3, 6),
        alloc(5, 1, 0x50000, 0x100, 0, 8),
        alloc(6, 0, 0x60010, 0x10, 3, 4, AllocationKind::home_alias(TensorId{5})),
    };
    // The index is built from the same vector that is passed next to it.
    const AllocationIndex index(values);
    const struct {
        word tensor;
        word phase;
        u32 address;
        std::optional<word> owner;
    } cases[] = {
        {5, 2, 0x500FF, 0},             // last byte of the staging buffer
        {5, 3, 0x50000, std::nullopt},  // staging is no longer live at its live_until
        {5, 0, 0x50000, std::nullopt},  // nor before live_from
        {5, 2, 0x50100, std::nullopt},  // one past the end
        {5, 5, 0x60000, 1},
        {6, 3, 0x60010, 1},             // through the alias
        {6, 4, 0x60010, std::nullopt},  // alias dead, tensor 6 has nothing else
    };
    for (const auto& c : cases) {
        // Every case queries tile 0 with a 4-byte operand.
        const auto r =
            resolve_operand(values, index, TensorId{c.tensor}, 0, c.phase, c.address, 4, 0);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, (ResolvedMemoryOperand{c.owner, 0, c.address, 4}))
            << "tensor " << c.tensor << " phase " << c.phase << " address " << c.address;
    }
}

// Tensor k (k = 1..links) is an alias of tensor k - 1; tensor 0 has the home.
std::vector<Allocation> alias_chain(word links) {
    // Every link lives on tile 0 at the same bytes and phases as the home, so resolution can only
    // stop on the link count.
    std::vector<Allocation> values = {alloc(0, 0, 0x60000, 0x100, 0, 4)};
    for (word k = 1; k <= links; ++k) {
        values.push_back(
            alloc(k, 0, 0x60000, 0x100, 0, 4, AllocationKind::home_alias(TensorId{k - 1})));
    }
    return values;
}

// Sixteen links still reach the home; a seventeenth is refused. The error names the tensor where
// following stopped, not the queried one.
TEST(KernelMemoryConstraints, AliasChainsAreFollowedSixteenLinksDeep) {
    const auto sixteen = alias_chain(16);
    const auto r =
        resolve_operand(sixteen, AllocationIndex(sixteen), TensorId{16}, 0, 1, 0x60040, 4, 0);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->allocation, 0u);

    const auto seventeen = alias_chain(17);
    const auto e =
        resolve_operand(seventeen, AllocationIndex(seventeen), TensorId{17}, 0, 1, 0x60040, 4, 0);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(graph_message(e.error()),
              "allocation alias chain for tensor 0 is cyclic or unreasonably deep");

    // A cycle ends the same way instead of recursing forever.
    const std::vector<Allocation> cycle = {
        alloc(1, 0, 0x60000, 0x100, 0, 4, AllocationKind::home_alias(TensorId{2})),
        alloc(2, 0, 0x60000, 0x100, 0, 4, AllocationKind::home_alias(TensorId{1})),
    };
    const auto c = resolve_operand(cycle, AllocationIndex(cycle), TensorId{1}, 0, 1, 0x60000, 4, 0);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(graph_message(c.error()),
              "allocation alias chain for tensor 2 is cyclic or unreasonably deep");
}

TEST(KernelMemoryConstraints, ResolutionErrors) {
    // Tile 0, phase 1. Tensor 1 has two overlapping homes; tensor 4 two aliases of different
    // sources; tensor 5 a zero-sized right operand kernel reads it.
    Schedule schedule;
    // Tensor 1's two homes overlap on [0x80080, 0x80100), which holds 0x80090; tensor 4's aliases
    // point to different sources.
    schedule.tile_count = 1;
    schedule.allocations = AllocationStore({
        alloc(1, 0, 0x80000, 0x100, 0, 4),
        alloc(1, 0, 0x80080, 0x100, 0, 4),
        alloc(2, 0, 0x60000, 0x100, 0, 4),
        alloc(3, 0, 0x61000, 0x100, 0, 4),
        alloc(4, 0, 0x90000, 0x100, 0, 4, AllocationKind::home_alias(TensorId{2})),
        alloc(4, 0, 0x90000, 0x100, 0, 4, AllocationKind::home_alias(TensorId{3})),
        alloc(5, 0, 0x70000, 0x100, 0, 4),
    });
    const auto pace = key(KernelAbi::pace(0x100, 0x100, 0x100, false), "mul");
    const auto zero_right = key(KernelAbi::pace(0x100, 0x100, 0, false), "mul");
    // The command lists tensor 5 twice so that, after the last address is dropped, it has two
    // inputs but only one address.
    auto no_address = command(0, 1, pace, 5, 0x70000, {{5, 0x70000}, {5, 0x70000}});
    no_address.input_addresses.pop_back();
    const struct {
        LoweredComputeCommand command;
        std::string message;
    } cases[] = {
        {command(0, 1, pace, 1, 0x80090, {{5, 0x70000}, {5, 0x70000}}),
         "kernel operand tensor 1 on tile 0 at phase 1 and 0x80090 has multiple owning "
         "allocations"},
        {command(0, 1, pace, 5, 0x70000, {{4, 0x90000}, {5, 0x70000}}),
         "kernel operand tensor 4 on tile 0 at phase 1 has ambiguous aliases"},
        {command(0, 1, pace, 5, 0x70000, {{5, 0x70000}}),
         "kernel mul memory ABI refers to missing input 1"},
        {no_address, "lowered kernel mul has no address for input 1"},
        {command(0, 1, zero_right, 5, 0x70000, {{5, 0x70000}, {5, 0x70000}}),
         "kernel mul has a zero-sized memory ABI operand"},
    };
    // Each bad command runs alone in a one-tile program so that it produces its own message.
    for (const auto& c : cases) {
        const LoweredTileProgram programs[] = {{0, {c.command}}};
        const auto resolved = resolve_memory_constraints(schedule, programs);
        ASSERT_FALSE(resolved.has_value()) << c.message;
        EXPECT_EQ(graph_message(resolved.error()), c.message);
    }
}

}  // namespace
}  // namespace vek_compiler
