/*
 * Exercises deferral, re-materialisation and LayerNorm fusion of a trailing residual add on
 * schedules built with ScheduleBuilder. The tests cover which tail shapes are deferred, rejection
 * of adds that do not write their first input, lifetime stretching, and each fusion error with the
 * commands fused before it. A command held outside the schedule confirms that fusion replaces
 * shared commands with copies instead of editing them.
 */
#include "vek/runtime/siglip/residual_fusion.hpp"

#include <gtest/gtest.h>

#include "vek/testing/schedule_builder.hpp"

namespace vek_runtime::siglip {
namespace {

using namespace vek_compiler;
using vek_testing::kernel;
using vek_testing::ScheduleBuilder;
using vek_testing::send;

// Throws if phase p is not a compute phase.
const ComputePhase& compute_at(const Schedule& s, word p) {
    return std::get<ComputePhase>(s.phases[p]);
}

// Sets the label that fusion overwrites and a layer entry that it must keep.
KernelCommand labelled(KernelCommand c, std::string label) {
    c.metadata["label"] = std::move(label);
    c.metadata["layer"] = "3";
    return c;
}

// Two row shards on tiles 0 and 1: destinations 10 and 11, sources 20 and 21 (homes on their
// tiles), each add written in place.
ScheduleBuilder two_shard_residual() {
    // Allocations are indexed in home order: 0 and 1 are destinations 10 and 11, 2 and 3 are
    // sources 20 and 21, and tensor 30 is the second LayerNorm input on both tiles.
    ScheduleBuilder b(4);
    b.home(10, 0, 0x60000, 64).home(11, 1, 0x60000, 64);
    b.home(20, 0, 0x61000, 64, 0, 4).home(21, 1, 0x61000, 64, 0, 4);
    b.home(30, 0, 0x62000, 64).home(30, 1, 0x62000, 64);
    // The transfer-free exchange and the all-add compute phase form the tail that deferral takes.
    b.exchange({});
    b.compute({kernel(0, "add_f16", 10, {10, 20}), kernel(1, "add_f16", 11, {11, 21})}, 7);
    return b;
}

// An exchange phase and a LayerNorm phase per shard, appended after deferral.
void append_layer_norms(ScheduleBuilder& b, std::vector<KernelCommand> commands) {
    // When the tail was deferred from an otherwise empty schedule, this exchange is phase 0 and
    // the LayerNorms sit at phase 1.
    b.exchange({});
    b.compute(std::move(commands), 8);
}

TEST(ResidualFusion, DeferredAddFusesIntoTheNextLayerNorm) {
    ScheduleBuilder b(1);
    b.home(1, 0, 0x60000, 64).home(2, 0, 0x61000, 64);
    b.exchange({});
    b.compute({kernel(0, "add_f16", 1, {1, 2})});
    // The exchange and the add are the whole schedule, so deferring empties it.
    auto deferred = defer_terminal_residual_add(b.schedule());
    ASSERT_TRUE(deferred.has_value()) << deferred.error().to_string();
    ASSERT_TRUE(deferred->has_value());
    EXPECT_TRUE(b.schedule().phases.empty());
    EXPECT_EQ((*deferred)->sources,
              (std::vector<std::pair<TensorId, TensorId>>{{TensorId{1}, TensorId{2}}}));
    EXPECT_TRUE(std::holds_alternative<ExchangePhase>((*deferred)->phases[0]));
    EXPECT_EQ(std::get<ComputePhase>((*deferred)->phases[1]).commands.size(), 1u);

    // The LayerNorm reads destination 1 and tensor 5, writes 3, and its key's role is norm.
    append_layer_norms(
        b, {labelled(kernel(0, "layer_norm_affine_f16", 3, {1, 5}, KernelAbi::generic(), "norm"),
                     "layers.3.ln1")});
    // Another holder of the same command and key, as a lowered program would be.
    const auto held = compute_at(b.schedule(), 1).commands[0];
    const auto held_key = held->specialization;

    // The search from phase 0 passes the exchange and finds the LayerNorm at phase 1, where source
    // 2 lives on tile 0.
    ASSERT_TRUE(
        fuse_deferred_residual_into_layer_norm(b.schedule(), 0, std::move(**deferred)).has_value());
    const auto& fused = *compute_at(b.schedule(), 1).commands[0];
    // The source is inserted second, between the destination and the other input.
    EXPECT_EQ(fused.inputs, (CommandInputs{TensorId{1}, TensorId{2}, TensorId{5}}));
    EXPECT_EQ(fused.specialization->operation, "add_layer_norm_affine_f16");
    EXPECT_EQ(fused.specialization->role, "add-and-normalize");
    // Fields other than operation and role come from the copied key.
    EXPECT_EQ(fused.specialization->worker_count, held_key->worker_count);
    EXPECT_EQ(fused.metadata, (std::map<std::string, std::string>{
                                  {"label", "fused residual add and LayerNorm"}, {"layer", "3"}}));
    EXPECT_EQ(fused.output, TensorId{3});

    // The held command and key are untouched, because fusion swapped the phase's pointer for a new
    // command and key.
    EXPECT_EQ(held->inputs, (CommandInputs{TensorId{1}, TensorId{5}}));
    EXPECT_EQ(held->specialization, held_key);
    EXPECT_EQ(held_key->operation, "layer_norm_affine_f16");
    EXPECT_EQ(held_key->role, "norm");
    EXPECT_EQ(held->metadata.at("label"), "layers.3.ln1");
}

TEST(ResidualFusion, OtherTailsAreNotDeferred) {
    auto add = [] { return kernel(0, "add_f16", 1, {1, 2}); };
    // One builder per rejected tail: no phases, an exchange last, an add with no phase before it,
    // an empty compute, an add beside gelu, an exchange carrying a transfer, and a compute instead
    // of an exchange before the add.
    std::vector<ScheduleBuilder> cases;
    cases.emplace_back(1);  // no phases
    cases.emplace_back(1).exchange({});
    cases.emplace_back(1).compute({add()});  // no phase before the add
    {
        auto& b = cases.emplace_back(1);
        b.exchange({});
        b.compute({});
    }
    {
        auto& b = cases.emplace_back(1);
        b.exchange({});
        b.compute({add(), kernel(0, "gelu_f16", 3, {3})});
    }
    {
        auto& b = cases.emplace_back(2);
        b.exchange({send(1, 0, 2, 64)});
        b.compute({add()});
    }
    {
        auto& b = cases.emplace_back(1);
        b.compute({});
        b.compute({add()});
    }
    // Rejected tails are not errors: the result holds nullopt and the phase count stays the same.
    for (word i = 0; i < cases.size(); ++i) {
        Schedule& s = cases[i].schedule();
        const word phases = s.phases.size();
        auto deferred = defer_terminal_residual_add(s);
        ASSERT_TRUE(deferred.has_value()) << i;
        EXPECT_FALSE(deferred->has_value()) << i;
        EXPECT_EQ(s.phases.size(), phases) << i;
    }
}

TEST(ResidualFusion, AddsThatDoNotWriteTheirFirstInputAreRejected) {
    // The bad adds are: output 12 differing from first input 11, three inputs, and a single input.
    for (auto bad : {kernel(1, "add_f16", 12, {11, 21}), kernel(1, "add_f16", 11, {11, 21, 30}),
                     kernel(1, "add_f16", 11, {11})}) {
        ScheduleBuilder b(4);
        b.exchange({});
        // The valid add comes first, so the error shows that every command is checked before any
        // phase is removed.
        b.compute({kernel(0, "add_f16", 10, {10, 20}), bad});
        auto deferred = defer_terminal_residual_add(b.schedule());
        ASSERT_FALSE(deferred.has_value());
        EXPECT_EQ(deferred.error().to_string(),
                  "terminal residual add has an incompatible command ABI");
        EXPECT_EQ(b.schedule().phases.size(), 2u);
    }
}

TEST(ResidualFusion, MaterialisingAppendsThePhasesAndStretchesFiniteLifetimes) {
    ScheduleBuilder b = two_shard_residual();
    // Tensor 40 is in no add, so its lifetime of 1 must survive.
    b.home(40, 0, 0x63000, 64, 0, 1);  // not involved
    auto deferred = defer_terminal_residual_add(b.schedule());
    ASSERT_TRUE(deferred.has_value() && deferred->has_value());
    b.exchange({});
    b.compute({kernel(2, "gelu_f16", 40, {40})});
    auto& values = b.schedule().allocations.values_mut();
    values[0].live_until = 1;  // destination 10: raised
    values[2].live_until = 9;  // source 20: already longer
    // Two phases remain, so the tail returns at 2 and 3 and involved lifetimes become
    // max(live_until, 4): 10 rises from 1 to 4, 20 stays 9, 21 stays 4, and forever-live 11 stays
    // ALL_ONES.
    ASSERT_TRUE(materialize_deferred_residual_add(b.schedule(), std::move(**deferred)).has_value());

    const Schedule& s = b.schedule();
    ASSERT_EQ(s.phases.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<ExchangePhase>(s.phases[2]));
    // op is the compute phase's new index, 3.
    EXPECT_EQ(compute_at(s, 3).op, OpId{3});
    EXPECT_EQ(compute_at(s, 3).commands.size(), 2u);
    std::map<std::pair<word, u16>, word> until;
    for (const auto& a : s.allocations) {
        until[{a.tensor.value, a.tile}] = a.live_until;
    }
    EXPECT_EQ(until.at({10, 0}), 4u);
    EXPECT_EQ(until.at({11, 1}), ALL_ONES);
    EXPECT_EQ(until.at({20, 0}), 9u);
    EXPECT_EQ(until.at({21, 1}), 4u);
    EXPECT_EQ(until.at({40, 0}), 1u);
    // Lifetime 4 covers phase 3, the last re-appended phase.
    EXPECT_TRUE(s.allocations.is_live_at(TensorId{21}, 1, 3));
}

TEST(ResidualFusion, TailWithoutComputePhaseFailsAfterStretchingLifetimes) {
    ScheduleBuilder b(1);
    b.home(1, 0, 0x60000, 64, 0, 1).home(2, 0, 0x61000, 64, 0, 1);
    b.compute({});
    // Built by hand with two exchange phases, a tail that deferral cannot produce because it
    // requires a compute phase last.
    DeferredResidualAdd deferred{{{TensorId{1}, TensorId{2}}}, {ExchangePhase{}, ExchangePhase{}}};
    // One phase exists, so 3 is written to both lifetimes before the missing compute phase is
    // found, and nothing is appended.
    auto done = materialize_deferred_residual_add(b.schedule(), std::move(deferred));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), "deferred residual tail has no compute phase");
    EXPECT_EQ(b.schedule().phases.size(), 1u);
    EXPECT_EQ(b.schedule().allocations[0].live_until, 3u);
    EXPECT_EQ(b.schedule().allocations[1].live_until, 3u);
}

