/*
 * Tests how phase ranges map to step ranges and how static-template call slots are aligned, using
 * small hand-built lowered programs. The command and program_with_phases helpers build steps whose
 * phase, command index, input count, arguments, output address and kernel ABI are set per case.
 * The shapes and names helpers turn strings into one-letter compute shapes and back, so merges can
 * be written and compared as strings. A property test checks merge_compute_shapes against an
 * independent longest-common-subsequence count, and the alignment test checks that an instance
 * gets null in each slot it does not fill.
 */
#include "vek/runtime/static_codegen/template_alignment.hpp"
#include "vek/testing/kept_commands.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

using namespace vek_compiler;

// Every input gets tensor 1 and address 0x61000, so two commands built with the same input count
// also have equal input addresses; a test that needs a different address edits input_addresses
// afterwards.
LoweredComputeCommand command(std::string operation, word phase, word index, word inputs = 1,
                              std::vector<u32> arguments = {}, u32 output = 0x60000,
                              KernelAbi abi = KernelAbi::generic()) {
    auto key = std::make_shared<SpecializationKey>();
    key->operation = std::move(operation);
    key->abi = abi;
    KernelCommand kernel;
    kernel.specialization = std::move(key);
    kernel.inputs.assign(inputs, TensorId{1});
    kernel.arguments.assign(arguments.begin(), arguments.end());
    LoweredComputeCommand lowered;
    lowered.phase = phase;
    lowered.phase_tile_command_index = index;
    lowered.command = vek_testing::keep(std::move(kernel));
    lowered.output_address = output;
    lowered.input_addresses.assign(inputs, 0x61000);
    return lowered;
}

// Odd phases compute, even phases exchange.
LoweredTileProgram program_with_phases(std::vector<word> phases) {
    LoweredTileProgram program;
    for (const word phase : phases) {
        // Exchange steps get a null third field, and compute steps are all gelu at command index
        // 0, so only the phase tells steps apart.
        if (phase % 2 == 0) {
            program.steps.emplace_back(LoweredExchangeStep{phase, 0, nullptr});
        } else {
            program.steps.emplace_back(command("gelu", phase, 0));
        }
    }
    return program;
}

// Returns the error text, or a marker when there is no error, so one EXPECT_EQ covers both
// outcomes.
std::string error_of(const auto& result) {
    return result ? std::string("<no error>") : result.error().message;
}

TEST(TemplateAlignment, PhaseRangesMapToContiguousStepRanges) {
    struct Case {
        std::vector<word> phases;
        PhaseRange range;
        std::optional<StepRange> steps;
        std::string error;
    };
    const std::string contiguous =
        "static template phase range does not map to contiguous tile steps";
    // Phases {0,1,1,3,4} put steps 1 and 2 in phase 1. Range {1,4} spans phase 2, which has no
    // steps, and still maps to steps 1..4. A range holding only phases without steps, such as
    // {2,3} or {5,9}, maps to no steps and fails.
    const std::vector<Case> cases{
        {{0, 1, 1, 3, 4}, {1, 2}, StepRange{1, 3}, ""},
        {{0, 1, 1, 3, 4}, {0, 5}, StepRange{0, 5}, ""},
        {{0, 1, 1, 3, 4}, {1, 4}, StepRange{1, 4}, ""},
        {{0, 1, 1, 3, 4}, {2, 3}, std::nullopt, contiguous},
        {{0, 1, 1, 3, 4}, {5, 9}, std::nullopt, contiguous},
        {{0, 1, 1, 3, 4}, {2, 2}, std::nullopt, "static template phase range is empty"},
        // Phase 1 steps interleaved with a phase 3 step.
        {{1, 3, 1, 2}, {1, 2}, std::nullopt, contiguous},
    };
    for (const auto& c : cases) {
        const auto result = phase_range_to_step_range(program_with_phases(c.phases), c.range);
        if (c.steps) {
            ASSERT_TRUE(result.has_value()) << error_of(result);
            EXPECT_EQ(*result, *c.steps);
        } else {
            EXPECT_EQ(error_of(result), c.error) << c.range.start << ".." << c.range.end;
        }
    }
}

TEST(TemplateAlignment, PhaseStepRangesSplitPerPhaseWithEmptyPhases) {
    // Over phases [0,4), phase 1 has no steps and gets the empty range {2,2} where its steps would
    // lie. With phases [0,3), the two phase-3 steps fall outside the range, and the function
    // reports this as misordered steps.
    const auto program = program_with_phases({0, 0, 2, 3, 3});
    EXPECT_EQ(phase_step_ranges(program, {0, 5}, {0, 4}).value(),
              (std::vector<StepRange>{{0, 2}, {2, 2}, {2, 3}, {3, 5}}));
    EXPECT_EQ(error_of(phase_step_ranges(program, {0, 5}, {0, 3})),
              "static template steps are not ordered by phase");
}

std::vector<ComputeShape> shapes(const std::string& names) {
    std::vector<ComputeShape> result;
    // Each shape's operation views one character of `names`, so the string must outlive the
    // returned shapes; the tests pass named strings for that reason.
    for (const char& c : names) {
        result.push_back(ComputeShape{std::string_view(&c, 1), 0, 1, 0, KernelAbi::generic()});
    }
    return result;
}

std::string names(const std::vector<ComputeShape>& merged) {
    std::string result;
    for (const auto& shape : merged) {
        result += shape.operation;
    }
    return result;
}

