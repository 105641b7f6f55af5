/*
 * Checks how profile steps are built from a schedule and one tile's lowered program. It covers the
 * single compute, phase-summary, idle, exchange and synchronisation steps, how each granularity
 * expands lowered steps into steps and sampling boundaries, which exchange rows count as inactive,
 * how semantic regions are attached by phase, and which broken preconditions abort. A shared
 * fixture schedules five phases over three tiles and lowers tile 0's program. Most tests compare
 * whole ProfileStep values, so metadata order is pinned as well. Expected steps are often built by
 * calling the single-step builders with the local index the full program would assign, which ties
 * profile_steps to those builders.
 */
#include "vek/runtime/profile_steps.hpp"

#include <gtest/gtest.h>

namespace vek_runtime {
namespace {

using namespace vek_compiler;
using vek_package::ProfileBoundary;
using vek_package::ProfileGranularity;
using vek_package::ProfileMetadata;
using vek_package::ProfileStep;
using vek_package::ProfileStepKind;
using vek_package::StaticProfileRegion;
using Metadata = std::vector<ProfileMetadata>;

// Builds a shared command whose specialization fixes worker count 6 and alignment 64 and whose
// output is tensor 20, which is why those values recur in the expected metadata. `inputs` become
// input tensor ids after construction because the aggregate starts them empty.
std::shared_ptr<const KernelCommand> kernel(u16 tile, std::string operation, std::string role,
                                            std::vector<word> shape,
                                            std::map<std::string, std::string> metadata,
                                            std::vector<word> inputs = {}) {
    auto spec = std::make_shared<const SpecializationKey>(SpecializationKey{
        std::move(operation), std::move(shape), 6, std::move(role), 64, KernelAbi::generic()});
    KernelCommand command{tile, {}, {}, std::move(spec), TensorId{20}, std::move(metadata)};
    for (const word input : inputs) {
        command.inputs.push_back(TensorId{input});
    }
    return std::make_shared<const KernelCommand>(std::move(command));
}

// Wraps words in the shared row type that lowered exchange steps hold.
ExchangeRow row(std::vector<u32> words) {
    return std::make_shared<const std::vector<u32>>(std::move(words));
}

// A row lowered_exchange_active rejects; a one-word row with the same first word is rejected as
// well, so the trailing words do not affect the verdict.
const ExchangeRow INACTIVE_ROW = row({0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0});
// Any row whose first word differs counts as active; the words are not interpreted by these tests.
const ExchangeRow ACTIVE_ROW = row({0x41800003, 0x43A00000});

// Phase 0 exchanges, phase 1 computes (tile 1 first, then two commands on tile 0), phases 2
// and 3 exchange nothing, phase 4 computes on tile 1 only.
struct ProfileFixture : ::testing::Test {
    // gelu comes first in phase 1 but runs on tile 1, so it is the phase's first command while
    // gemm is tile 0's first; the tests tell the two apart by their labels and blocks.
    std::shared_ptr<const KernelCommand> gelu =
        kernel(1, "gelu", "act", {64}, {{"label", "gelu"}, {"layer", "3"}, {"block", "a"}});
    std::shared_ptr<const KernelCommand> gemm =
        kernel(0, "gemm_f32_accumulate", "inner-block-3", {64, 64, 64},
               {{"label", "layer 3 GeLU"}, {"layer", "3"}, {"layer_norm", "no"}, {"block", "b"}});
    // Carries only `layer`, so `layer` = 3 is the one non-label entry all three phase-1 commands
    // share with an equal value; `block` differs between gelu and gemm and is missing here.
    std::shared_ptr<const KernelCommand> gemm_tail =
        kernel(0, "gemm_f32_accumulate", "inner-block-4", {64, 64, 64}, {{"layer", "3"}});
    // The only command of phase 4, on tile 1, with an empty role and shape; tile 0 is idle in that
    // phase.
    std::shared_ptr<const KernelCommand> late = kernel(1, "norm", "", {8}, {});
    Schedule schedule;

