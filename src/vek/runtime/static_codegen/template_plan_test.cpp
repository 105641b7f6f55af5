/*
 * Exercises the template plan functions on a fixture with two instances, each one exchange
 * followed by one gemm call, whose differing values sit in per-instance record columns and a
 * shared table. Each test starts from a plan that validates, changes one thing at a time, and
 * checks the exact message. The order of the checks inside the validators is therefore part of
 * what is tested. The compaction test traces how step indices shift over an eight-step program.
 */
#include "vek/runtime/static_codegen/template_plan.hpp"
#include "vek/testing/kept_commands.hpp"

#include <gtest/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

using namespace vek_compiler;
using Word = StaticTemplateRecordWord;
using Exchange = StaticTemplateStep::Exchange;
using Compute = StaticTemplateStep::Compute;

// Success maps to "<no error>", so passing and failing results are compared in the same EXPECT_EQ.
std::string error_of(const auto& result) {
    return result ? std::string("<no error>") : result.error().message;
}

// Each call has one input at 0x61000 and no arguments; only the phase and the output address vary.
LoweredComputeCommand gemm(word phase, u32 output) {
    auto key = std::make_shared<SpecializationKey>();
    key->operation = "gemm";
    KernelCommand kernel;
    kernel.specialization = std::move(key);
    kernel.inputs = {TensorId{1}};
    LoweredComputeCommand lowered;
    lowered.phase = phase;
    lowered.command = vek_testing::keep(std::move(kernel));
    lowered.output_address = output;
    lowered.input_addresses = {0x61000};
    return lowered;
}

ExchangeRow row(std::vector<u32> words) {
    return std::make_shared<const std::vector<u32>>(std::move(words));
}

// Two instances of (exchange, gemm): the rows differ in word 1, the outputs differ.
struct TemplatePlanFixture : ::testing::Test {
    // Steps 0 and 2 are exchanges and steps 1 and 3 are gemm calls. The rows differ only in word 1
    // (0x11 against 0x22), and the outputs are 0x60000 and 0x60100.
    LoweredTileProgram program{
        0,
        {LoweredExchangeStep{0, 0, row({0x41800003, 0x11, 0x43A00000})}, gemm(1, 0x60000),
         LoweredExchangeStep{2, 0, row({0x41800003, 0x22, 0x43A00000})}, gemm(3, 0x60100)}};
    StaticTemplatePlan plan = [] {
        StaticTemplatePlan p;
        p.name = "layers";
        p.instance_steps = {{0, 2}, {2, 4}};
        // One column per instance: slot 0 is the gemm output address and slot 1 is exchange row
        // word 1.
        p.records = {{Word::value(0x60000), Word::value(0x11)},
                     {Word::value(0x60100), Word::value(0x22)}};
        // Slot 0 is a symbol with the runtime kernel prefix, slot 1 is one without it, and slot 2
        // is the plan address shared by both instances.
        p.shared = {Word::symbol("vek_stack_gemm"), Word::symbol("gemm"), Word::value(0x58000)};
        Exchange exchange;
        // Only word 1 is listed, because it is the only word in which the two rows differ.
        exchange.plan_words = {{1, TemplateValue::record(1)}};
        exchange.plan_address = TemplateValue::shared(2);
        exchange.active = TemplateValue::constant(1);
        p.steps.push_back({exchange});
        p.steps.push_back({Compute{"gemm",
                                   KernelAbi::generic(),
                                   1,
                                   {TemplateValue::record(0), TemplateValue::constant(0x61000)},
                                   std::nullopt,
                                   std::nullopt}});
        return p;
    }();
    // Indexed by program step; step 1, a gemm call, has no plan address.
    std::vector<std::optional<u32>> addresses{0x58000, std::nullopt, 0x58000};
    // The spans view the row vectors held by the program's shared pointers, so they stay valid
    // while the program lives.
    std::vector<std::optional<std::span<const u32>>> rows{
        *std::get<LoweredExchangeStep>(program.steps[0]).row, std::nullopt,
        *std::get<LoweredExchangeStep>(program.steps[2]).row};
    // Left empty, so every step has no sender patch until a test fills it.
    std::vector<std::optional<StaticPlanPatch>> patches;

    Exchange& exchange() { return std::get<Exchange>(plan.steps[0].step); }
    Compute& compute() { return std::get<Compute>(plan.steps[1].step); }
    std::string exchange_error() {
        return error_of(
            validate_template_exchange_expansion(program, plan, addresses, rows, patches));
    }
};

