/*
 * Tests the run planner on programs built from alternating exchange and compute steps. The tests
 * cover active bits and table alignment, which calls break or prevent a run, phase exclusions, and
 * each error path including address overflow near the top of the 32-bit space. Helpers build
 * exchange steps with a chosen active state, compute steps from a Call description that defaults
 * to one argument-free two-input call, and whole alternating programs where each step's index
 * equals its phase, so phase ranges in the tests also name step indices.
 */
#include "vek/runtime/static_codegen/exchange_compute_runs.hpp"
#include "vek/testing/kept_commands.hpp"

#include <gtest/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

using vek_compiler::KernelCommand;
using vek_compiler::LoweredComputeCommand;
using vek_compiler::LoweredExchangeStep;
using vek_compiler::LoweredTileProgram;
using vek_compiler::LoweredTileStep;
using vek_compiler::SpecializationKey;

template <class T>
std::string error_text(const std::expected<T, RuntimeError>& result) {
    // Gives the error message, or a marker text on success, so both outcomes compare as strings.
    return result ? std::string("<no error>") : result.error().message;
}

LoweredTileStep exchange(word phase, bool active) {
    // The expectations below rely on the first word list making the planner treat the exchange as
    // active and the second as inactive.
    const std::vector<u32> words = active ? std::vector<u32>{0x41800003, 0x43A00000}
                                          : std::vector<u32>{0x40C00000, 0x41800001, 0x43A00000};
    return LoweredExchangeStep{phase, 0, std::make_shared<const std::vector<u32>>(words)};
}

struct Call {
    // The defaults together form one call that can start a run, and each test case changes one
    // field.
    std::string operation = "add_f16";
    u32 output = 0x60000;
    std::vector<u32> inputs{0x50000, 0x61000};
    std::vector<u32> arguments;
};

LoweredTileStep compute(word phase, const Call& call = {}) {
    auto key = std::make_shared<SpecializationKey>();
    key->operation = call.operation;
    auto command = std::make_shared<KernelCommand>();
    command->arguments.assign(call.arguments.begin(), call.arguments.end());
    command->specialization = key;
    // Inputs get tensor ids 1, 2 and so on, one per input address.
    for (word i = 0; i < call.inputs.size(); ++i) {
        command->inputs.push_back(vek_compiler::TensorId{i + 1});
    }
    LoweredComputeCommand lowered;
    lowered.phase = phase;
    lowered.command = vek_testing::keep(std::move(*command));
    lowered.output_address = call.output;
    lowered.input_addresses.assign(call.inputs.begin(), call.inputs.end());
    return lowered;
}

// Exchanges at even phases alternating with one call each at the odd phase after.
LoweredTileProgram alternating(std::vector<bool> active, std::vector<Call> calls = {}) {
    LoweredTileProgram program;
    for (word k = 0; k < active.size(); ++k) {
        // Exchange k sits at step and phase 2k, its call at 2k + 1.
        program.steps.push_back(exchange(2 * k, active[k]));
        program.steps.push_back(compute(2 * k + 1, k < calls.size() ? calls[k] : Call{}));
    }
    return program;
}

// Word aligned, one per exchange of a three-pair program.
const std::vector<u32> PLANS{0x52000, 0x52020, 0x52040};

TEST(ExchangeComputeRuns, OneRunWithActiveBitsAndAnAlignedTable) {
    const auto program = alternating({true, false, true});
    // Cursor 0x53002 is not word aligned, so the table moves up to 0x53004; the first and third
    // exchanges are active, so their entries gain bit 0.
    auto planned = plan_exchange_compute_runs(program, PLANS, 0x53002, true, {});
    ASSERT_TRUE(planned) << planned.error().message;
    ASSERT_EQ(planned->runs.size(), 1u);
    EXPECT_EQ(planned->runs[0], (ExchangeComputeRun{0, 3, 0x53004, {0x52001, 0x52020, 0x52041}}));
    EXPECT_EQ(planned->cursor, 0x53004u + 12);
    EXPECT_EQ(
        run_table_bytes(planned->runs[0]),
        (std::vector<u8>{0x01, 0x20, 0x05, 0x00, 0x20, 0x20, 0x05, 0x00, 0x41, 0x20, 0x05, 0x00}));

    // Disabled: nothing, whatever the program and addresses.
    EXPECT_EQ(plan_exchange_compute_runs(program, std::vector<u32>{1, 2, 3, 4}, 0x53002, false, {}),
              (ExchangeComputeRuns{{}, 0x53002}));
}

TEST(ExchangeComputeRuns, CallsThatAreNotOneArgumentFreeTwoInputCallStayUnrolled) {
    const Call base;
    Call with_arguments;
    with_arguments.arguments = {4};
    Call three_inputs;
    three_inputs.inputs = {0x50000, 0x61000, 0x62000};
    Call other_operation;
    other_operation.operation = "mul_f16";
    Call other_output;
    other_output.output = 0x60100;
    Call other_inputs;
    other_inputs.inputs = {0x61000, 0x50000};
    // Each case has two pairs that would form a run but for the named difference, so no run is
    // planned and the cursor stays put.
    const std::vector<std::pair<const char*, std::vector<Call>>> cases{
        {"arguments", {with_arguments, with_arguments}},
        {"three inputs", {three_inputs, three_inputs}},
        {"operation", {base, other_operation}},
        {"output", {base, other_output}},
        {"inputs", {base, other_inputs}},
        {"arguments differ", {base, with_arguments}},
    };
    for (const auto& [name, calls] : cases) {
        auto planned = plan_exchange_compute_runs(alternating({true, true}, calls),
                                                  std::span(PLANS).first(2), 0x53000, true, {});
        ASSERT_TRUE(planned) << name;
        EXPECT_EQ(*planned, (ExchangeComputeRuns{{}, 0x53000})) << name;
    }
    // A single pair, even followed by more steps.
    auto program = alternating({true});
    // The steps become exchange 0, call 1, exchanges 2 and 4; the pair cannot extend because step
    // 3 is no call, leaving one iteration.
    program.steps.push_back(exchange(2, true));
    program.steps.push_back(exchange(4, true));
    EXPECT_EQ(plan_exchange_compute_runs(program, PLANS, 0x53000, true, {}),
              (ExchangeComputeRuns{{}, 0x53000}));
}

