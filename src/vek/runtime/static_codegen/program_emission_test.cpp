/*
 * Checks emit against expected word streams built with the same TileCode encoder through the
 * Expect helper. Programs are tile-3 step lists of exchanges with ACTIVE or INACTIVE rows and gemm
 * commands. They are emitted with a contiguous map at BASE, so expected targets follow from word
 * counts. The tests cover plain steps with the invocation loop, profile samples, error messages, a
 * compact run, and template calls with their object sizes and placement.
 */
#include "vek/runtime/static_codegen/program_emission.hpp"

#include <gtest/gtest.h>

#include "vek/exchange/instruction.hpp"
#include "vek/runtime/static_codegen/template_emission.hpp"
#include "vek/testing/kept_commands.hpp"

namespace vek_runtime::static_codegen {
namespace {

using namespace vek_compiler;
using Value = TemplateValue;
using Word = StaticTemplateRecordWord;

// Load address of the contiguous map. The runtime and kernel addresses below are distinct, so each
// expected call names its target.
constexpr u32 BASE = 0x40000;
constexpr u32 BARRIER = 0x70000;
constexpr u32 COMPLETE = 0x70010;
constexpr u32 REPEAT = 0x70020;
constexpr u32 RUN = 0x70030;
constexpr u32 PATCH = 0x70040;
constexpr u32 SAMPLE = 0x70050;
constexpr u32 SAMPLE_NEXT = 0x70060;
constexpr u32 GEMM = 0x71000;

// Only the gemm kernel is registered, which makes a softmax command fail its symbol lookup.
RuntimeSymbols runtime_symbols() {
    return {{std::string(WORKER_BARRIER.symbol), BARRIER},
            {std::string(COMPLETE_SYMBOL), COMPLETE},
            {std::string(REPEAT_CALL.symbol), REPEAT},
            {std::string(EXCHANGE_COMPUTE_RUN.symbol), RUN},
            {std::string(TEMPLATE_PATCH.symbol), PATCH},
            {std::string(SAMPLE_CYCLE.symbol), SAMPLE},
            {std::string(SAMPLE_CYCLE_NEXT.symbol), SAMPLE_NEXT},
            {kernel_symbol("gemm"), GEMM}};
}

std::string error_of(const auto& result) {
    return result ? std::string("<no error>") : result.error().message;
}

// Rebuilds words from the bytes, low byte first, undoing the byte split at the end of emit.
std::vector<u32> words_of(const GeneratedProgram& program) {
    std::vector<u32> words(program.bytes.size() / 4);
    for (word i = 0; i < words.size(); ++i) {
        for (word b = 0; b < 4; ++b) {
            words[i] |= static_cast<u32>(program.bytes[4 * i + b]) << (8 * b);
        }
    }
    return words;
}

// Chains TileCode calls to build an expected stream. ld32 and st32 fix 15 as the third register,
// which is the zero register emit passes. ok records a failed encode but keeps the chain going.
struct Expect {
    TileCode code;
    Expect& setzi(u8 r, u32 v) { return ok(code.setzi(r, v)); }
    Expect& ld32(u8 r, u8 base, u16 k) { return ok(code.ld32(r, base, 15, k)); }
    Expect& st32(u8 r, u8 base, u16 k) { return ok(code.st32(r, base, 15, k)); }
    Expect& add(u8 d, u8 s, i32 v) { return ok(code.add_immediate(d, s, v)); }
    Expect& call(u32 target, u8 link) { return ok(code.call(target, link)); }
    Expect& brz(u8 r, u32 target) { return ok(code.brz(r, target)); }
    Expect& jump(u32 target) { return ok(code.jump(target)); }
    Expect& special(u8 s, u8 r) { return ok(code.put_special(s, r)); }
    Expect& raw(u32 w) {
        code.instruction(w);
        return *this;
    }
    Expect& ok(const std::expected<void, RuntimeError>& r) {
        EXPECT_TRUE(r) << error_of(r);
        return *this;
    }
    // Gives the address of the word `ahead` positions past the current end under the contiguous
    // map, at 4 bytes per word.
    u32 here(word ahead = 0) const {
        return BASE + 4 * static_cast<u32>(code.words.size() + ahead);
    }
};

ExchangeRow row(std::vector<u32> words) {
    return std::make_shared<const std::vector<u32>>(std::move(words));
}
// As the expected streams show, only ACTIVE makes emit call the barrier and set up the special
// registers.
const ExchangeRow ACTIVE = row({vek_exchange::ENTRY_WORD, 0x11, vek_exchange::RETURN_WORD});
const ExchangeRow INACTIVE = row({0x40C00000, 0x41800001, vek_exchange::RETURN_WORD});

// Builds a tile-3 compute command whose input count matches the given input addresses, so emit's
// register checks see the same number.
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

// Has two exchange steps, so it needs exactly two plan addresses. The gemm has two inputs and one
// argument, and the idle step emits nothing.
LoweredTileProgram plain_program() {
    return {3,
            {LoweredExchangeStep{0, 0, ACTIVE}, kernel("gemm", 0x60000, {0x61000, 0x62000}, {7}),
             LoweredExchangeStep{2, 1, INACTIVE}, LoweredIdleComputeStep{{}, 3}}};
}

// Emits with no compact runs, no templates, empty host phases, and the contiguous map at BASE.
std::expected<GeneratedProgram, RuntimeError> emit_plain(const LoweredTileProgram& program,
                                                         std::vector<u32> plans,
                                                         u32 invocations = 1,
                                                         const ProfileCode* profile = nullptr) {
    return emit(program, runtime_symbols(), plans, {}, {}, HostCode{}, profile,
                GeneratedAddressMap::contiguous(BASE), invocations);
}

TEST(ProgramEmission, StepsBarriersAndInvocationLoop) {
    const auto once = emit_plain(plain_program(), {0x58000, 0x58100});
    ASSERT_TRUE(once) << error_of(once);
    Expect e;
    // Empty host phases still look the repeat call up but emit nothing.
    e.special(167, 15).special(164, 15).setzi(8, 1).special(166, 8);
    // An active exchange emits its entry word, then a barrier call with link 7, then a plan call
    // with link 10.
    e.raw(vek_exchange::ENTRY_WORD).call(BARRIER, 7).call(0x58000, 10);
    // The output goes in register 2, the inputs in 3 and 4, and the argument 7 in register 5,
    // followed by the kernel call.
    e.setzi(2, 0x60000).setzi(3, 0x61000).setzi(4, 0x62000).setzi(5, 7).call(GEMM, 10);
    // The inactive exchange needs no barrier.
    e.raw(vek_exchange::ENTRY_WORD).call(0x58100, 10);
    e.jump(COMPLETE);
    EXPECT_EQ(words_of(*once), e.code.words);
    EXPECT_EQ(once->objects, (std::vector<ByteRange>{{0, once->len()}}));

    const auto thrice = emit_plain(plain_program(), {0x58000, 0x58100}, 3);
    ASSERT_TRUE(thrice);
    Expect l;
    // Sets up the invocation frame: stack register 11 drops by 8, and counter register 0 holds 3
    // in slot 0.
    l.add(11, 11, -8).setzi(0, 3).st32(0, 11, 0);
    const u32 head = l.here();
    // Copies the single-run stream without its closing jump to COMPLETE, which takes the last two
    // words.
    for (word i = 0; i < e.code.words.size() - 2; ++i) {
        l.raw(e.code.words[i]);
    }
    // The exit brz aims three words ahead, past itself and the jump back, at the add that pops the
    // frame.
    l.ld32(0, 11, 0).add(0, 0, -1).st32(0, 11, 0).brz(0, l.here(3)).jump(head).add(11, 11, 8);
    l.jump(COMPLETE);
    EXPECT_EQ(words_of(*thrice), l.code.words);

    // Without an active exchange the special registers are left alone.
    LoweredTileProgram inactive{3, {LoweredExchangeStep{0, 0, INACTIVE}}};
    const auto quiet = emit_plain(inactive, {0x58000});
    ASSERT_TRUE(quiet);
    EXPECT_EQ(words_of(*quiet),
              Expect{}.raw(vek_exchange::ENTRY_WORD).call(0x58000, 10).jump(COMPLETE).code.words);
}

// after_sync marks step 0, so its sample follows the entry word and precedes the barrier.
// after_step marks the gemm and the idle step. initial and aggregate_end reach SAMPLE through
// register 2.
TEST(ProgramEmission, ProfileSamples) {
    ProfileCode profile;
    profile.initial = 0x68000;
    profile.after_sync = {true, false, false, false};
    profile.after_step = {false, true, false, true};
    profile.aggregate_end = 0x68004;
    const auto sampled = emit_plain(plain_program(), {0x58000, 0x58100}, 1, &profile);
    ASSERT_TRUE(sampled) << error_of(sampled);
    Expect e;
    e.special(167, 15)
        .special(164, 15)
        .setzi(8, 1)
        .special(166, 8)
        .setzi(2, 0x68000)
        .call(SAMPLE, 10);
    e.raw(vek_exchange::ENTRY_WORD).call(SAMPLE_NEXT, 10).call(BARRIER, 7).call(0x58000, 10);
    e.setzi(2, 0x60000).setzi(3, 0x61000).setzi(4, 0x62000).setzi(5, 7).call(GEMM, 10);
    e.call(SAMPLE_NEXT, 10);
    e.raw(vek_exchange::ENTRY_WORD).call(0x58100, 10);
    // The idle step takes its sample.
    e.call(SAMPLE_NEXT, 10);
    e.setzi(2, 0x68004).call(SAMPLE, 10).jump(COMPLETE);
    EXPECT_EQ(words_of(*sampled), e.code.words);
}

TEST(ProgramEmission, Errors) {
    const auto program = plain_program();
    EXPECT_EQ(error_of(emit_plain(program, {0x58000, 0x58100}, 0)),
              "static graph invocation count must be nonzero");
    // after_step has 3 entries for a 4-step program.
    ProfileCode short_profile;
    short_profile.after_sync.resize(4);
    short_profile.after_step.resize(3);
    EXPECT_EQ(error_of(emit_plain(program, {0x58000, 0x58100}, 1, &short_profile)),
              "profile boundary count differs from tile step count");
    // One address for two exchanges runs out, and three leave one unused.
    EXPECT_EQ(error_of(emit_plain(program, {0x58000})), "missing exchange plan address");
    EXPECT_EQ(error_of(emit_plain(program, {0x58000, 0x58100, 0x58200})),
              "unused exchange plan address");

    // The cases are: zero inputs; 3 + 5 = 8, over the limit of 7; 253 inputs starting at register
    // 3, which pass 255; and an unregistered kernel. Each is a lone compute step, so no plan
    // addresses are needed.
    const std::vector<std::pair<LoweredComputeCommand, std::string>> registers{
        {kernel("gemm", 0x60000, {}),
         "kernel gemm on tile 3 needs 0 input/argument registers; at "
         "most 7 are available"},
        {kernel("gemm", 0x60000, {1, 2, 3}, {4, 5, 6, 7, 8}),
         "kernel gemm on tile 3 needs 8 input/argument registers; at most 7 are available"},
        {kernel("gemm", 0x60000, std::vector<u32>(253, 1)), "kernel input register overflow"},
        {kernel("softmax", 0x60000, {1}), "static runtime has no vek_stack_softmax symbol"},
    };
    for (const auto& [command, message] : registers) {
        EXPECT_EQ(error_of(emit_plain(LoweredTileProgram{3, {command}}, {})), message);
    }
    // Seven inputs and arguments fit.
    EXPECT_TRUE(
        emit_plain(LoweredTileProgram{3, {kernel("gemm", 0, {1, 2, 3}, {4, 5, 6, 7})}}, {}));

    // Both symbols are looked up for every program, so dropping either one fails the emission.
    for (const std::string_view name : {WORKER_BARRIER.symbol, COMPLETE_SYMBOL}) {
        auto symbols = runtime_symbols();
        symbols.erase(symbols.find(name));
        EXPECT_EQ(error_of(emit(program, symbols, std::vector<u32>{0x58000, 0x58100}, {}, {},
                                HostCode{}, nullptr, GeneratedAddressMap::contiguous(BASE), 1)),
                  fmt::format("static runtime has no {} symbol", name));
    }
}

TEST(ProgramEmission, CompactRunReplacesItsSteps) {
    LoweredTileProgram program{3, {}};
    for (int i = 0; i < 3; ++i) {
        program.steps.push_back(LoweredExchangeStep{word(2 * i), 0, ACTIVE});
        program.steps.push_back(kernel("gemm", 0x60000, {0x61000, 0x62000}));
    }
    // The run starts at step 2 with 2 iterations and table 0x6C000, so it covers steps 2 to 5. The
    // cursor ends at 1 + 2 = 3, matching the three addresses.
    ExchangeComputeRun run{2, 2, 0x6C000, {0x58101, 0x58201}};
    const auto emitted =
        emit(program, runtime_symbols(), std::vector<u32>{0x58000, 0x58100, 0x58200},
             std::span(&run, 1), {}, HostCode{}, nullptr, GeneratedAddressMap::contiguous(BASE), 1);
    ASSERT_TRUE(emitted) << error_of(emitted);
    Expect e;
    e.special(167, 15).special(164, 15).setzi(8, 1).special(166, 8);
    e.raw(vek_exchange::ENTRY_WORD).call(BARRIER, 7).call(0x58000, 10);
    e.setzi(2, 0x60000).setzi(3, 0x61000).setzi(4, 0x62000).call(GEMM, 10);
    // Registers 2 to 7 carry count 2, the table, the gemm output, both inputs and the kernel
    // address, and the run is called with link 9. 0x58100 and 0x58200 are never called from the
    // main code.
    e.setzi(2, 2)
        .setzi(3, 0x6C000)
        .setzi(4, 0x60000)
        .setzi(5, 0x61000)
        .setzi(6, 0x62000)
        .setzi(7, GEMM)
        .call(RUN, 9);
    e.jump(COMPLETE);
    EXPECT_EQ(words_of(*emitted), e.code.words);
}

// `instances` repetitions of (exchange, gemm) covered by one template.
struct Templated {
    LoweredTileProgram program{3, {}};
    std::vector<u32> plans;
    StaticTemplatePlan plan;