TEST(TemplateAlignment, MergeTakesTheLeftElementOnTies) {
    // AB and BA share only one letter in order, so the merge needs 3 slots. At the start, A from
    // the left ties with B from the right, and A wins.
    const std::string left = "AB";
    const std::string right = "BA";
    EXPECT_EQ(names(merge_compute_shapes(shapes(left), shapes(right))), "ABA");
    // These strings have a longest common subsequence of length 4, so a shortest supersequence has
    // 7 + 6 - 4 = 9 letters.
    const std::string a = "ABCBDAB";
    const std::string b = "BDCABA";
    EXPECT_EQ(names(merge_compute_shapes(shapes(a), shapes(b))).size(), 9u);
}

// Greedy matching: advancing through `part` at each equal letter of `whole` finds a subsequence
// whenever one exists.
bool is_subsequence(const std::string& part, const std::string& whole) {
    word i = 0;
    for (const char c : whole) {
        if (i < part.size() && part[i] == c) {
            ++i;
        }
    }
    return i == part.size();
}

// t[i][j] is the longest common subsequence of the first i letters of a and the first j letters of
// b.
word lcs_length(const std::string& a, const std::string& b) {
    std::vector<std::vector<word>> t(a.size() + 1, std::vector<word>(b.size() + 1, 0));
    for (word i = 1; i <= a.size(); ++i) {
        for (word j = 1; j <= b.size(); ++j) {
            t[i][j] =
                a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
        }
    }
    return t[a.size()][b.size()];
}

RC_GTEST_PROP(TemplateAlignment, MergeIsAShortestCommonSupersequence, ()) {
    const auto letter = rc::gen::elementOf(std::string("ABCD"));
    const auto left = *rc::gen::container<std::string>(letter);
    const auto right = *rc::gen::container<std::string>(letter);
    const auto merged = names(merge_compute_shapes(shapes(left), shapes(right)));
    RC_ASSERT(is_subsequence(left, merged));
    RC_ASSERT(is_subsequence(right, merged));
    // A common supersequence is shortest exactly when its length is |left| + |right| - LCS, so
    // this ties the merge to an independent count.
    RC_ASSERT(merged.size() == left.size() + right.size() - lcs_length(left, right));
}

TEST(TemplateAlignment, AlignedSlotsFollowShapesIncludingTheCommandIndex) {
    const auto gemm = command("gemm", 1, 0);
    const auto add = command("add", 1, 1);
    const auto gelu = command("gelu", 1, 2);
    // This has the same shape as gemm despite its other output address, because shapes leave
    // addresses out. The second instance therefore shares slots with the first and gets null in
    // the add slot.
    const auto gemm_b = command("gemm", 1, 0, 1, {}, 0x70000);
    const auto gelu_b = command("gelu", 1, 2, 1, {}, 0x70000);
    const std::vector<std::vector<AlignedCommand>> subsequence{{&gemm, &add, &gelu},
                                                               {&gemm_b, &gelu_b}};
    EXPECT_EQ(align_template_commands(subsequence),
              (std::vector<std::vector<AlignedCommand>>{{&gemm, &add, &gelu},
                                                        {&gemm_b, nullptr, &gelu_b}}));
    const std::vector<std::vector<AlignedCommand>> identical{{&gemm, &add}, {&gemm_b, &add}};
    // Equal shapes throughout give one slot per command and no nulls.
    EXPECT_EQ(align_template_commands(identical), identical);

    // The same kernel at different command indices takes two slots, one per instance.
    const auto gelu_first = command("gelu", 1, 0);
    const auto gelu_second = command("gelu", 1, 1);
    const auto add_first = command("add", 1, 0);
    // gelu at index 0 and gelu at index 1 differ in shape, so nothing matches. The tie-break puts
    // the left gelu slot before the right instance's two slots.
    const std::vector<std::vector<AlignedCommand>> moved{{&gelu_first}, {&add_first, &gelu_second}};
    EXPECT_EQ(align_template_commands(moved),
              (std::vector<std::vector<AlignedCommand>>{{&gelu_first, nullptr, nullptr},
                                                        {nullptr, &add_first, &gelu_second}}));
}

TEST(TemplateAlignment, ComputeShapeAndSameComputeAbi) {
    // Command index 2, two inputs and one argument give the shape {gemm, 2, 2, 1, abi}. In the
    // next comparison only one size of the ABI differs, and that alone separates the shapes.
    const auto base = command("gemm", 1, 2, 2, {7}, 0x60000, KernelAbi::pace(64, 64, 64, false));
    EXPECT_EQ(compute_shape(base),
              (ComputeShape{"gemm", 2, 2, 1, KernelAbi::pace(64, 64, 64, false)}));
    EXPECT_NE(compute_shape(base), compute_shape(command("gemm", 1, 2, 2, {7}, 0x60000,
                                                         KernelAbi::pace(64, 64, 32, false))));

    // Phase and command index do not matter; name, output, inputs and arguments do.
    EXPECT_TRUE(same_compute_abi(base, command("gemm", 3, 0, 2, {7}, 0x60000)));
    EXPECT_FALSE(same_compute_abi(base, command("gelu", 1, 2, 2, {7}, 0x60000)));
    EXPECT_FALSE(same_compute_abi(base, command("gemm", 1, 2, 2, {7}, 0x60004)));
    EXPECT_FALSE(same_compute_abi(base, command("gemm", 1, 2, 1, {7}, 0x60000)));
    EXPECT_FALSE(same_compute_abi(base, command("gemm", 1, 2, 2, {8}, 0x60000)));
    // The input count is the same but the second input address has changed, which shows that input
    // addresses are compared too.
    auto moved_input = base;
    moved_input.input_addresses[1] = 0x62000;
    EXPECT_FALSE(same_compute_abi(base, moved_input));
}

}  // namespace
}  // namespace vek_runtime::static_codegen
