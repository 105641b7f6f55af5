/*
 * Exercises static template planning end to end: small lowered tile programs of exchange and
 * compute steps are built with helper factories, each exchange step is given a plan address, a
 * normalised row and an optional patch, and the program is planned with named instance regions
 * through plan_static_templates. The tests check how per-instance differences become record,
 * shared or constant values, and where records, patches and the patch table are laid out from the
 * cursor. They also check how profile samples map onto aligned steps and the exact message of each
 * malformed input. A few tests call plan_template_compute_step and
 * plan_template_profile_boundaries directly.
 */
#include "vek/runtime/static_codegen/template_planning.hpp"
#include "vek/testing/kept_commands.hpp"

#include <gtest/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

using namespace vek_compiler;
using Exchange = StaticTemplateStep::Exchange;
using Compute = StaticTemplateStep::Compute;
using Word = StaticTemplateRecordWord;

// Maps success to the fixed text "<no error>" so that tables of cases can compare successes and
// failures as strings in a single EXPECT_EQ.
std::string error_of(const auto& result) {
    return result ? std::string("<no error>") : result.error().message;
}

// Builds one compute call for the named operation at the given phase and call index, writing
// output and reading the input addresses. Arguments default to none and ABI to generic.
LoweredComputeCommand call(std::string operation, word phase, word index, u32 output,
                           std::vector<u32> inputs, std::vector<u32> arguments = {},
                           KernelAbi abi = KernelAbi::generic()) {
    auto key = std::make_shared<SpecializationKey>();
    key->operation = std::move(operation);
    key->abi = abi;
    KernelCommand kernel;
    kernel.specialization = std::move(key);
    // One TensorId{1} per input address, so that the kernel and the lowered command agree on the
    // input count that the ABI checks below depend on.
    kernel.inputs.assign(inputs.size(), TensorId{1});
    kernel.arguments.assign(arguments.begin(), arguments.end());
    LoweredComputeCommand lowered;
    lowered.phase = phase;
    lowered.phase_tile_command_index = index;
    lowered.command = vek_testing::keep(std::move(kernel));
    lowered.output_address = output;
    lowered.input_addresses.assign(inputs.begin(), inputs.end());
    return lowered;
}

// The two rows differ only in word 0, so instances built with different rows get a varying column
// for that word.
const std::vector<u32> ACTIVE_ROW{0x41800003, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};
const std::vector<u32> INACTIVE_ROW{0x40C00000, 0x41800001, 0x43A00000, 0, 0, 0, 0, 0, 0};

// The row is copied into a shared vector owned by the step, which ExchangeData later spans.
LoweredTileStep exchange_step(word phase, const std::vector<u32>& words) {
    return LoweredExchangeStep{phase, 0, std::make_shared<const std::vector<u32>>(words)};
}

// The exchange inputs of a program: one plan per exchange step, 0x40 bytes apart.
struct ExchangeData {
    // Parallel vectors in exchange step order; tests push or pop single entries to reach each
    // mismatch error.
    std::vector<u32> addresses;
    std::vector<std::span<const u32>> rows;
    std::vector<std::optional<StaticPlanPatch>> patches;

    explicit ExchangeData(const LoweredTileProgram& program) {
        for (const auto& step : program.steps) {
            if (const auto* exchange = std::get_if<LoweredExchangeStep>(&step)) {
                // Gives 0x58000, 0x58040 and 0x58080 for the first three exchanges, so the plan
                // address differs between instances.
                addresses.push_back(0x58000 + 0x40 * u32(addresses.size()));
                // Spans the row owned by the step's shared_ptr, so the program must outlive this
                // data.
                rows.emplace_back(*exchange->row);
                // No patch by default; fixtures assign patches[i] afterwards.
                patches.emplace_back();
            }
        }
    }
};

// By default the layout starts at 0x60000, is not cyclic and has no profile.
auto plan(const LoweredTileProgram& program, const ExchangeData& data,
          const std::vector<StaticTemplateRegion>& regions, u32 cursor = 0x60000,
          bool cyclic = false, const ProfileCode* profile = nullptr) {
    return plan_static_templates(program, data.addresses, data.rows, data.patches, regions, profile,
                                 cursor, cyclic);
}