    ProfileFixture() {
        schedule.tile_count = 3;
        // The third transfer of phase 0 carries an address in its last field, yet the expected
        // send entries list only tensor, tile and bytes.
        schedule.phases = {
            ExchangePhase{{
                {0, 1, TensorId{4}, 64, std::nullopt},
                {1, 0, TensorId{5}, 32, std::nullopt},
                {0, 2, TensorId{6}, 16, 0x50000},
            }},
            ComputePhase{OpId{7}, {gelu, gemm, gemm_tail}},
            ExchangePhase{},
            ExchangePhase{},
            ComputePhase{OpId{9}, {late}},
        };
    }

    // Lowers a command into phase 1 of op 7 with output address 0x80000 and no input addresses.
    LoweredComputeCommand lowered(const std::shared_ptr<const KernelCommand>& command, u32 index) {
        return LoweredComputeCommand{OpId{7}, 1, index, 0x80000, command.get(), {}};
    }

    // Tile 0's program.
    LoweredTileProgram program() {
        // Six lowered steps: the active exchange of phase 0, tile 0's two commands of phase 1, an
        // inactive exchange in phase 2, an active one in phase 3, and idleness in phase 4, where
        // only tile 1 computes. Boundaries come one per lowered step, so expected boundary lists
        // have six items.
        return {0,
                {LoweredExchangeStep{0, 0, ACTIVE_ROW}, lowered(gemm, 0), lowered(gemm_tail, 1),
                 LoweredExchangeStep{2, 0, INACTIVE_ROW}, LoweredExchangeStep{3, 0, ACTIVE_ROW},
                 LoweredIdleComputeStep{OpId{9}, 4}}};
    }
};

std::vector<ProfileStepKind> kinds(const std::vector<ProfileStep>& steps) {
    std::vector<ProfileStepKind> result;
    for (const auto& step : steps) {
        result.push_back(step.kind);
    }
    return result;
}

// Returns null when the entry is absent, so callers dereference only where the entry must exist.
const std::string* find(const ProfileStep& step, std::string_view name) {
    for (const auto& m : step.metadata) {
        if (m.name == name) {
            return &m.value;
        }
    }
    return nullptr;
}

// Metadata order is fixed: specialization fields, output tensor and address, each input's tensor
// and address by position, each argument, then the command's own metadata in key order with the
// label included. The step's phase, 9, comes from the lowered command, not from the kernel.
TEST(ProfileSteps, ComputeStepDescribesTheLoweredCommand) {
    KernelCommand gemm = *kernel(
        2, "gemm_f32_accumulate", "inner-block-3", {64, 64, 64},
        {{"output_block_row", "2"}, {"label", "GEMM block (2, 5) inner block 3"}}, {11, 12});
    gemm.arguments = {5, 4096};
    const auto command = std::make_shared<const KernelCommand>(std::move(gemm));
    const LoweredComputeCommand lowered{OpId{3}, 9, 1, 0x80400, command.get(), {0x6a000, 0x50010}};

    EXPECT_EQ(compute_profile_step(4, lowered),
              (ProfileStep{"GEMM block (2, 5) inner block 3", "gemm_f32_accumulate",
                           Metadata{{"role", "inner-block-3"},
                                    {"shape", "64x64x64"},
                                    {"worker_count", "6"},
                                    {"alignment", "64"},
                                    {"output_tensor", "20"},
                                    {"output_address", "0x80400"},
                                    {"input_0_tensor", "11"},
                                    {"input_0_address", "0x6a000"},
                                    {"input_1_tensor", "12"},
                                    {"input_1_address", "0x50010"},
                                    {"argument_0", "5"},
                                    {"argument_1", "4096"},
                                    {"label", "GEMM block (2, 5) inner block 3"},
                                    {"output_block_row", "2"}},
                           4, 9, 0, ProfileStepKind::Compute}));

    // Without a label: the operation, with the role when there is one.
    const auto add_tail = kernel(2, "add", "tail", {4}, {});
    const LoweredComputeCommand with_role{OpId{3}, 9, 0, 0, add_tail.get(), {}};
    // The role is appended in parentheses only when non-empty, giving `add (tail)` versus plain
    // `add`; an empty shape yields an empty string rather than a missing entry.
    EXPECT_EQ(compute_profile_step(0, with_role).operation, "add (tail)");
    const auto add = kernel(2, "add", "", {}, {});
    const LoweredComputeCommand without_role{OpId{3}, 9, 0, 0, add.get(), {}};
    EXPECT_EQ(compute_profile_step(0, without_role).operation, "add");
    EXPECT_EQ(*find(compute_profile_step(0, without_role), "shape"), "");
}

// Tile 0 runs gemm and gemm_tail in phase 1. The step takes its label, operation, role and shape
// from gemm, the tile's first command, and counts both commands in active_commands. It lists
// gemm's other metadata in key order (block, layer, layer_norm) even though gemm_tail lacks block
// and layer_norm.
TEST_F(ProfileFixture, PhaseComputeStepSummarisesTheTilesCommands) {
    EXPECT_EQ(phase_compute_profile_step(schedule, 0, 2, 1),
              (ProfileStep{"layer 3 GeLU", "gemm_f32_accumulate",
                           Metadata{{"role", "inner-block-3"},
                                    {"shape", "64x64x64"},
                                    {"worker_count", "6"},
                                    {"active_commands", "2"},
                                    {"block", "b"},
                                    {"layer", "3"},
                                    {"layer_norm", "no"}},
                           2, 1, 0, ProfileStepKind::Compute}));
    // Tile 2 has no command in phase 1: idle, described by the phase's first command.
    EXPECT_EQ(phase_compute_profile_step(schedule, 2, 0, 1),
              idle_compute_profile_step(schedule, 0, OpId{7}, 1));
}

// The step names the phase's first command (gelu on tile 1) and keeps only shared metadata. Of
// gelu's block, label and layer, only layer = 3 is equal on all three commands, so block is
// dropped.
TEST_F(ProfileFixture, IdleStepKeepsOnlyMetadataAllCommandsShare) {
    EXPECT_EQ(idle_compute_profile_step(schedule, 3, OpId{7}, 1),
              (ProfileStep{"idle during gelu (act)", "",
                           Metadata{{"active", "false"},
                                    {"scheduled_kernel", "gelu"},
                                    {"scheduled_role", "act"},
                                    {"scheduled_shape", "64"},
                                    {"layer", "3"}},
                           3, 1, 0, ProfileStepKind::Idle}));
    // Not a compute phase, or no such phase: nothing scheduled to name.
    for (const word phase : {word{2}, word{40}}) {
        // Phase 2 is an exchange phase and phase 40 lies past the five phases, so both fall back
        // to naming the op id with only the active flag.
        EXPECT_EQ(idle_compute_profile_step(schedule, 0, OpId{8}, phase),
                  (ProfileStep{"idle compute op 8", "", Metadata{{"active", "false"}}, 0,
                               static_cast<u32>(phase), 0, ProfileStepKind::Idle}));
    }
}

TEST_F(ProfileFixture, ExchangeStepListsTransfersAndTheNextKernel) {
    // The next kernel is gemm, tile 0's first command of phase 1. Its metadata appears with a
    // next_ prefix in key order, with the label left out.
    const Metadata next_gemm = {{"next_kernel", "gemm_f32_accumulate"},
                                {"next_role", "inner-block-3"},
                                {"next_block", "b"},
                                {"next_layer", "3"},
                                {"next_layer_norm", "no"}};
    // Tile 0 sends tensor 4 (64 bytes) and tensor 6 (16 bytes), giving send_count 2 and send_bytes
    // 80, and receives tensor 5 (32 bytes) from tile 1. Per-transfer entries are numbered in
    // schedule order.
    Metadata expected = {{"active", "true"},
                         {"send_count", "2"},
                         {"receive_count", "1"},
                         {"send_bytes", "80"},
                         {"receive_bytes", "32"},
                         {"send_0", "tensor=4,destination_tile=1,bytes=64"},
                         {"send_1", "tensor=6,destination_tile=2,bytes=16"},
                         {"receive_0", "tensor=5,source_tile=1,bytes=32"}};
    expected.insert(expected.end(), next_gemm.begin(), next_gemm.end());
    // Tile 0's own command of phase 1 is the next kernel, not the phase's first command.
    const ProfileStep exchange = exchange_profile_step(schedule, 0, 5, 0, 0, true);
    EXPECT_EQ(exchange, (ProfileStep{"exchange for gemm_f32_accumulate (inner-block-3)", "",
                                     expected, 5, 0, 0, ProfileStepKind::Exchange}));

    ProfileStep compact = exchange;
    compact_exchange_profile(compact);
    // Compaction keeps the five summary entries and the next_ entries, dropping send_0, send_1 and
    // receive_0.
    Metadata compact_expected(expected.begin(), expected.begin() + 5);
    compact_expected.insert(compact_expected.end(), next_gemm.begin(), next_gemm.end());
    EXPECT_EQ(compact.metadata, compact_expected);

    // The synchronisation step carries the active flag and the next kernel but no transfer totals,
    // and its expected list has no next_block entry.
    EXPECT_EQ(synchronization_profile_step(schedule, 0, 5, 0, 0, true),
              (ProfileStep{"sync before exchange for gemm_f32_accumulate (inner-block-3)", "",
                           Metadata{{"active", "true"},
                                    {"next_kernel", "gemm_f32_accumulate"},
                                    {"next_role", "inner-block-3"},
                                    {"next_layer", "3"},
                                    {"next_layer_norm", "no"}},
                           5, 0, 0, ProfileStepKind::Synchronization}));

    // Tile 2 has no command in phase 1, so the phase's first command is next.
    EXPECT_EQ(exchange_profile_step(schedule, 2, 0, 0, 0, true).operation,
              "exchange for gelu (act)");
    // The phase after phase 2 exchanges; the last phase has none after it.
    for (const word phase : {word{2}, word{4}}) {
        // Phase 2 is followed by exchange phase 3 and phase 4 is last, so neither finds a next
        // kernel. The operation falls back to the phase number and the metadata holds only zeroed
        // totals.
        const ProfileStep bare = exchange_profile_step(schedule, 0, 0, phase, 0, false);
        EXPECT_EQ(bare.operation, fmt::format("exchange phase {}", phase));
        EXPECT_EQ(bare.metadata, (Metadata{{"active", "false"},
                                           {"send_count", "0"},
                                           {"receive_count", "0"},
                                           {"send_bytes", "0"},
                                           {"receive_bytes", "0"}}));
    }
}

TEST_F(ProfileFixture, StepGranularityProfilesEveryLoweredStep) {
    // Each exchange becomes a synchronisation step followed by an exchange step, and each command
    // or idle step becomes one step: 2+1+1+2+2+1 = 9, with local indices 0..8 in that order.
    // Boundaries mark both samples for exchanges and the end sample otherwise, and counting their
    // set flags also gives 9.
    const auto [steps, boundaries] = profile_steps(schedule, program(), ProfileGranularity::Step);
    using K = ProfileStepKind;
    EXPECT_EQ(kinds(steps), (std::vector<K>{K::Synchronization, K::Exchange, K::Compute, K::Compute,
                                            K::Synchronization, K::Exchange, K::Synchronization,
                                            K::Exchange, K::Idle}));
    for (word i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].local_index, i);
    }
    EXPECT_EQ(steps[1], exchange_profile_step(schedule, 0, 1, 0, 0, true)) << "not compacted";
    EXPECT_EQ(steps[3].operation, "gemm_f32_accumulate (inner-block-4)");
    EXPECT_EQ(*find(steps[5], "active"), "false");
    EXPECT_EQ(*find(steps[7], "active"), "true");
    // Unlike compute steps, the idle name keeps the parentheses when the role is empty.
    EXPECT_EQ(steps[8].operation, "idle during norm ()");
    const ProfileBoundary both{true, true}, end{false, true};
    EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{both, end, end, both, both, end}));
}