// Fusion failures, checked in order; a failure at the second LayerNorm keeps the first fused.
TEST(ResidualFusion, FusionFailuresKeepExactlyTheEarlierShards) {
    // Each LayerNorm writes 50 plus its tile and reads the given input and tensor 30.
    auto norm = [](u16 tile, word input) {
        return kernel(tile, "layer_norm_affine_f16", 50 + tile, {input, 30});
    };
    struct Case {
        std::string name;
        std::vector<KernelCommand> norms;
        word phase_start;
        std::vector<std::pair<word, word>> sources;  // replaces the deferred pairs when set
        std::string error;
        bool first_fused;
    };
    // Cases run in check order. Start 2 lies past the LayerNorm phase at 1. gelu makes the phase
    // mixed. One LayerNorm faces two adds. Both pairs name destination 10. Second-LayerNorm cases:
    // in "no source" it reads 30, which is no destination; in "other tile" it sits on tile 2,
    // which holds no allocation of 21.
    const std::vector<Case> cases{
        {"start past the LayerNorm",
         {norm(0, 10), norm(1, 11)},
         2,
         {},
         "deferred residual add has no following affine LayerNorm",
         false},
        {"mixed phase",
         {norm(0, 10), kernel(1, "gelu_f16", 11, {11})},
         0,
         {},
         "deferred residual add has no following affine LayerNorm",
         false},
        {"shard counts",
         {norm(0, 10)},
         0,
         {},
         "deferred residual add and LayerNorm shard counts differ",
         false},
        {"duplicate destination",
         {norm(0, 10), norm(1, 11)},
         0,
         {{10, 20}, {10, 21}},
         "deferred residual add has duplicate destination shards",
         false},
        {"no source",
         {norm(0, 10), norm(1, 30)},
         0,
         {},
         "deferred residual add has no source for a LayerNorm shard",
         true},
        // Source 21 lives on tile 1 only.
        {"other tile",
         {norm(0, 10), norm(2, 11)},
         0,
         {},
         "deferred residual source is not colocated with LayerNorm",
         true},
    };
    for (const auto& c : cases) {
        ScheduleBuilder b = two_shard_residual();
        auto deferred = defer_terminal_residual_add(b.schedule());
        ASSERT_TRUE(deferred.has_value() && deferred->has_value());
        // Replacing the pairs keeps their count at two, so the duplicate check fails rather than
        // the count check.
        if (!c.sources.empty()) {
            (*deferred)->sources.clear();
            for (auto [d, s] : c.sources) {
                (*deferred)->sources.emplace_back(TensorId{d}, TensorId{s});
            }
        }
        // The LayerNorms land at phase 1, after a transfer-free exchange at phase 0.
        append_layer_norms(b, c.norms);
        auto done = fuse_deferred_residual_into_layer_norm(b.schedule(), c.phase_start,
                                                           std::move(**deferred));
        ASSERT_FALSE(done.has_value()) << c.name;
        EXPECT_EQ(done.error().to_string(), c.error) << c.name;
        // Only the first command can be fused; a failure on the second command leaves the second
        // command as it was.
        const auto& commands = compute_at(b.schedule(), 1).commands;
        EXPECT_EQ(commands[0]->specialization->operation,
                  c.first_fused ? "add_layer_norm_affine_f16" : "layer_norm_affine_f16")
            << c.name;
        EXPECT_EQ(commands[0]->inputs.size(), c.first_fused ? 3u : 2u) << c.name;
        // The shard-count case has a single command.
        if (commands.size() == 2) {
            EXPECT_NE(commands[1]->specialization->operation, "add_layer_norm_affine_f16")
                << c.name;
        }
    }
}