// Three instances of (exchange, compute) on a tile whose role rotates: instance 1 takes no part
// in the exchange and skips the second kernel; instances 0 and 2 patch word 1 of their plan.
struct RotatingRole : ::testing::Test {
    // Steps in order: exchange, gemm, gelu for instance 0 (steps 0 to 2), exchange, gemm for
    // instance 1 (steps 3 and 4), and exchange, gemm, gelu for instance 2 (steps 5 to 7). Instance
    // i uses phases 2i and 2i+1, and its gemm writes 0x60000 + 0x100 * i, so the output column
    // varies.
    LoweredTileProgram program = [] {
        LoweredTileProgram p;
        for (u32 i = 0; i < 3; ++i) {
            const u32 output = 0x60000 + 0x100 * i;
            // Only instance 1 gets INACTIVE_ROW, so word 0 of the row varies across instances.
            p.steps.push_back(exchange_step(2 * i, i == 1 ? INACTIVE_ROW : ACTIVE_ROW));
            p.steps.push_back(call("gemm", 2 * i + 1, 0, output, {0x61000}));
            if (i != 1) {
                p.steps.push_back(call("gelu", 2 * i + 1, 1, 0x62000, {output}));
            }
        }
        return p;
    }();
    ExchangeData data = [this] {
        ExchangeData d(program);
        // Both patches sit at word 1, 4 bytes into their own plan. Instance 1 has none, so the
        // sender instruction column is mixed.
        d.patches[0] = StaticPlanPatch{d.addresses[0] + 4, 1, 0x1234};
        d.patches[2] = StaticPlanPatch{d.addresses[2] + 4, 1, 0x5678};
        return d;
    }();
    // Regions are counted in phases, not steps: each instance spans one exchange phase and one
    // compute phase.
    std::vector<StaticTemplateRegion> regions{{"layers", {{0, 2}, {2, 4}, {4, 6}}}};
};

