/*
 * Tests template emission by comparing the emitted words with sequences built from the same
 * TileCode primitives in Expect, under a contiguous address map at BASE unless a layout is given.
 * The fixed symbols give the sample, patch and gemm routines known addresses. plan_with builds a
 * plan named layer with record split 4, the shared table at SHARED and one empty profile entry per
 * step. The cases cover base tracking of values, the three kinds of cycle sample, the exchange
 * routine, patch-table calls, whole bodies, the sender block, segment splitting and error
 * messages.
 */
#include "vek/runtime/static_codegen/template_emission.hpp"

#include <gtest/gtest.h>

#include "vek/exchange/instruction.hpp"

namespace vek_runtime::static_codegen {
namespace {

using Exchange = StaticTemplateStep::Exchange;
using Compute = StaticTemplateStep::Compute;
using Idle = StaticTemplateStep::Idle;
using Value = TemplateValue;

constexpr u32 SAMPLE_NEXT = 0x70300;
constexpr u32 PATCH = 0x70400;
constexpr u32 GEMM = 0x71000;
constexpr u32 BASE = 0x40000;
constexpr u32 ROUTINE = 0x7F000;
constexpr u32 SHARED = 0x60000;

RuntimeSymbols runtime_symbols() {
    return {{std::string(SAMPLE_CYCLE_NEXT.symbol), SAMPLE_NEXT},
            {std::string(TEMPLATE_PATCH.symbol), PATCH},
            {kernel_symbol("gemm"), GEMM}};
}

std::string error_of(const auto& result) {
    return result ? std::string("<no error>") : result.error().message;
}

// Builds expected word sequences with the same primitive operations.
struct Expect {
    TileCode code;
    Expect& setzi(u8 r, u32 v) { return ok(code.setzi(r, v)); }
    // Register 15 is passed as the zero register. In the expected sequences, 11 is the stack
    // pointer, 1 and 9 are the primary and secondary record bases, 10 is the shared table, 8 is
    // the plan address and 0 is the condition.
    Expect& ld32(u8 r, u8 base, u16 k) { return ok(code.ld32(r, base, 15, k)); }
    Expect& st32(u8 r, u8 base, u16 k) { return ok(code.st32(r, base, 15, k)); }
    Expect& add(u8 d, u8 s, i32 v) { return ok(code.add_immediate(d, s, v)); }
    Expect& call(u32 target, u8 link) { return ok(code.call(target, link)); }
    Expect& brz(u8 r, u32 target) { return ok(code.brz(r, target)); }
    Expect& branch(u8 r) { return ok(code.branch(r)); }
    Expect& jump(u32 target) { return ok(code.jump(target)); }
    Expect& raw(u32 w) {
        code.instruction(w);
        return *this;
    }
    Expect& ok(const std::expected<void, RuntimeError>& r) {
        EXPECT_TRUE(r) << error_of(r);
        return *this;
    }
    // Address of the next word under a contiguous map at BASE.
    u32 here(word ahead = 0) const {
        // Called before appending a brz and a one-word call, here(2) is the address just past
        // both, which is where a skip over that call lands.
        return BASE + 4 * static_cast<u32>(code.words.size() + ahead);
    }
};

StaticTemplatePlan plan_with(std::vector<StaticTemplateStep> steps, u16 split = 4) {
    StaticTemplatePlan plan;
    plan.name = "layer";
    plan.record_split = split;
    plan.shared_address = SHARED;
    plan.steps = std::move(steps);
    // One empty sample per step, because emit_static_template_body requires the sample spans to
    // match the step count.
    plan.profile_after_sync.resize(plan.steps.size());
    plan.profile_after_step.resize(plan.steps.size());
    return plan;
}

std::expected<std::vector<IndexRange>, RuntimeError> body(TileCode& code,
                                                          const StaticTemplatePlan& plan,
                                                          const GeneratedAddressMap& map) {
    // Passing true makes every body start with two loads of the record addresses from stack slots
    // 4 and 5.
    return emit_static_template_body(code, plan, runtime_symbols(), ROUTINE, map, true,
                                     plan.profile_after_sync, plan.profile_after_step);
}

TEST(TemplateValues, BasesLoadOnceAndAreForgottenWhenOverwritten) {
    TileCode code;
    TemplateLoadBases bases;
    for (const auto& [value, reg] : std::vector<std::pair<Value, u8>>{{Value::shared(2), 2},
                                                                      {Value::record(3), 3},
                                                                      {Value::record(1), 5},
                                                                      {Value::shared(5), 4}}) {
        ASSERT_TRUE(emit_template_value(code, value, reg, SHARED, 4, bases));
    }
    // shared(2) loads the table base once. record(3) and record(1) are below split 4, so they
    // share the primary base in register 1, read from frame slot 0. The secondary base is never
    // needed.
    Expect e;
    e.setzi(10, SHARED).ld32(2, 10, 2).ld32(1, 11, 0).ld32(3, 1, 3).ld32(5, 1, 1).ld32(4, 10, 5);
    EXPECT_EQ(code.words, e.code.words);
    EXPECT_EQ(bases, (TemplateLoadBases{true, false, true}));

    // A secondary slot goes through frame slot 1 and a local slot; loading into a base register
    // forgets that base, so the next value reloads it.
    TileCode more;
    // record(6) loads the secondary base into 9 and then writes register 10, clearing the shared
    // flag. shared(1) then loads the table again and writes register 9, clearing the secondary
    // flag, so record(7) loads that base again.
    ASSERT_TRUE(emit_template_value(more, Value::record(6), 10, SHARED, 4, bases));
    ASSERT_TRUE(emit_template_value(more, Value::shared(1), 9, SHARED, 4, bases));
    ASSERT_TRUE(emit_template_value(more, Value::record(7), 2, SHARED, 4, bases));
    ASSERT_TRUE(emit_template_value(more, Value::constant(0x123456), 3, SHARED, 4, bases));
    Expect f;
    f.ld32(9, 11, 1)
        .ld32(10, 9, 2)
        .setzi(10, SHARED)
        .ld32(9, 10, 1)
        .ld32(9, 11, 1)
        .ld32(2, 9, 3)
        .setzi(3, 0x123456);
    EXPECT_EQ(more.words, f.code.words);
    EXPECT_EQ(bases, (TemplateLoadBases{true, true, true}));

    // Registers other than 1, 9 and 10 are not bases, so invalidate leaves all flags set.
    for (u8 reg : {0, 2, 8, 11}) {
        TemplateLoadBases all{true, true, true};
        all.invalidate(reg);
        EXPECT_EQ(all, (TemplateLoadBases{true, true, true})) << int(reg);
    }
}

TEST(TemplateSamples, NothingOneCallOrAConditionalCall) {
    const auto plan = plan_with({});
    const auto map = GeneratedAddressMap::contiguous(BASE);
    const auto emitted = [&](std::optional<Value> v) {
        TileCode code;
        EXPECT_TRUE(emit_template_cycle_sample(code, runtime_symbols(), plan, v, map));
        return code.words;
    };
    // No sample and constant 0 emit nothing, and constant 1 is a bare call. A record value loads
    // into register 0 and branches over the call when it is zero.
    EXPECT_TRUE(emitted(std::nullopt).empty());
    EXPECT_TRUE(emitted(Value::constant(0)).empty());
    EXPECT_EQ(emitted(Value::constant(1)), Expect{}.call(SAMPLE_NEXT, 10).code.words);
    Expect e;
    e.ld32(1, 11, 0).ld32(0, 1, 2).brz(0, e.here(2)).call(SAMPLE_NEXT, 10);
    EXPECT_EQ(emitted(Value::record(2)), e.code.words);

    TileCode code;
    // A nonzero constant sample still needs the symbol, so an empty symbol table fails even though
    // no value is loaded.
    EXPECT_EQ(error_of(emit_template_cycle_sample(code, {}, plan, Value::constant(1), map)),
              "static runtime has no vek_stack_static_sample_cycle_next symbol");
}

TEST(TemplateExchangeRoutine, FiveWordsAddressedThroughTheMap) {
    TileCode code;
    code.instruction(0);
    ASSERT_TRUE(
        emit_static_template_exchange(code, 0x70500, GeneratedAddressMap::contiguous(BASE)));
    Expect e;
    e.raw(0).brz(0, BASE + 12).call(0x70500, 7).setzi(10, BASE + 20).branch(8).branch(9);
    EXPECT_EQ(code.words, e.code.words);
}

TEST(TemplatePatches, OneTableEntryPerExecutionSegmentsInOrder) {
    TileCode none;
    ASSERT_TRUE(emit_template_patches(none, {}, {}, 4));
    EXPECT_TRUE(none.words.empty());

    TileCode code;
    const std::vector<IndexRange> ranges{{0, 4}, {4, 9}};
    ASSERT_TRUE(emit_template_patches(code, runtime_symbols(), ranges, 4));
    Expect e;
    // The cursor sits in call frame slot 5; the entry goes to register 3 and the cursor moves on
    // by 4 bytes. Against split 4, ranges {0,4} and {4,9} pass segment values 0 and then 1.
    e.ld32(2, 11, 5).ld32(3, 2, 0).add(2, 2, 4).st32(2, 11, 5);
    e.setzi(7, 0).call(PATCH, 9).setzi(7, 1).call(PATCH, 9);
    EXPECT_EQ(code.words, e.code.words);

    // Only a secondary segment.
    TileCode secondary;
    const std::vector<IndexRange> only{{0, 3}};
    ASSERT_TRUE(emit_template_patches(secondary, runtime_symbols(), only, 0));
    // With split 0, a range starting at 0 counts as secondary. Word 4 is the first word after the
    // four cursor words.
    EXPECT_EQ(secondary.words.at(4), Expect{}.setzi(7, 1).code.words[0]);

    TileCode missing;
    EXPECT_EQ(error_of(emit_template_patches(missing, {}, ranges, 4)),
              "static runtime has no vek_stack_static_template_patch symbol");
}

TEST(TemplateBody, SmallTemplateWords) {
    // An exchange with plan words at offsets 1 and 3, plan address record(0) and active 1. Then a
    // compute step conditioned on record(5), an idle step with a record(6) step sample, and a
    // compute step whose kernel comes from shared slot 2.
    Exchange exchange{std::nullopt,     std::nullopt,
                      std::nullopt,     {{1, Value::record(2)}, {3, Value::shared(0)}},
                      Value::record(0), Value::constant(1)};
    Compute conditional{"gemm",          {}, 1, {Value::record(1), Value::shared(1)}, std::nullopt,
                        Value::record(5)};
    Compute dynamic{"gemm", {}, 1, {Value::constant(0x61000)}, Value::shared(2), std::nullopt};
    auto plan = plan_with({{exchange}, {conditional}, {Idle{}}, {dynamic}});
    plan.profile_after_sync[0] = Value::constant(1);
    plan.profile_after_step[2] = Value::record(6);

    TileCode code;
    const auto segments = body(code, plan, GeneratedAddressMap::contiguous(BASE));
    ASSERT_TRUE(segments) << error_of(segments);
    // The whole body stays below the split size, so one segment covers it.
    EXPECT_EQ(*segments, (std::vector<IndexRange>{{0, code.words.size()}}));

    Expect e;
    // Prologue: a 16-byte frame, the record addresses copied from caller slots 4 and 5 into body
    // slots 0 and 1, and link register 9 saved into slot 2.
    e.add(11, 11, -16).ld32(2, 11, 4).ld32(3, 11, 5).st32(2, 11, 0).st32(3, 11, 1).st32(9, 11, 2);
    // Exchange: sync sample, plan words through the plan address, then the routine.
    e.raw(vek_exchange::ENTRY_WORD).call(SAMPLE_NEXT, 10);
    e.ld32(1, 11, 0)
        .ld32(8, 1, 0)
        .ld32(3, 1, 2)
        .st32(3, 8, 1)
        .setzi(10, SHARED)
        .ld32(3, 10, 0)
        .st32(3, 8, 3);
    // The plan address is loaded again after the plan words. Register 1 still holds the primary
    // base, so the base is not loaded again.
    e.ld32(8, 1, 0).setzi(0, 1).call(ROUTINE, 9);
    // Conditional call: fresh bases, condition, operands, skip.
    e.ld32(9, 11, 1).ld32(0, 9, 1).ld32(1, 11, 0).ld32(2, 1, 1).setzi(10, SHARED).ld32(3, 10, 1);
    e.brz(0, e.here(2)).call(GEMM, 10);
    // Idle step with a per-instance step sample.
    e.ld32(9, 11, 1).ld32(0, 9, 2).brz(0, e.here(2)).call(SAMPLE_NEXT, 10);
    // Kernel chosen per instance.
    e.setzi(2, 0x61000).setzi(10, SHARED).ld32(0, 10, 2).setzi(10, e.here(2)).branch(0);
    e.ld32(9, 11, 2).add(11, 11, 16).branch(9);
    EXPECT_EQ(code.words, e.code.words);

    // Registers 2 and 3 already hold the record addresses.
    TileCode in_registers;
    ASSERT_TRUE(emit_static_template_body(in_registers, plan, runtime_symbols(), ROUTINE,
                                          GeneratedAddressMap::contiguous(BASE), false,
                                          plan.profile_after_sync, plan.profile_after_step));
    // Passing false drops only the two loads from the caller's frame.
    EXPECT_EQ(in_registers.words.size(), code.words.size() - 2);
}

// A base first loaded inside the block skipped by instances without a sender patch must be
// loaded again after it.
TEST(TemplateBody, SenderPatchBlockDoesNotLeaveABaseMarkedLoaded) {
    struct Case {
        u16 sender_slot;
        u16 plan_slot;
        bool reload;
    };
    // Slots below 4 use base 1, and the others use base 9. reload is true when the plan slot's
    // segment differs from the sender slot's: that base is first loaded inside the skipped block,
    // so it must be loaded again after the block.
    for (const Case c :
         {Case{0, 5, true}, Case{5, 0, true}, Case{1, 0, false}, Case{6, 5, false}}) {
        Exchange exchange{2,
                          std::nullopt,
                          Value::record(c.sender_slot),
                          {},
                          Value::record(c.plan_slot),
                          Value::constant(1)};
        const auto plan = plan_with({{exchange}});
        TileCode code;
        ASSERT_TRUE(body(code, plan, GeneratedAddressMap::contiguous(BASE)));

        // These mirror split 4: the base register of a slot, the slot within its segment, and the
        // frame slot holding that base.
        const auto base_of = [](u16 slot) { return slot < 4 ? u8{1} : u8{9}; };
        const auto local = [](u16 slot) { return static_cast<u16>(slot < 4 ? slot : slot - 4); };
        const auto frame = [](u16 slot) { return static_cast<u16>(slot < 4 ? 0 : 1); };
        Expect e;
        e.add(11, 11, -16)
            .ld32(2, 11, 4)
            .ld32(3, 11, 5)
            .st32(2, 11, 0)
            .st32(3, 11, 1)
            .st32(9, 11, 2);
        e.raw(vek_exchange::ENTRY_WORD);
        e.ld32(base_of(c.sender_slot), 11, frame(c.sender_slot))
            .ld32(3, base_of(c.sender_slot), local(c.sender_slot));
        // Keeps the brz index so it can be aimed at the word after the block, as the emitter does.
        const word skip = e.code.words.size();
        e.brz(3, 0);
        if (c.reload) {
            e.ld32(base_of(c.plan_slot), 11, frame(c.plan_slot));
        }
        e.ld32(8, base_of(c.plan_slot), local(c.plan_slot)).st32(3, 8, 2);
        ASSERT_TRUE(aim_brz(e.code, skip, 3, e.here()));
        if (c.reload) {
            e.ld32(base_of(c.plan_slot), 11, frame(c.plan_slot));
        }
        e.ld32(8, base_of(c.plan_slot), local(c.plan_slot)).setzi(0, 1).call(ROUTINE, 9);
        e.ld32(9, 11, 2).add(11, 11, 16).branch(9);
        EXPECT_EQ(code.words, e.code.words) << c.sender_slot << " " << c.plan_slot;
    }

    // With a sender address the block stores through it at word 0.
    Exchange addressed{std::nullopt, Value::record(5), Value::record(0),
                       {},           Value::record(1), Value::constant(0)};
    TileCode code;
    ASSERT_TRUE(body(code, plan_with({{addressed}}), GeneratedAddressMap::contiguous(BASE)));
    Expect e;
    // Words 6 to size - 3 leave out the prologue and epilogue. The brz lands at word 13, just past
    // the store at word 0 of the sender address. The plan address record(1) is primary, and its
    // base was loaded before the block, so it is not loaded again.
    e.raw(vek_exchange::ENTRY_WORD).ld32(1, 11, 0).ld32(3, 1, 0).brz(3, BASE + 4 * 13);
    e.ld32(9, 11, 1).ld32(8, 9, 1).st32(3, 8, 0).ld32(8, 1, 1).setzi(0, 0).call(ROUTINE, 9);
    EXPECT_EQ(std::vector<u32>(code.words.begin() + 6, code.words.end() - 3), e.code.words);
}

// Every compute step resets the bases, so each step here loads both bases, both operands and then
// calls.
StaticTemplatePlan computes(word count) {
    std::vector<StaticTemplateStep> steps(
        count,
        StaticTemplateStep{Compute{
            "gemm", {}, 1, {Value::record(0), Value::record(5)}, std::nullopt, std::nullopt}});
    return plan_with(std::move(steps));
}

TEST(TemplateBody, LongBodiesAreSplitIntoSegmentsJoinedByJumps) {
    // 5 words per step: 1000 steps fill three segments.
    const auto plan = computes(1000);
    TileCode code;
    code.instruction(0);
    const auto map = GeneratedAddressMap::contiguous(BASE);
    const auto segments = body(code, plan, map);
    ASSERT_TRUE(segments) << error_of(segments);
    ASSERT_EQ(segments->size(), 3u);
    EXPECT_EQ(segments->front().start, 1u);
    EXPECT_EQ(segments->back().end, code.words.size());
    for (word i = 0; i + 1 < segments->size(); ++i) {
        const IndexRange& s = (*segments)[i];
        EXPECT_EQ(s.end, (*segments)[i + 1].start);
        // Leaving out the two-word jump, each segment is past the split size by at most one
        // five-word step, because the size is checked before every step.
        EXPECT_GT(s.size() * 4 - 8, TEMPLATE_SEGMENT_SPLIT_BYTES);
        EXPECT_LE(s.size() * 4 - 8, TEMPLATE_SEGMENT_SPLIT_BYTES + 5 * 4);
        // The segment ends with a jump to the next segment's first word.
        const auto jump = Expect{}.jump(BASE + 4 * static_cast<u32>(s.end)).code.words;
        EXPECT_EQ(std::vector<u32>(code.words.begin() + s.end - 2, code.words.begin() + s.end),
                  jump);
    }

    // The same body placed in pieces jumps to where the next piece lies.
    GeneratedCodeLayout layout;
    // Byte ranges of the leading word and of each segment, placed at unrelated addresses. Segment
    // boundaries depend only on word counts, so the placement leaves them unchanged.
    layout.objects.push_back({{0, 4}, 0x10000});
    const u32 starts[] = {0x20000, 0x30000, 0x44000};
    for (word i = 0; i < 3; ++i) {
        layout.objects.push_back({{(*segments)[i].start * 4, (*segments)[i].end * 4}, starts[i]});
    }
    TileCode placed;
    placed.instruction(0);
    const auto placed_segments = body(placed, plan, GeneratedAddressMap::segmented(layout));
    ASSERT_TRUE(placed_segments);
    EXPECT_EQ(*placed_segments, *segments);
    const word first_end = (*segments)[0].end;
    // The first segment's jump aims at where the second segment is placed, not at the next
    // contiguous word.
    EXPECT_EQ(placed.words[first_end - 2], Expect{}.jump(0x30000).code.words[0]);
}

TEST(TemplateBody, Errors) {
    // One step of 16384 bytes of plan-word stores overflows an executable memory element.
    Exchange huge{std::nullopt,      std::nullopt, std::nullopt, {}, Value::constant(0x58000),
                  Value::constant(1)};
    // Each constant plan word costs a setzi and a store, so 2048 of them take 16384 bytes. The
    // prologue, entry word, two plan-address loads, active load, call and epilogue add 14 words,
    // giving 16440 bytes in one step that no split can divide.
    for (u16 i = 0; i < 2048; ++i) {
        huge.plan_words.push_back({i, Value::constant(i)});
    }
    TileCode code;
    EXPECT_EQ(error_of(body(code, plan_with({{huge}}), GeneratedAddressMap::contiguous(BASE))),
              "static template layer has a 16440-byte code segment, exceeding the 16384-byte "
              "executable memory element");

    auto plan = computes(2);
    // Leaves one step-sample entry fewer than the two steps.
    plan.profile_after_step.pop_back();
    EXPECT_EQ(error_of(body(code, plan, GeneratedAddressMap::contiguous(BASE))),
              "static template profile map differs from its generated steps");

    TileCode missing;
    // Symbols are looked up while emitting, so an empty table fails at the first call to a fixed
    // kernel.
    EXPECT_EQ(error_of(emit_static_template_body(
                  missing, computes(1), {}, ROUTINE, GeneratedAddressMap::contiguous(BASE), true,
                  computes(1).profile_after_sync, computes(1).profile_after_step)),
              "static runtime has no vek_stack_gemm symbol");
}

}  // namespace
}  // namespace vek_runtime::static_codegen