TEST_F(TemplatePlanFixture, InstanceValuesResolveThroughRecordsAndSharedTable) {
    EXPECT_EQ(template_instance_word(plan, 1, TemplateValue::constant(7)), Word::value(7));
    // Instance 1's record column holds 0x22 in slot 1.
    EXPECT_EQ(template_instance_word(plan, 1, TemplateValue::record(1)), Word::value(0x22));
    EXPECT_EQ(template_instance_word(plan, 0, TemplateValue::shared(0)),
              Word::symbol("vek_stack_gemm"));
    EXPECT_EQ(template_instance_value(plan, 0, TemplateValue::shared(2)), 0x58000u);
    // Each column has only slots 0 and 1, so slot 2 is missing.
    EXPECT_EQ(error_of(template_instance_word(plan, 0, TemplateValue::record(2))),
              "static template value references a missing record slot");
    EXPECT_EQ(error_of(template_instance_value(plan, 0, TemplateValue::shared(3))),
              "static template value references a missing shared slot");
    // Shared slot 0 holds a symbol, which has no numeric value.
    EXPECT_EQ(error_of(template_instance_value(plan, 0, TemplateValue::shared(0))),
              "static template address resolves to a symbol");
}

TEST_F(TemplatePlanFixture, ComputeExpansionMatchesOrNamesTheFirstDifference) {
    EXPECT_TRUE(validate_template_compute_expansion(program, plan).has_value());

    struct Case {
        std::function<void(Compute&)> change;
        std::string error;
    };
    // Each case is applied to a fresh copy of the plan, so the cases do not affect one another.
    const std::vector<Case> cases{
        {[](Compute& c) { c.operands[1] = TemplateValue::constant(0x61004); },
         "static template layers instance 0 compute call 0 does not match the lowered tile "
         "program"},
        {[](Compute& c) { c.input_count = 2; },
         "static template layers instance 0 compute call 0 does not match the lowered tile "
         "program"},
        {[](Compute& c) { c.condition = TemplateValue::record(1); }, "<no error>"},
        {[](Compute& c) { c.condition = TemplateValue::constant(0); },
         "static template layers instance 0 expands to 0 compute calls, expected 1"},
        {[](Compute& c) { c.kernel = TemplateValue::shared(0); }, "<no error>"},
        {[](Compute& c) { c.kernel = TemplateValue::shared(2); },
         "static template dynamic kernel is not symbolic"},
        {[](Compute& c) { c.kernel = TemplateValue::constant(0); },
         "static template dynamic kernel is not symbolic"},
        {[](Compute& c) { c.kernel = TemplateValue::shared(1); },
         "static template dynamic kernel has no runtime prefix"},
        {[](Compute& c) { c.operands[0] = TemplateValue::record(5); },
         "static template value references a missing record slot"},
    };
    for (const auto& c : cases) {
        auto changed = plan;
        c.change(std::get<Compute>(changed.steps[1].step));
        EXPECT_EQ(error_of(validate_template_compute_expansion(program, changed)), c.error);
    }
    // A call the condition skips is not expected from that instance.
    auto conditional = plan;
    // Slot 2 is 1 for instance 0 and 0 for instance 1. After dropping the last gemm and narrowing
    // instance 1 to step 2, which holds only an exchange, instance 1 expects no call, and its
    // skipped call matches that.
    conditional.records[1].push_back(Word::value(0));
    conditional.records[0].push_back(Word::value(1));
    std::get<Compute>(conditional.steps[1].step).condition = TemplateValue::record(2);
    program.steps.pop_back();
    conditional.instance_steps[1] = {2, 3};
    EXPECT_TRUE(validate_template_compute_expansion(program, conditional).has_value());
}