TEST_F(RotatingRole, PlansRecordValuesOnlyWhereInstancesDiffer) {
    // Cursor 0x60001 checks the rounding up to a 4-byte boundary, here to 0x60004.
    const auto planned = plan(program, data, regions, 0x60001);
    ASSERT_TRUE(planned.has_value()) << error_of(planned);
    ASSERT_EQ(planned->plans.size(), 1u);
    const auto& t = planned->plans[0];
    // One template step per aligned slot: the exchange, gemm as call 0 and gelu as call 1.
    ASSERT_EQ(t.steps.size(), 3u);

    const auto& exchange = std::get<Exchange>(t.steps[0].step);
    // Both patches use word 1, so the offset is fixed and no sender address column is needed; the
    // next test moves one patch to make that column appear.
    EXPECT_EQ(exchange.sender_word_offset, u16(1));
    EXPECT_FALSE(exchange.sender_address.has_value());
    ASSERT_TRUE(exchange.sender_instruction.has_value());
    EXPECT_TRUE(exchange.sender_instruction->is_record());
    // Only word 0 differs between the rows, so it is the single plan word carried per instance.
    ASSERT_EQ(exchange.plan_words.size(), 1u);
    EXPECT_EQ(exchange.plan_words[0].first, 0);
    // The plan addresses 0x58000, 0x58040 and 0x58080 and the active flag both vary, so both
    // become record slots.
    EXPECT_TRUE(exchange.plan_address.is_record());
    EXPECT_TRUE(exchange.active.is_record());

    const auto& gemm = std::get<Compute>(t.steps[1].step);
    EXPECT_EQ(gemm.operation, "gemm");
    // gemm appears in every instance with the same operation, so it needs neither a condition nor
    // a kernel column. Its uniform input 0x61000 is below 0x100000 and becomes an immediate
    // constant.
    EXPECT_FALSE(gemm.condition.has_value());
    EXPECT_FALSE(gemm.kernel.has_value());
    EXPECT_EQ(gemm.operands[1], TemplateValue::constant(0x61000));
    const auto& gelu = std::get<Compute>(t.steps[2].step);
    ASSERT_TRUE(gelu.condition.has_value());
    EXPECT_FALSE(gelu.kernel.has_value());
    // The gelu condition is the active column again: one slot. The instance without gelu reads
    // the first instance's input, so that column differs from the gemm outputs.
    EXPECT_EQ(*gelu.condition, exchange.active);
    // The gemm outputs are 0x60000, 0x60100 and 0x60200, while gelu reads 0x60000, 0x60000 and
    // 0x60200.
    EXPECT_NE(gelu.operands[1], gemm.operands[0]);
    // The first record_split words go to record_addresses and the rest go to
    // record_secondary_addresses.
    EXPECT_EQ(t.records[0].size(), 6u);
    EXPECT_EQ(t.record_split, 3);

    // Layout from the cursor rounded up to 4: record, patches, table.
    EXPECT_EQ(t.record_addresses, (std::vector<u32>(3, 0x60004)));
    // 0x60004 plus 3 words gives 0x60010. The three secondary words end at 0x6001C, where the
    // first patch segment begins.
    EXPECT_EQ(t.record_secondary_addresses, (std::vector<u32>(3, 0x60010)));
    ASSERT_EQ(t.patches.size(), 3u);
    // Instance 0 starts from nothing, so its patch is empty, yet each instance still has two patch
    // addresses.
    EXPECT_TRUE(t.patches[0].empty());
    EXPECT_EQ(t.patch_addresses[0], (std::vector<u32>{0x6001C, 0x60020}));
    for (const auto& addresses : t.patch_addresses) {
        EXPECT_EQ(addresses.size(), 2u);
    }
    // Record words 3 to 6 are the secondary part. The patch table follows instance 2's last
    // segment.
    const IndexRange secondary{3, 6};
    const u32 last_patch_end = t.patch_addresses[2][1] +
                               4 * u32(template_patch_storage_words_range(secondary, t.patches[2]));
    EXPECT_EQ(t.patch_table_address, last_patch_end);
    // In this non-cyclic plan the table takes 8 bytes after its address.
    EXPECT_EQ(planned->cursor, t.patch_table_address + 8);
    EXPECT_EQ(t.shared_address, 0u);
    EXPECT_EQ(t.exchange_step_count, 0u);

    // Cyclic planning adds a fourth patch that takes the last instance's record back to the first,
    // and the table grows to 12 bytes.
    const auto cyclic = plan(program, data, regions, 0x60000, true);
    ASSERT_TRUE(cyclic.has_value()) << error_of(cyclic);
    const auto& wrap = cyclic->plans[0];
    ASSERT_EQ(wrap.patches.size(), 4u);
    EXPECT_EQ(wrap.patches[3], template_record_patch(wrap.records[2], wrap.records[0]).value());
    EXPECT_EQ(cyclic->cursor, wrap.patch_table_address + 12);
}

TEST_F(RotatingRole, DifferentPatchOffsetsStoreTheSenderAddress) {
    // Instance 2's patch moves to word 2 at offset 8, so the patch position varies and the sender
    // address becomes a record column, while the expected sender_word_offset stays 1.
    data.patches[2] = StaticPlanPatch{data.addresses[2] + 8, 2, 0x5678};
    const auto planned = plan(program, data, regions);
    ASSERT_TRUE(planned.has_value()) << error_of(planned);
    const auto& exchange = std::get<Exchange>(planned->plans[0].steps[0].step);
    EXPECT_EQ(exchange.sender_word_offset, u16(1));
    ASSERT_TRUE(exchange.sender_address.has_value());
    EXPECT_TRUE(exchange.sender_address->is_record());
}