TEST(ExchangeComputeRuns, RunsSplitWhereTheCallChangesAndTablesFollowEachOther) {
    Call other;
    other.operation = "mul_f16";
    // The first run stops at step 4 because the call there differs, and the second starts at that
    // step. Its table begins at 0x53008, where the first one's two entries from 0x53000 end. Both
    // later exchanges are inactive, so their entries keep bit 0 clear.
    const auto program = alternating({true, true, false, false}, {{}, {}, other, other});
    const std::vector<u32> plans{0x52000, 0x52010, 0x52020, 0x52030};
    auto planned = plan_exchange_compute_runs(program, plans, 0x53000, true, {});
    ASSERT_TRUE(planned) << planned.error().message;
    EXPECT_EQ(planned->runs,
              (std::vector<ExchangeComputeRun>{{0, 2, 0x53000, {0x52001, 0x52011}},
                                               {4, 2, 0x53008, {0x52020, 0x52030}}}));
    EXPECT_EQ(planned->cursor, 0x53010u);
}

TEST(ExchangeComputeRuns, ExcludedExchangesNeitherStartNorExtendARun) {
    const auto program = alternating({true, true, true, true});
    const std::vector<u32> plans{0x52000, 0x52010, 0x52020, 0x52030};
    // Returns each run's start step and iteration count for the given exclusions.
    const auto runs = [&](std::vector<PhaseRange> excluded) {
        auto planned = plan_exchange_compute_runs(program, plans, 0x53000, true, excluded);
        EXPECT_TRUE(planned) << planned.error().message;
        std::vector<std::pair<word, word>> found;
        for (const auto& run : planned->runs) {
            found.emplace_back(run.start_step, run.iterations);
        }
        return found;
    };
    using Found = std::vector<std::pair<word, word>>;
    EXPECT_EQ(runs({}), (Found{{0, 4}}));
    // {0, 2} removes exchange 0, so the run starts at step 2 with the remaining three pairs; {6,
    // 8} cuts off the last pair instead.
    EXPECT_EQ(runs({{0, 2}}), (Found{{2, 3}}));
    EXPECT_EQ(runs({{6, 8}}), (Found{{0, 3}}));
    // With exchanges 2 and 6 excluded, the pairs at steps 0 and 4 are each left alone and cannot
    // form a run.
    EXPECT_EQ(runs({{2, 3}, {6, 7}}), (Found{}));
    // Excluding exchange 4 ends the run after two pairs, and the last pair alone cannot start
    // another.
    EXPECT_EQ(runs({{4, 5}}), (Found{{0, 2}}));
    // Excluding only compute phases changes nothing.
    EXPECT_EQ(runs({{1, 2}, {3, 4}}), (Found{{0, 4}}));
}

TEST(ExchangeComputeRuns, Errors) {
    const auto program = alternating({true, false, true});
    // Four addresses for three exchanges leave one unused.
    EXPECT_EQ(error_text(plan_exchange_compute_runs(
                  program, std::vector<u32>{0x52000, 0x52020, 0x52040, 0x52060}, 0, true, {})),
              "unused exchange plan while finding compact compute runs");
    // With two addresses, the third exchange, inside the run, has none.
    EXPECT_EQ(
        error_text(plan_exchange_compute_runs(program, std::span(PLANS).first(2), 0, true, {})),
        "compact compute run exchange has no plan address");
    // 0x52022 is not a multiple of 4.
    EXPECT_EQ(error_text(plan_exchange_compute_runs(
                  program, std::vector<u32>{0x52000, 0x52022, 0x52040}, 0, true, {})),
              "exchange plan address is not word aligned");
    // Missing addresses do not matter where no run needs them.
    EXPECT_TRUE(plan_exchange_compute_runs(alternating({true}), {}, 0, true, {}));

    // 0xFFFFFFF0 is aligned, and the three 4-byte entries end exactly at 0xFFFFFFFC.
    auto at_top = plan_exchange_compute_runs(program, PLANS, 0xFFFFFFF0, true, {});
    ASSERT_TRUE(at_top) << at_top.error().message;
    EXPECT_EQ(at_top->cursor, 0xFFFFFFFCu);
    const char* overflow = "compact exchange/compute run table address overflow";
    // 0xFFFFFFF1 rounds up to 0xFFFFFFF4, whose 12-byte table would reach 2^32; 0xFFFFFFFE fails
    // earlier, in the rounding itself.
    EXPECT_EQ(error_text(plan_exchange_compute_runs(program, PLANS, 0xFFFFFFF1, true, {})),
              overflow);
    EXPECT_EQ(error_text(plan_exchange_compute_runs(program, PLANS, 0xFFFFFFFE, true, {})),
              overflow);
}

}  // namespace
}  // namespace vek_runtime::static_codegen