TEST_F(ProfileFixture, PhaseGranularitySamplesOncePerComputePhase) {
    // Phase granularity merges tile 0's two phase-1 commands into one summary step at index 2 and
    // compacts exchange steps, giving 8 steps. The first command's boundary is empty and the
    // second's marks the end, so the phase is sampled once after its last command; the idle step
    // lands at index 7.
    const auto [steps, boundaries] = profile_steps(schedule, program(), ProfileGranularity::Phase);
    using K = ProfileStepKind;
    EXPECT_EQ(kinds(steps),
              (std::vector<K>{K::Synchronization, K::Exchange, K::Compute, K::Synchronization,
                              K::Exchange, K::Synchronization, K::Exchange, K::Idle}));
    ProfileStep compact = exchange_profile_step(schedule, 0, 1, 0, 0, true);
    compact_exchange_profile(compact);
    EXPECT_EQ(steps[1], compact);
    EXPECT_EQ(steps[2], phase_compute_profile_step(schedule, 0, 2, 1));
    EXPECT_EQ(steps[7], idle_compute_profile_step(schedule, 7, OpId{9}, 4));
    const ProfileBoundary none{}, both{true, true}, end{false, true};
    EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{both, none, end, both, both, end}));
}

TEST_F(ProfileFixture, InactiveExchangeThenIdlePerPhase) {
    // Tile 2's phase-2 row starts with INACTIVE_ROW's first word and tile 2 idles in phase 4; the
    // inactive exchange still yields a synchronisation and an exchange step with both samples
    // marked.
    const LoweredTileProgram idle_tile{
        2, {LoweredExchangeStep{2, 0, row({0x40C00000})}, LoweredIdleComputeStep{OpId{9}, 4}}};
    const auto [steps, boundaries] = profile_steps(schedule, idle_tile, ProfileGranularity::Phase);
    using K = ProfileStepKind;
    EXPECT_EQ(kinds(steps), (std::vector<K>{K::Synchronization, K::Exchange, K::Idle}));
    EXPECT_EQ(*find(steps[1], "active"), "false");
    EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{{true, true}, {false, true}}));
}