TEST_F(RotatingRole, ProfileSamplesFollowTheAlignedSteps) {
    ProfileCode profile;
    // Both flag vectors need one entry per tile step, eight here; the end of the test drops one
    // entry to hit the count check.
    profile.after_sync.assign(program.steps.size(), false);
    profile.after_step.assign(program.steps.size(), false);
    // One sample at the end of each instance's compute phase.
    for (const word step : {2, 4, 7}) {
        profile.after_step[step] = true;
    }
    const auto planned = plan(program, data, regions, 0x60000, false, &profile);
    ASSERT_TRUE(planned.has_value()) << error_of(planned);
    const auto& t = planned->plans[0];
    // No sync samples, so each of the three template steps has an empty after-sync entry.
    EXPECT_EQ(t.profile_after_sync, (std::vector<std::optional<TemplateValue>>(3)));
    EXPECT_FALSE(t.profile_after_step[0].has_value());
    // The exchange step never samples. On gemm the flags are off, on and off across the instances,
    // and gelu samples only in instances 0 and 2, so both columns vary and become records.
    ASSERT_TRUE(t.profile_after_step[1].has_value() && t.profile_after_step[2].has_value());
    EXPECT_TRUE(t.profile_after_step[1]->is_record());
    EXPECT_TRUE(t.profile_after_step[2]->is_record());

    // Seven flags for eight steps.
    profile.after_step.pop_back();
    EXPECT_EQ(error_of(plan(program, data, regions, 0x60000, false, &profile)),
              "profile boundary count differs from tile step count");
}

TEST(TemplatePlanning, AnInstanceWithoutCallsSamplesAtTheLastStepOfThePhase) {
    LoweredTileProgram program;
    // Instance 0 covers steps 0 and 1 with a gemm; instance 1 covers steps 2 and 3, and its
    // compute phase holds only an idle step.
    program.steps = {exchange_step(0, ACTIVE_ROW), call("gemm", 1, 0, 0x60000, {0x61000}),
                     exchange_step(2, ACTIVE_ROW), LoweredIdleComputeStep{OpId{1}, 3}};
    const ExchangeData data(program);
    ProfileCode profile;
    profile.after_sync.assign(4, false);
    profile.after_step = {false, true, false, true};
    // Each instance samples at the end of its compute phase: at the gemm in instance 0 and at the
    // idle step in instance 1.
    const auto planned = plan(program, data, {{"t", {{0, 2}, {2, 4}}}}, 0x60000, false, &profile);
    ASSERT_TRUE(planned.has_value()) << error_of(planned);
    // Both samples align with the gemm slot, so the column is uniform and becomes constant 1. The
    // gemm gets a condition because instance 1 has no call.
    EXPECT_EQ(planned->plans[0].profile_after_step[1], TemplateValue::constant(1));
    EXPECT_TRUE(std::get<Compute>(planned->plans[0].steps[1].step).condition.has_value());

    // Without the idle step the phase has no step of its own: the sample lands on the exchange,
    // which then counts twice.
    program.steps.pop_back();
    profile.after_sync.pop_back();
    // Three flags for the three remaining steps, with step 2, instance 1's exchange, flagged.
    profile.after_step = {false, true, true};
    // data still matches, because only a compute step was removed and both exchanges remain.
    EXPECT_EQ(error_of(plan(program, data, {{"t", {{0, 2}, {2, 4}}}}, 0x60000, false, &profile)),
              "static template profile boundary is not represented in aligned code");
}