TEST_F(TemplatePlanFixture, ExchangeExpansionChecksWordsControlAndSenderPatches) {
    EXPECT_EQ(exchange_error(), "<no error>");

    exchange().plan_words.clear();
    // Word 1 differs between instances but is no longer listed.
    EXPECT_EQ(exchange_error(),
              "static template layers exchange 0 dynamic plan word 1 representation differs from "
              "the lowered tile program");
    exchange().plan_words = {{0, TemplateValue::constant(0)}, {1, TemplateValue::record(1)}};
    // Word 0 is the same in both rows, so listing it is rejected; word 0 is checked before word 1.
    EXPECT_EQ(exchange_error(),
              "static template layers exchange 0 dynamic plan word 0 representation differs from "
              "the lowered tile program");
    exchange().plan_words = {{1, TemplateValue::record(0)}};
    // Word 1 is still listed, but record slot 0 resolves to 0x60000 rather than 0x11.
    EXPECT_EQ(exchange_error(),
              "static template layers instance 0 exchange 0 plan word 1 does not match the "
              "lowered tile program");
    exchange().plan_words = {{1, TemplateValue::record(1)}};

    exchange().active = TemplateValue::constant(0);
    // The row is active, so the active value must be 1.
    EXPECT_EQ(exchange_error(),
              "static template layers instance 0 exchange 0 control does not match the lowered "
              "tile program");
    exchange().active = TemplateValue::constant(1);
    addresses[2] = 0x58100;
    // Instance 0 still matches the shared address 0x58000; only instance 1's step now differs.
    EXPECT_EQ(exchange_error(),
              "static template layers instance 1 exchange 0 control does not match the lowered "
              "tile program");
    addresses[2].reset();
    EXPECT_EQ(exchange_error(), "static template exchange has no plan address");
    addresses[2] = 0x58000;
    rows[2].reset();
    // The missing row is found before any per-instance check.
    EXPECT_EQ(exchange_error(), "static template exchange has no normalized row");
    rows[2] = *std::get<LoweredExchangeStep>(program.steps[2]).row;

    // Instance 1 patches word 2 of its plan.
    patches.assign(3, std::nullopt);
    // The patch sits at step 2, instance 1's exchange: 0x58000 + 4·2 = 0x58008, the byte address
    // of word 2.
    patches[2] = StaticPlanPatch{0x58008, 2, 0xABC};
    EXPECT_EQ(exchange_error(),
              "static template layers instance 1 exchange 0 omits a sender patch");
    // Shared slot 3 gives 0x100ABC to both instances. Instance 0 has no patch, so it must resolve
    // the instruction to 0.
    plan.shared.push_back(Word::value(0x100ABC));
    exchange().sender_instruction = TemplateValue::shared(3);
    EXPECT_EQ(exchange_error(),
              "static template layers instance 0 exchange 0 sender instruction does not match the "
              "lowered tile program");
    // Slot 2 is 0 for instance 0 and 0xABC for instance 1, so both instructions match. Instance 1
    // then fails because no sender word offset is set.
    plan.records[0].push_back(Word::value(0));
    plan.records[1].push_back(Word::value(0xABC));
    exchange().sender_instruction = TemplateValue::record(2);
    EXPECT_EQ(exchange_error(),
              "static template layers instance 1 exchange 0 sender offset does not address the "
              "lowered plan word");
    exchange().sender_word_offset = 2;
    EXPECT_EQ(exchange_error(), "<no error>");
    exchange().sender_address = TemplateValue::constant(0x58004);
    EXPECT_EQ(exchange_error(),
              "static template layers instance 1 exchange 0 sender address does not match the "
              "lowered tile program");
    exchange().sender_address = TemplateValue::constant(0x58008);
    EXPECT_EQ(exchange_error(), "<no error>");

    // Instance 1's range now holds only the gemm at step 3: zero exchanges against the template's
    // one.
    plan.instance_steps[1] = {3, 4};
    EXPECT_EQ(exchange_error(),
              "static template layers exchange count differs from the lowered tile program");
}

TEST(TemplateCompaction, EachTemplateBecomesOneStepAndLaterRangesShift) {
    LoweredTileProgram program;
    for (word phase = 0; phase < 8; ++phase) {
        if (phase % 2 == 0) {
            program.steps.emplace_back(LoweredExchangeStep{phase, 0, nullptr});
        } else {
            program.steps.emplace_back(gemm(phase, 0x60000));
        }
    }
    std::vector<StaticTemplatePlan> templates(2);
    templates[0].instance_steps = {{1, 3}, {3, 5}};
    templates[1].instance_steps = {{5, 6}, {6, 7}};
    ASSERT_TRUE(compact_template_instances(program, templates).has_value());
    // Eight steps become five after the first template and four after the second.
    ASSERT_EQ(program.steps.size(), 4u);
    EXPECT_EQ(templates[0].instance_steps, (std::vector<StepRange>{{1, 2}}));
    EXPECT_EQ(templates[1].instance_steps, (std::vector<StepRange>{{2, 3}}));
    // The first template covers steps 1 to 4, with exchanges at 2 and 4. The second, shifted by 3,
    // covers positions 2 and 3, where only original step 6 is an exchange.
    EXPECT_EQ(templates[0].exchange_step_count, 2u);
    EXPECT_EQ(templates[1].exchange_step_count, 1u);
    const auto* placeholder = std::get_if<LoweredIdleComputeStep>(&program.steps[2]);
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->op.value, ALL_ONES);
    // The second placeholder keeps the phase 5 of original step 5.
    EXPECT_EQ(placeholder->phase, 5u);
    EXPECT_EQ(std::get<LoweredIdleComputeStep>(program.steps[1]).phase, 1u);

    // A template past the end fails; the one before it stays compacted.
    std::vector<StaticTemplatePlan> more(2);
    // more[0] collapses positions 0 and 1, leaving three steps; more[1] then starts at 9 - 1 = 8,
    // which is past the end.
    more[0].instance_steps = {{0, 2}};
    more[1].instance_steps = {{9, 10}};
    EXPECT_EQ(error_of(compact_template_instances(program, more)),
              "template compaction starts outside the tile program");
    EXPECT_EQ(program.steps.size(), 3u);
    EXPECT_EQ(more[0].instance_steps, (std::vector<StepRange>{{0, 1}}));
}

}  // namespace
}  // namespace vek_runtime::static_codegen