    // Each instance is an exchange and a gemm whose output address moves by 0x100. Each record
    // holds that instance's plan and output address, while the record addresses are the same for
    // all instances. A cyclic plan gets one more patch than it has records.
    Templated(word instances, bool cyclic) {
        plan.name = "layer";
        plan.record_split = 1;
        plan.patch_table_address = 0x6D000;
        plan.shared_address = 0x6E000;
        for (word i = 0; i < instances; ++i) {
            const u32 plan_address = 0x58000 + 0x100 * static_cast<u32>(i);
            program.steps.push_back(LoweredExchangeStep{2 * i, 0, ACTIVE});
            program.steps.push_back(kernel("gemm", 0x60000 + 0x100 * u32(i), {0x61000}));
            plans.push_back(plan_address);
            plan.instance_steps.push_back({2 * i, 2 * i + 2});
            plan.records.push_back(
                {Word::value(plan_address), Word::value(0x60000 + 0x100 * u32(i))});
            plan.record_addresses.push_back(0x6C000);
            plan.record_secondary_addresses.push_back(0x6C004);
        }
        plan.patches.resize(instances + (cyclic ? 1 : 0));
        // The exchange step takes record word 0 as a value and the compute step takes record word
        // 1.
        plan.steps = {{StaticTemplateStep::Exchange{std::nullopt,
                                                    std::nullopt,
                                                    std::nullopt,
                                                    {},
                                                    Value::record(0),
                                                    Value::constant(1)}},
                      {StaticTemplateStep::Compute{"gemm",
                                                   {},
                                                   1,
                                                   {Value::record(1), Value::constant(0x61000)},
                                                   std::nullopt,
                                                   std::nullopt}}};
        plan.profile_after_sync.resize(2);
        plan.profile_after_step.resize(2);
        // A plain step after the template.
        program.steps.push_back(kernel("gemm", 0x60000, {0x61000}));
    }