TEST(TemplatePlanning, RegionsAndPhasesMustLineUp) {
    // Phases: exchange 0, compute 1, exchange 2 (two epochs), compute 3, compute 4, exchange 5.
    LoweredTileProgram program;
    program.steps = {exchange_step(0, ACTIVE_ROW),
                     call("gemm", 1, 0, 0x60000, {0x61000}),
                     exchange_step(2, ACTIVE_ROW),
                     exchange_step(2, ACTIVE_ROW),
                     call("gemm", 3, 0, 0x60000, {0x61000}),
                     call("gemm", 4, 0, 0x60000, {0x61000}),
                     exchange_step(5, ACTIVE_ROW)};
    const ExchangeData data(program);
    struct Case {
        std::vector<StaticTemplateRegion> regions;
        std::string error;
    };
    // The cases, in order: an empty instance list; instances out of order; a gap between phases 1
    // and 2; template b overlapping template a at phase 1; two phases against three; one exchange
    // in phase 0 against two epochs in phase 2; phases 6 and 7, which no step has; phase 4
    // (compute) against phase 5 (exchange); and a valid pair in which b's instances are the
    // single-call phases 3 and 4.
    const std::vector<Case> cases{
        {{{"t", {}}}, "template t has no instances"},
        {{{"t", {{2, 4}, {0, 2}}}},
         "template t instances must be ordered, contiguous, and non-overlapping"},
        {{{"t", {{0, 1}, {2, 3}}}},
         "template t instances must be ordered, contiguous, and non-overlapping"},
        {{{"a", {{0, 2}}}, {"b", {{1, 3}}}},
         "template b instances must be ordered, contiguous, and non-overlapping"},
        {{{"t", {{0, 2}, {2, 5}}}}, "template t instances have different phase counts"},
        {{{"t", {{0, 2}, {2, 4}}}}, "template t changes exchange epoch count in phase 0"},
        {{{"t", {{4, 6}, {6, 8}}}},
         "static template phase range does not map to contiguous tile steps"},
        {{{"t", {{4, 5}, {5, 6}}}}, "template t changes phase kind in phase 0"},
        {{{"a", {{0, 2}}}, {"b", {{3, 4}, {4, 5}}}}, "<no error>"},
    };
    for (const auto& c : cases) {
        // Each failure is tagged with the last template's name.
        EXPECT_EQ(error_of(plan(program, data, c.regions)), c.error) << c.regions.back().name;
    }
}

TEST(TemplatePlanning, ExchangeInputsMustMatchTheExchangeSteps) {
    LoweredTileProgram program;
    program.steps = {exchange_step(0, ACTIVE_ROW), exchange_step(1, ACTIVE_ROW)};
    const std::vector<StaticTemplateRegion> regions{{"t", {{0, 1}, {1, 2}}}};
    // Takes data by value, so each call plans with the current state of the vectors.
    auto with = [&](ExchangeData data) { return error_of(plan(program, data, regions)); };
    ExchangeData data(program);
    EXPECT_EQ(with(data), "<no error>");
    // With one extra entry in every vector, the address surplus is reported first. Then, as each
    // vector is trimmed back, the row surplus and the patch surplus are reported.
    data.addresses.push_back(0);
    data.rows.push_back({});
    data.patches.emplace_back();
    EXPECT_EQ(with(data), "unused exchange plan while planning static templates");
    data.addresses.pop_back();
    EXPECT_EQ(with(data), "unused exchange plan row while planning static templates");
    data.rows.pop_back();
    EXPECT_EQ(with(data), "unused exchange plan patch while planning static templates");
    // Once the patch is back in line, dropping a row leaves one row for two exchange steps.
    data.patches.pop_back();
    data.rows.pop_back();
    EXPECT_EQ(with(data), "template exchange has no normalized row");
    // Rebuilt from the program, so that only the address list is short.
    data = ExchangeData(program);
    data.addresses.pop_back();
    EXPECT_EQ(with(data), "template exchange has no plan address");
}