TEST_F(ProfileFixture, GraphGranularityTakesNoSamples) {
    // Graph granularity builds no steps but still returns one boundary per lowered step, all
    // unset.
    const auto [steps, boundaries] = profile_steps(schedule, program(), ProfileGranularity::Graph);
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(boundaries, std::vector<ProfileBoundary>(6));
}

// A row starting with INACTIVE_ROW's first word is inactive whatever follows. An empty row, a null
// row and a row whose first word differs all count as active.
TEST(ProfileSteps, OnlyTheInactiveRowIsInactive) {
    const struct {
        ExchangeRow row;
        bool active;
    } cases[] = {
        {INACTIVE_ROW, false}, {row({0x40C00000}), false}, {ACTIVE_ROW, true}, {row({}), true},
        {nullptr, true},       {row({0x40C00001}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lowered_exchange_active(LoweredExchangeStep{0, 0, c.row}), c.active);
    }
}

TEST(ProfileSteps, SemanticRegionsNameEachStepsPhase) {
    // Regions are half-open phase ranges, so phase 2 belongs to encoder, not embedding. Phase 6
    // falls in the gap between encoder's end 6 and head's start 7, so the fifth step fails with
    // its phase in the message after the first four got their entry.
    const std::vector<StaticProfileRegion> regions = {
        {"embedding", {0, 2}}, {"encoder", {2, 6}}, {"head", {7, 9}}};
    std::vector<ProfileStep> steps(5);
    const u32 phases[] = {0, 2, 5, 8, 6};
    for (word i = 0; i < steps.size(); ++i) {
        steps[i].phase = phases[i];
    }
    const auto result = annotate_semantic_regions(steps, regions);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "profile phase 6 is outside the semantic regions");
    const char* names[] = {"embedding", "encoder", "encoder", "head"};
    for (word i = 0; i < 4; ++i) {
        EXPECT_EQ(steps[i].metadata, (Metadata{{"semantic_region", names[i]}})) << i;
    }
    EXPECT_TRUE(steps[4].metadata.empty());

    // Without the failing step every phase is covered. With no regions at all even phase 0 is
    // outside, so annotation fails.
    steps.pop_back();
    for (auto& step : steps) {
        step.metadata.clear();
    }
    EXPECT_TRUE(annotate_semantic_regions(steps, regions).has_value());
    EXPECT_EQ(*find(steps[3], "semantic_region"), "head");
    EXPECT_FALSE(annotate_semantic_regions(steps, {}).has_value());
}

// Region granularity aborts because it needs explicit regions. A program that lowers compute phase
// 1 to both an exchange and an idle step aborts as mixed step kinds.
TEST_F(ProfileFixture, BrokenPreconditionsAbort) {
    EXPECT_DEATH(profile_steps(schedule, program(), ProfileGranularity::Region),
                 "region profiles require explicit semantic regions");
    const LoweredTileProgram mixed{
        0, {LoweredExchangeStep{1, 0, ACTIVE_ROW}, LoweredIdleComputeStep{OpId{7}, 1}}};
    EXPECT_DEATH(profile_steps(schedule, mixed, ProfileGranularity::Phase),
                 "one phase lowered to mixed step kinds");
}

}  // namespace
}  // namespace vek_runtime