    std::expected<GeneratedProgram, RuntimeError> emit_with(const GeneratedAddressMap& map) const {
        return emit(program, runtime_symbols(), plans, {}, std::span(&plan, 1), HostCode{}, nullptr,
                    map, 1);
    }
};

// The three objects are the main code, the shared template exchange routine and the template's
// body.
TEST(ProgramEmission, TemplateCallSequence) {
    const Templated t(2, true);
    const auto emitted = t.emit_with(GeneratedAddressMap::contiguous(BASE));
    ASSERT_TRUE(emitted) << error_of(emitted);
    ASSERT_EQ(emitted->objects.size(), 3u);

    Expect e;
    e.special(167, 15).special(164, 15).setzi(8, 1).special(166, 8);
    // Sets up a 32-byte frame. Slots 0 to 3 get the record addresses, split 1 and secondary length
    // 2 − 1 = 1.
    e.add(11, 11, -32).setzi(4, 0x6C000).setzi(5, 0x6C004).setzi(6, 1).setzi(7, 1);
    e.st32(4, 11, 0).st32(5, 11, 1).st32(6, 11, 2).st32(7, 11, 3);
    // The instance count 2 goes into slot 4 and the patch table into slot 5, both through register
    // 2.
    e.setzi(2, 2).st32(2, 11, 4).setzi(2, 0x6D000).st32(2, 11, 5);
    const word head = e.code.words.size();
    // The body object's byte offset added to BASE is where the placeholder call ends up aimed.
    const u32 body = BASE + static_cast<u32>(emitted->objects[2].start);
    e.call(body, 9).ld32(2, 11, 4).add(2, 2, -1).st32(2, 11, 4);
    const word done = e.code.words.size();
    e.brz(2, 0);
    // Each patch sequence loads the cursor from slot 5, reads the word it points at, advances it
    // by 4 and stores it back. It then calls PATCH once with register 7 set to 0 and once with it
    // set to 1.
    const auto patches = [&] {
        e.ld32(2, 11, 5).ld32(3, 2, 0).add(2, 2, 4).st32(2, 11, 5);
        e.setzi(7, 0).call(PATCH, 9).setzi(7, 1).call(PATCH, 9);
    };
    patches();
    e.jump(BASE + 4 * static_cast<u32>(head));
    // Re-encodes the exit brz to aim at the word after the back jump.
    e.code.words[done] = Expect{}.brz(2, e.here()).code.words[0];
    // Cyclic: the wrap-around patch after the last instance.
    patches();
    e.add(11, 11, 32);
    e.setzi(2, 0x60000).setzi(3, 0x61000).call(GEMM, 10).jump(COMPLETE);
    const auto words = words_of(*emitted);
    ASSERT_EQ(emitted->objects[0], (ByteRange{0, 4 * e.code.words.size()}));
    EXPECT_EQ(std::vector<u32>(words.begin(), words.begin() + e.code.words.size()), e.code.words);
    EXPECT_EQ(emitted->objects[1].size(), 4 * TEMPLATE_EXCHANGE_ROUTINE_WORDS);

    // Without the wrap-around patch the record is not restored.
    const auto acyclic = Templated(2, false).emit_with(GeneratedAddressMap::contiguous(BASE));
    ASSERT_TRUE(acyclic);
    // The acyclic plan lacks one eight-word patch sequence, which is 32 bytes.
    EXPECT_EQ(acyclic->len() + 4 * 8, emitted->len());
}

TEST(ProgramEmission, TemplateSizeAndPlacement) {
    const Templated two(2, true);
    const auto contiguous = two.emit_with(GeneratedAddressMap::contiguous(BASE));
    ASSERT_TRUE(contiguous);
    const auto five = Templated(5, true).emit_with(GeneratedAddressMap::contiguous(BASE));
    ASSERT_TRUE(five);
    // Five instances emit as many words as two, because the instances run through one loop instead
    // of being unrolled.
    EXPECT_EQ(five->len(), contiguous->len());

    std::vector<AddressRange> placements;
    // Places each object at its own address, 0x1000 apart, starting at 0x20000.
    u32 start = 0x20000;
    for (const ByteRange& object : contiguous->objects) {
        placements.push_back({start, start + static_cast<u32>(object.size())});
        start += 0x1000;
    }
    const auto layout = GeneratedCodeLayout::create(*contiguous, placements);
    ASSERT_TRUE(layout);
    const auto placed = two.emit_with(GeneratedAddressMap::segmented(*layout));
    ASSERT_TRUE(placed) << error_of(placed);
    // The object sizes match, but the words differ because calls and jumps now target the placed
    // addresses.
    EXPECT_EQ(placed->objects, contiguous->objects);
    EXPECT_NE(placed->bytes, contiguous->bytes);

    // Template steps take their samples from the plan; the main program's from the profile.
    Templated sampled(2, true);
    // Only the template's second step samples, and every main-program profile flag stays false.
    sampled.plan.profile_after_step[1] = Value::constant(1);
    ProfileCode profile;
    profile.after_sync.resize(sampled.program.steps.size());
    profile.after_step.resize(sampled.program.steps.size());
    const auto longer =
        emit(sampled.program, runtime_symbols(), sampled.plans, {}, std::span(&sampled.plan, 1),
             HostCode{}, &profile, GeneratedAddressMap::contiguous(BASE), 1);
    ASSERT_TRUE(longer) << error_of(longer);
    // The whole program grows by three words, or 12 bytes.
    EXPECT_EQ(longer->len(), contiguous->len() + 4 * 3);
}

}  // namespace
}  // namespace vek_runtime::static_codegen
