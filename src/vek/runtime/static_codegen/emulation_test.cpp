// Emitted programs run in the tile emulator: the calls they make are the lowered program's.

#include <gtest/gtest.h>

#include "vek/exchange/instruction.hpp"
#include "vek/runtime/static_codegen/program_emission.hpp"
#include "vek/runtime/static_codegen/template_emission.hpp"
#include "vek/runtime/static_codegen/template_patches.hpp"
#include "vek/support/try.hpp"
#include "vek/testing/emulation_print.hpp"
#include "vek/testing/kept_commands.hpp"

namespace vek_runtime::static_codegen {
namespace {

using namespace vek_compiler;
using vek_runtime::emulation::EmulatedBarrier;
using vek_runtime::emulation::EmulatedEvent;
using vek_runtime::emulation::EmulatedHostCall;
using vek_runtime::emulation::EmulatedKernelCall;
using vek_runtime::emulation::EmulatedPlanCall;
using vek_runtime::emulation::EmulatedSample;
using vek_runtime::emulation::TileEmulator;
using Value = TemplateValue;
using Word = StaticTemplateRecordWord;

// BASE is where emitted or hand-made code is loaded; the 0x70000 and 0x71000 addresses are what
// runtime_symbols maps each runtime entry point and kernel to.
constexpr u32 BASE = 0x40000;
constexpr u32 BARRIER = 0x70000;
constexpr u32 COMPLETE = 0x70010;
constexpr u32 REPEAT = 0x70020;
constexpr u32 RUN = 0x70030;
constexpr u32 PATCH = 0x70040;
constexpr u32 SAMPLE = 0x70050;
constexpr u32 SAMPLE_NEXT = 0x70060;
constexpr u32 HOST_RUN_ADDRESS = 0x70070;
constexpr u32 GEMM = 0x71000;
constexpr u32 ADD = 0x71100;
// Plans are placed from PLANS, 0x100 apart; template records and the run table go at DATA.
constexpr u32 PLANS = 0x58000;
constexpr u32 DATA = 0x6C000;

// First word of every inactive plan row in these tests.
constexpr u32 INACTIVE_FIRST = 0x40C00000;
// A word a sender patch stores into a plan, and what the plan holds before.
constexpr u32 SEND_WORD = 0x78000000;
// Word 2 of each active row as laid, before any sender patch.
constexpr u32 UNPATCHED = 0x40A00000;

// Each symbol emitted code may call gets its own address, and every emulator here is built from
// this same map.
RuntimeSymbols runtime_symbols() {
    return {{std::string(WORKER_BARRIER.symbol), BARRIER},
            {std::string(COMPLETE_SYMBOL), COMPLETE},
            {std::string(REPEAT_CALL.symbol), REPEAT},
            {std::string(HOST_RUN.symbol), HOST_RUN_ADDRESS},
            {std::string(EXCHANGE_COMPUTE_RUN.symbol), RUN},
            {std::string(TEMPLATE_PATCH.symbol), PATCH},
            {std::string(SAMPLE_CYCLE.symbol), SAMPLE},
            {std::string(SAMPLE_CYCLE_NEXT.symbol), SAMPLE_NEXT},
            {kernel_symbol("gemm"), GEMM},
            {kernel_symbol("add"), ADD}};
}

// Text for assertion output; a successful result has no error to show.
std::string error_of(const auto& result) {
    return result ? std::string("<no error>") : result.error().message;
}

ExchangeRow row(std::vector<u32> words) {
    return std::make_shared<const std::vector<u32>>(std::move(words));
}

// Four words: entry, payload, the word 2 a sender patch may overwrite, and return.
std::vector<u32> active_row(u32 payload) {
    return {vek_exchange::ENTRY_WORD, payload, UNPATCHED, vek_exchange::RETURN_WORD};
}

// Every test kernel runs on tile 3; command.inputs is only sized, while the operand addresses go
// into input_addresses.
LoweredComputeCommand kernel(std::string operation, u32 output, std::vector<u32> inputs,
                             std::vector<u32> arguments = {}) {
    auto key = std::make_shared<SpecializationKey>();
    key->operation = std::move(operation);
    KernelCommand command;
    command.tile = 3;
    command.specialization = std::move(key);
    command.inputs.resize(inputs.size());
    command.arguments.assign(arguments.begin(), arguments.end());
    LoweredComputeCommand lowered;
    lowered.command = vek_testing::keep(std::move(command));
    lowered.output_address = output;
    lowered.input_addresses.assign(inputs.begin(), inputs.end());
    return lowered;
}

// Records at `cursor`, then each patch's segments, then the patch table, as planning lays them.
void lay_out_template(StaticTemplatePlan& plan, bool cyclic) {
    const word instances = plan.records.size();
    const word length = plan.records[0].size();
    // Patch 0 is empty and patch i turns record i-1 into record i; the cyclic patch turns the last
    // record back into record 0, so a later invocation starts from instance 0.
    plan.patches.assign(1, {});
    for (word i = 1; i < instances; ++i) {
        plan.patches.push_back(*template_record_patch(plan.records[i - 1], plan.records[i]));
    }
    if (cyclic) {
        plan.patches.push_back(*template_record_patch(plan.records.back(), plan.records[0]));
    }
    plan.record_addresses.assign(instances, DATA);
    // The secondary segment starts right after the record_split primary words, so the record copy
    // is one contiguous run: with split 3, at DATA + 12.
    plan.record_secondary_addresses.assign(instances, DATA + 4 * u32{plan.record_split});
    u32 running = DATA + 4 * static_cast<u32>(length);
    const auto segments = template_patch_ranges(length, plan.record_split);
    plan.patch_addresses.clear();
    // Every patch, the empty one included, gets one address per segment, each laid right after the
    // one before.
    for (const auto& patch : plan.patches) {
        auto& addresses = plan.patch_addresses.emplace_back();
        for (const IndexRange segment : segments) {
            addresses.push_back(running);
            running += 4 * static_cast<u32>(template_patch_storage_words_range(segment, patch));
        }
    }
    plan.patch_table_address = running;
    plan.shared_address = running + 0x1000;
    // One profile flag per template step.
    plan.profile_after_sync.resize(plan.steps.size());
    plan.profile_after_step.resize(plan.steps.size());
}

// Where the record slots of the sender-patch template lie.
struct Slots {
    u16 instruction;
    u16 plan;
    u16 sender_address;
    u16 output;
    u16 active;
    u16 argument;
};

// Instances of (exchange, add with one argument); some instances patch a send into their plan,
// one does not take part in the exchange.
struct SenderTemplate {
    // Tile 3, matching the tile kernel() sets.
    LoweredTileProgram program{3, {}};
    std::vector<u32> plans;
    // laid_plans are the rows the emulator starts with; for a patching instance word 2 still holds
    // UNPATCHED.
    std::vector<std::vector<u32>> laid_plans;
    StaticTemplatePlan plan;
    std::vector<ExchangeComputeRun> runs;
    HostCode host;