TEST(TemplatePlanning, CallSlotsAcceptOnlySupportedUniformAbis) {
    // Two instances share one records object across all the calls below, so slots and symbol
    // columns accumulate.
    TemplateRecords records(2);
    auto step = [&](const LoweredComputeCommand& a, const LoweredComputeCommand& b) {
        // Each instance gets one aligned command in slot 0; errors name template t, phase 3 and
        // call 0.
        const std::vector<std::vector<AlignedCommand>> aligned{{&a}, {&b}};
        return plan_template_compute_step(aligned, 0, records, "t", 3);
    };
    const auto three_and_three = call("mix", 1, 0, 0x60000, {1, 2, 3}, {4, 5, 6});
    // Three inputs with three arguments pass. No inputs, or four with four, are rejected as
    // unsupported, and a difference in argument count or ABI between instances counts as a change.
    EXPECT_TRUE(step(three_and_three, three_and_three).has_value());
    const auto no_input = call("fill", 1, 0, 0x60000, {}, {1});
    EXPECT_EQ(error_of(step(no_input, no_input)),
              "template t has unsupported compute ABI in phase 3 call 0");
    const auto eight = call("mix", 1, 0, 0x60000, {1, 2, 3, 4}, {5, 6, 7, 8});
    EXPECT_EQ(error_of(step(eight, eight)),
              "template t has unsupported compute ABI in phase 3 call 0");
    const auto two_arguments = call("mix", 1, 0, 0x60000, {1, 2, 3}, {4, 5});
    EXPECT_EQ(error_of(step(three_and_three, two_arguments)),
              "template t changes compute ABI in phase 3 call 0");
    const auto paced =
        call("mix", 1, 0, 0x60000, {1, 2, 3}, {4, 5, 6}, KernelAbi::pace(4, 4, 4, false));
    EXPECT_EQ(error_of(step(three_and_three, paced)),
              "template t changes compute ABI in phase 3 call 0");

    // Different kernels in one slot: a symbol column; a missing call reads the present one's
    // operands.
    const auto other = call("blend", 1, 0, 0x60000, {1, 2, 3}, {4, 5, 6});
    // The operation names differ, so the kernel becomes a record column of symbols, added as the
    // newest word of each instance's row.
    const auto dynamic = step(three_and_three, other).value();
    ASSERT_TRUE(dynamic.kernel.has_value());
    EXPECT_EQ(records.rows[0].back(), Word::symbol("vek_stack_mix"));
    EXPECT_EQ(records.rows[1].back(), Word::symbol("vek_stack_blend"));
    // A null command means instance 0 has no call in this slot. The step gets a condition but no
    // kernel column, and its output comes from instance 1 in both rows, so it is constant 0x60000.
    const std::vector<std::vector<AlignedCommand>> one_missing{{nullptr}, {&three_and_three}};
    const auto conditional = plan_template_compute_step(one_missing, 0, records, "t", 3).value();
    EXPECT_FALSE(conditional.kernel.has_value());
    EXPECT_TRUE(conditional.condition.has_value());
    EXPECT_EQ(conditional.operands[0], TemplateValue::constant(0x60000));

    // The sources and flags describe one instance while records and instance_steps describe two.
    const TemplateStepSources sources{{std::optional<word>(0)}};
    const std::vector<bool> flags{true};
    const std::vector<StepRange> instance_steps{{0, 1}, {1, 2}};
    EXPECT_EQ(error_of(plan_template_profile_boundaries(records, sources, instance_steps, &flags)),
              "static template source map has an invalid instance count");
}

TEST(TemplatePlanning, DataLayoutOverflowsAreReported) {
    // Two instances with a two-word record: 8 record bytes, patch segments of 1, 1, 4 and 4
    // words and one table word: 52 bytes in all.
    LoweredTileProgram program;
    program.steps = {call("gemm", 0, 0, 0x60000, {0x61000}),
                     call("gemm", 1, 0, 0x60004, {0x61004})};
    const ExchangeData data(program);
    const std::vector<StaticTemplateRegion> regions{{"t", {{0, 1}, {1, 2}}}};
    const u32 top = 0xFFFFFFFF;
    // 0xFFFFFFFD rounds up to a 4-byte boundary past 2^32.
    EXPECT_EQ(error_of(plan(program, data, regions, top - 2)),
              "static template record address overflow");
    // 0xFFFFFFF8 is aligned, but the 8 record bytes end at 2^32, which a u32 cannot hold.
    EXPECT_EQ(error_of(plan(program, data, regions, top - 7)),
              "static template record address overflow");
    // The records end at 0xFFFFFFF8, leaving no room for the 40 patch bytes.
    EXPECT_EQ(error_of(plan(program, data, regions, top - 15)),
              "static template patch address overflow");
    // Records and patches end at 0xFFFFFFFC, leaving no room for the 4-byte table word.
    EXPECT_EQ(error_of(plan(program, data, regions, top - 51)),
              "static template patch table address overflow");
    // 0xFFFFFFC8 + 52 = 0xFFFFFFFC, the highest start that fits; the returned cursor is the end of
    // the layout.
    const auto fits = plan(program, data, regions, top - 55);
    ASSERT_TRUE(fits.has_value()) << error_of(fits);
    EXPECT_EQ(fits->cursor, top - 3);
}

}  // namespace
}  // namespace vek_runtime::static_codegen