TEST(ResidualFusion, SourceMustBeLiveAtTheLayerNormPhase) {
    // The LayerNorm found from phase 0 sits at phase 2, past the empty compute phase.
    ScheduleBuilder b = two_shard_residual();
    auto deferred = defer_terminal_residual_add(b.schedule());
    ASSERT_TRUE(deferred.has_value() && deferred->has_value());
    // The empty compute at phase 0 is skipped because is_layer_norm_phase needs commands, and the
    // exchange sits at phase 1.
    b.compute({});
    b.exchange({});
    b.compute({kernel(0, "layer_norm_affine_f16", 50, {10, 30}),
               kernel(1, "layer_norm_affine_f16", 51, {11, 30})});
    // live_until is an exclusive end, so 2 excludes the LayerNorm phase, while source 20 keeps its
    // longer lifetime.
    b.schedule().allocations.values_mut()[3].live_until = 2;  // source 21 ends just before
    ASSERT_TRUE(b.schedule().allocations.is_live_at(TensorId{20}, 0, 2));
    auto done = fuse_deferred_residual_into_layer_norm(b.schedule(), 0, std::move(**deferred));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), "deferred residual source is not colocated with LayerNorm");
    // The tile 0 shard was fused before tile 1 failed, so its source 20 sits second.
    const auto& commands = compute_at(b.schedule(), 2).commands;
    EXPECT_EQ(commands[0]->inputs, (CommandInputs{TensorId{10}, TensorId{20}, TensorId{30}}));
    EXPECT_EQ(commands[1]->inputs, (CommandInputs{TensorId{11}, TensorId{30}}));
}

}  // namespace
}  // namespace vek_runtime::siglip