    SenderTemplate(Slots slots, bool sender_address, bool cyclic) {
        // With a patch, active, inactive: every neighbour pair differs in whether it patches.
        const std::vector<int> kinds{0, 1, 2, 1, 0};
        plan.name = "layer";
        plan.record_split = 3;
        // Kind 0 keeps active_row; kind 1 puts SEND_WORD | i into word 2 of the final row only, so
        // the template itself must store it; kind 2 is an inactive three-word row, laid already
        // final.
        for (word i = 0; i < kinds.size(); ++i) {
            const u32 address = PLANS + 0x100 * static_cast<u32>(i);
            const u32 payload = 0x100 + static_cast<u32>(i);
            std::vector<u32> final_row = active_row(payload);
            std::vector<u32> laid = final_row;
            u32 instruction = 0;
            if (kinds[i] == 1) {
                instruction = SEND_WORD | static_cast<u32>(i);
                final_row[2] = instruction;
            } else if (kinds[i] == 2) {
                final_row = {INACTIVE_FIRST, payload, vek_exchange::RETURN_WORD};
                laid = final_row;
            }
            // Instance i owns the exchange at step 2i and the add with argument 7 + i at 2i+1,
            // recorded as [2i, 2i+2).
            program.steps.push_back(LoweredExchangeStep{2 * i, 0, row(final_row)});
            const u32 output = 0x60000 + 0x100 * static_cast<u32>(i);
            program.steps.push_back(kernel("add", output, {0x61000}, {7 + static_cast<u32>(i)}));
            plans.push_back(address);
            laid_plans.push_back(laid);
            plan.instance_steps.push_back({2 * i, 2 * i + 2});
            RecordColumn record(6, Word::value(0));
            record[slots.instruction] = Word::value(instruction);
            record[slots.plan] = Word::value(address);
            // The plan address plus 8 is the byte address of word 2 of that plan.
            record[slots.sender_address] = Word::value(address + 8);
            record[slots.output] = Word::value(output);
            // Inactive instances hold 0 in the active slot.
            record[slots.active] = Word::value(kinds[i] == 2 ? 0 : 1);
            record[slots.argument] = Word::value(7 + static_cast<u32>(i));
            plan.records.push_back(std::move(record));
        }
        // The exchange carries either the constant 2 or the record's sender-address slot, and
        // takes its instruction, plan and active flag from the record.
        StaticTemplateStep::Exchange exchange{
            sender_address ? std::nullopt : std::optional<u16>(2),
            sender_address ? std::optional(Value::record(slots.sender_address)) : std::nullopt,
            Value::record(slots.instruction),
            {},
            Value::record(slots.plan),
            Value::record(slots.active)};
        // The add's operands mirror kernel(): output slot, constant input 0x61000 and the argument
        // slot.
        plan.steps = {
            {exchange},
            {StaticTemplateStep::Compute{"add",
                                         {},
                                         1,
                                         {Value::record(slots.output), Value::constant(0x61000),
                                          Value::record(slots.argument)},
                                         std::nullopt,
                                         std::nullopt}}};
        lay_out_template(plan, cyclic);
        // A plain step after the template.
        program.steps.push_back(kernel("add", 0x60000, {0x61000}, {1}));
    }

    std::expected<GeneratedProgram, RuntimeError> emit_with(const GeneratedAddressMap& map,
                                                            u32 invocations = 1) const {
        // One template plan, no compact runs, default host code and no profile.
        return emit(program, runtime_symbols(), plans, runs, std::span(&plan, 1), host, nullptr,
                    map, invocations);
    }

    std::expected<vek_runtime::emulation::EmulatedRun, RuntimeError> run(
        const GeneratedProgram& code, const GeneratedAddressMap& map) const {
        TileEmulator emulator(runtime_symbols());
        for (word i = 0; i < plans.size(); ++i) {
            // Plans start as laid, before any sender patch.
            emulator.add_plan(plans[i], laid_plans[i]);
        }
        VEK_TRY(emulator.add_template_data(plan));
        VEK_TRY_ASSIGN(const u32 entry, emulator.load_program(code, map));
        return emulator.run(entry);
    }
};

// Concatenates events the given number of times, for multi-invocation traces.
std::vector<EmulatedEvent> repeated(const std::vector<EmulatedEvent>& events, word times) {
    std::vector<EmulatedEvent> all;
    for (word i = 0; i < times; ++i) {
        all.insert(all.end(), events.begin(), events.end());
    }
    return all;
}

TEST(Emulation, EveryInstanceReadsItsOwnRecordWithAndWithoutSenderPatches) {
    // Every placement of the sender-instruction and plan-address slots in the two segments.
    const std::vector<Slots> placements{
        {0, 1, 2, 3, 4, 5},
        {0, 4, 5, 3, 1, 2},
        {3, 1, 2, 0, 4, 5},
        {3, 4, 5, 0, 1, 2},
    };
    for (const Slots& slots : placements) {
        for (const bool sender_address : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << "instruction slot " << slots.instruction << ", plan slot " << slots.plan
                         << ", sender address " << sender_address);
            // A single invocation needs no wrap-around patch.
            const SenderTemplate t(slots, sender_address, false);
            const auto map = GeneratedAddressMap::contiguous(BASE);
            const auto code = t.emit_with(map);
            ASSERT_TRUE(code) << error_of(code);
            const auto run = t.run(*code, map);
            ASSERT_TRUE(run) << error_of(run);
            // Expected events come from the lowered program itself; the emulated step events must
            // match them.
            const auto expected = vek_runtime::emulation::lowered_trace(t.program, t.plans);
            EXPECT_EQ(vek_runtime::emulation::step_events(*run, expected), expected);
        }
    }
}

TEST(Emulation, InvocationsRepeatTheTraceAndSegmentedLayoutRunsTheSame) {
    // Cyclic, so each of the three invocations begins at instance 0.
    const SenderTemplate t({3, 1, 2, 0, 4, 5}, false, true);
    const auto contiguous = GeneratedAddressMap::contiguous(BASE);
    const auto code = t.emit_with(contiguous, 3);
    ASSERT_TRUE(code) << error_of(code);
    const auto run = t.run(*code, contiguous);
    ASSERT_TRUE(run) << error_of(run);
    const auto expected = repeated(vek_runtime::emulation::lowered_trace(t.program, t.plans), 3);
    EXPECT_EQ(vek_runtime::emulation::step_events(*run, expected), expected);

    std::vector<AddressRange> placements;
    u32 start = 0x20000;
    // Places the emitted objects 0x4000 apart from 0x20000 rather than back to back.
    for (const ByteRange& object : code->objects) {
        placements.push_back({start, start + static_cast<u32>(object.size())});
        start += 0x4000;
    }
    const auto layout = GeneratedCodeLayout::create(*code, placements);
    ASSERT_TRUE(layout);
    const auto segmented = GeneratedAddressMap::segmented(*layout);
    const auto placed = t.emit_with(segmented, 3);
    ASSERT_TRUE(placed) << error_of(placed);
    // Against the segmented map, emission must give the same object words and the run the same
    // events.
    EXPECT_EQ(placed->objects, code->objects);
    const auto placed_run = t.run(*placed, segmented);
    ASSERT_TRUE(placed_run) << error_of(placed_run);
    EXPECT_EQ(placed_run->events, run->events);
}

TEST(Emulation, WithoutTheWrapAroundPatchASecondInvocationGoesWrong) {
    // Without the wrap-around patch the second invocation starts from the last record: the
    // emulator sees the fault that cyclic planning exists to prevent.
    const SenderTemplate t({0, 1, 2, 3, 4, 5}, false, false);
    const auto map = GeneratedAddressMap::contiguous(BASE);
    const auto code = t.emit_with(map, 2);
    ASSERT_TRUE(code) << error_of(code);
    const auto run = t.run(*code, map);
    const auto expected = repeated(vek_runtime::emulation::lowered_trace(t.program, t.plans), 2);
    // Either outcome shows the fault: an emulator error or a trace that differs.
    EXPECT_TRUE(!run || vek_runtime::emulation::step_events(*run, expected) != expected);
}

TEST(Emulation, CompactRunsHostPhasesAndSamples) {
    // gemm steps outside templates: plain steps, then a compact run of three iterations.
    LoweredTileProgram program{3, {}};
    std::vector<u32> plans;
    std::vector<std::vector<u32>> rows;
    // Exchange at step 2i and gemm at 2i+1; plan 2 is inactive, a two-word row.
    for (word i = 0; i < 4; ++i) {
        const bool active = i != 2;
        rows.push_back(active ? active_row(0x200 + static_cast<u32>(i))
                              : std::vector<u32>{INACTIVE_FIRST, vek_exchange::RETURN_WORD});
        plans.push_back(PLANS + 0x100 * static_cast<u32>(i));
        program.steps.push_back(LoweredExchangeStep{2 * i, 0, row(rows.back())});
        program.steps.push_back(
            kernel("gemm", 0x60000 + 0x10 * static_cast<u32>(i), {0x61000, 0x62000}));
    }
    // Run steps share their kernel operands.
    for (word s = 3; s < 8; s += 2) {
        std::get<LoweredComputeCommand>(program.steps[s]) =
            kernel("gemm", 0x60010, {0x61000, 0x62000});
    }
    // Step 8 is an idle compute step, the one after_step[8] samples after.
    program.steps.push_back(LoweredIdleComputeStep{{}, 8});
    // A run from step 2 for three iterations with its table at DATA; entries for plans 1..3 carry
    // RUN_ENTRY_ACTIVE_BIT except inactive plan 2.
    ExchangeComputeRun run{2, 3, DATA, {}};
    for (word i = 1; i < 4; ++i) {
        run.table_entries.push_back(plans[i] | (i != 2 ? RUN_ENTRY_ACTIVE_BIT : 0));
    }
    HostCode host;
    // The expected events show the weight phase once, before both invocations, and one host_run
    // call with count 2 at the start of each invocation.
    host.weights = {{0x4000, false, std::nullopt}};
    host.inputs = {{0x5000, true, 0x6A000}, {0x5000, true, 0x6A100}};
    ProfileCode profile;
    // Samples: the initial one at 0x68000, flagged ones after sync 0 and after steps 1 and 8, then
    // the aggregate end at 0x68100; the flagged ones carry no address in the events.
    profile.initial = 0x68000;
    profile.after_sync.assign(program.steps.size(), false);
    profile.after_step.assign(program.steps.size(), false);
    profile.after_sync[0] = true;
    profile.after_step[1] = true;
    profile.after_step[8] = true;
    profile.aggregate_end = 0x68100;

    const auto map = GeneratedAddressMap::contiguous(BASE);
    const auto code =
        emit(program, runtime_symbols(), plans, std::span(&run, 1), {}, host, &profile, map, 2);
    ASSERT_TRUE(code) << error_of(code);
    TileEmulator emulator(runtime_symbols());
    for (word i = 0; i < plans.size(); ++i) {
        emulator.add_plan(plans[i], rows[i]);
    }
    emulator.add_run_table(run);
    const auto entry = emulator.load_program(*code, map);
    ASSERT_TRUE(entry) << error_of(entry);
    const auto result = emulator.run(*entry);
    ASSERT_TRUE(result) << error_of(result);

    const auto steps = vek_runtime::emulation::lowered_trace(program, plans);
    // Step events alone must be the lowered trace twice.
    EXPECT_EQ(vek_runtime::emulation::step_events(*result, repeated(steps, 2)), repeated(steps, 2));

    // Host phases, samples and steps interleave in program order.
    std::vector<EmulatedEvent> invocation{
        EmulatedHostCall{"vek_stack_static_host_run", 2, 0x6A000, 0x5000},
        EmulatedSample{0x68000},
        EmulatedSample{},
        steps[0],
        steps[1],
        steps[2],
        EmulatedSample{}};
    invocation.insert(invocation.end(), steps.begin() + 3, steps.end());
    invocation.push_back(EmulatedSample{});
    invocation.push_back(EmulatedSample{0x68100});
    std::vector<EmulatedEvent> expected{
        EmulatedHostCall{"vek_stack_static_repeat_call", 1, 0x4000, 0}};
    const auto twice = repeated(invocation, 2);
    expected.insert(expected.end(), twice.begin(), twice.end());
    EXPECT_EQ(vek_runtime::emulation::with_reference_operands(result->events, expected), expected);
    // After the run the exchange enable special register reads 1.
    EXPECT_EQ(emulator.special(EXCHANGE_SPECIAL_ENABLE), 1u);
}

TEST(Emulation, ExecutesTheInstructionSetAndRejectsWhatItCannotRun) {
    // A hand-made program: a long constant, a store and load through the stack, a taken and an
    // untaken branch, a register branch and a special register.
    TileCode code;
    ASSERT_TRUE(code.setzi(4, 0x12345678));
    // Reserves 8 bytes of stack, stores r4 there, loads it into the kernel output register, then
    // releases the stack.
    ASSERT_TRUE(code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER, -8));
    ASSERT_TRUE(code.st32(4, STACK_POINTER_REGISTER, ZERO_REGISTER, 1));
    ASSERT_TRUE(code.ld32(KERNEL_OUTPUT_REGISTER, STACK_POINTER_REGISTER, ZERO_REGISTER, 1));
    ASSERT_TRUE(code.add_immediate(STACK_POINTER_REGISTER, STACK_POINTER_REGISTER, 8));
    ASSERT_TRUE(code.brz(4, BASE));  // not taken
    ASSERT_TRUE(code.setzi(5, 0));
    // Word index of the forward branch, emitted with target 0 and aimed once its target is known.
    const word skip = code.words.size();
    ASSERT_TRUE(code.brz(5, 0));  // taken, over the next kernel call
    ASSERT_TRUE(code.call(GEMM, KERNEL_LINK_REGISTER));
    // Aims that branch at BASE + 4 times the current length, the instruction after the skipped
    // call.
    ASSERT_TRUE(aim_brz(code, skip, 5, BASE + 4 * static_cast<u32>(code.words.size())));
    ASSERT_TRUE(code.setzi(3, 0x61000));
    ASSERT_TRUE(code.put_special(EXCHANGE_SPECIAL_A, 4));
    ASSERT_TRUE(code.call(GEMM, KERNEL_LINK_REGISTER));
    ASSERT_TRUE(code.jump(COMPLETE));

    // Writes the code words little-endian from BASE.
    const auto load = [&](TileEmulator& emulator, const TileCode& words) {
        std::vector<u8> bytes;
        for (const u32 w : words.words) {
            for (int b = 0; b < 4; ++b) {
                bytes.push_back(static_cast<u8>(w >> (8 * b)));
            }
        }
        emulator.write_bytes(BASE, bytes);
    };
    TileEmulator emulator(runtime_symbols());
    load(emulator, code);
    const auto run = emulator.run(BASE);
    ASSERT_TRUE(run) << error_of(run);
    // A single kernel call shows the first call was skipped; its output is the value that went
    // through the stack, and the values of r3 and r4 lead its operands.
    EXPECT_EQ(run->events,
              (std::vector<EmulatedEvent>{EmulatedKernelCall{
                  "vek_stack_gemm", 0x12345678, {0x61000, 0x12345678, 0, 0, 0, 0, 0}}}));
    EXPECT_EQ(emulator.special(EXCHANGE_SPECIAL_A), 0x12345678u);

    // A register a kernel does not preserve holds nothing usable after the call.
    TileCode stale;
    ASSERT_TRUE(stale.setzi(PRIMARY_SEGMENT_REGISTER, DATA));
    ASSERT_TRUE(stale.call(GEMM, KERNEL_LINK_REGISTER));
    ASSERT_TRUE(stale.ld32(2, PRIMARY_SEGMENT_REGISTER, ZERO_REGISTER, 0));
    TileEmulator clobbering(runtime_symbols());
    clobbering.write_word(DATA, 5);
    load(clobbering, stale);
    // DATA holds 5, but after the kernel call the register no longer points there, so the load
    // reads a word never written.
    EXPECT_EQ(error_of(clobbering.run(BASE)), "read of unwritten word 0xbad00010 (at 0x40008)");

    TileEmulator unknown(runtime_symbols());
    // An all-ones word is no instruction the emulator knows.
    unknown.write_word(BASE, 0xFFFFFFFF);
    EXPECT_EQ(error_of(unknown.run(BASE)), "unknown instruction 0xffffffff (at 0x40000)");

    TileEmulator looping(runtime_symbols());
    TileCode loop;
    ASSERT_TRUE(loop.jump(BASE));
    load(looping, loop);
    // A jump to itself runs until the limit of 100 instructions turns it into an error.
    EXPECT_EQ(error_of(looping.run(BASE, 100)), "no completion after 100 instructions");
}

}  // namespace
}  // namespace vek_runtime::static_codegen
