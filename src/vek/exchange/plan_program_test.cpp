/*
 * Tests the plan-program helpers and PlanProgramBuilder. Table tests pin how each advance, offset
 * and address patch changes a row's words, and check that every refused input leaves the row or
 * builder exactly as it was. A final property takes rows built by the topology for random
 * transfers and appends them, offsetting any that overlap. It then walks the finished program,
 * checking that every event ends on the same cycle as in its own row and that every other word was
 * copied unchanged.
 */
#include "vek/exchange/plan_program.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <string>
#include <vector>

#include "vek/exchange/topology.hpp"

namespace vek_exchange {
namespace {

constexpr std::string_view SCHEDULE_PREFIX = "exchange schedule is not encodable: ";

// Generic over any std::expected, so it serves both the void and the value-returning helpers.
std::string error_text(const auto& result) {
    return result ? std::string("ok") : result.error().to_string();
}

std::string schedule_text(const char* text) {
    return std::string(SCHEDULE_PREFIX) + text;
}

// Dereferences without a check, so it is only used on word lists whose total is known to fit in 32
// bits.
u32 total_advance(std::span<const u32> words) {
    return *plan_event_cycles(words);
}

TEST(SetInstructionAdvance, RewritesOnlyTheAdvanceField) {
    struct Case {
        u32 word;
        u32 advance;
        u32 expected;  // the word itself when the call fails
        const char* error;
    };
    // A send word (top bits 01111), which none of the three delay forms match.
    const u32 send = 0x78000009;
    // `expected` is the original word for every failing case, which checks that a failed call
    // writes nothing.
    const Case cases[] = {
        {delay(5), 1, delay(0), nullptr},
        {delay(5), 0x80000, delay(0x7ffff), nullptr},
        {delay(5), 0x80001, delay(5), "delay advance overflow"},
        {delay_pic(3, 1, 0x3ffff), 128, delay_pic(127, 1, 0x3ffff), nullptr},
        {delay_pic(3, 0, 0x14000), 129, delay_pic(3, 0, 0x14000), "PIC delay advance overflow"},
        {delay_xpic(1, 1, 1600), 4096, delay_xpic(4095, 1, 1600), nullptr},
        {delay_xpic(1, 0, 1600), 4097, delay_xpic(1, 0, 1600), "XPIC delay advance overflow"},
        {send, 1, send, "first scheduled event is not a delay"},
        {ENTRY_WORD, 3, ENTRY_WORD, "first scheduled event is not a delay"},
        {ENTRY_WORD, 0, ENTRY_WORD, "zero event advance"},
        {delay(5), 0, delay(5), "zero event advance"},
    };
    for (const Case& c : cases) {
        u32 word = c.word;
        const auto result = set_instruction_advance(word, c.advance);
        SCOPED_TRACE(testing::Message()
                     << std::hex << c.word << " advance " << std::dec << c.advance);
        EXPECT_EQ(error_text(result), c.error ? schedule_text(c.error) : "ok");
        // Holds on both paths: a success must leave the new advance readable, and a failure must
        // leave the word untouched.
        EXPECT_EQ(word, c.expected);
        if (result) {
            EXPECT_EQ(instruction_advance(word), c.advance);
        }
    }
}

TEST(PlanEventCycles, DetectsOverflow) {
    // 8191 words of advance 0x80000 total 0xfff80000; adding 0x7ffff below brings the sum to
    // exactly 0xffffffff.
    std::vector<u32> words(8191, delay(0x7ffff));
    words.push_back(ENTRY_WORD);
    words.push_back(delay(0x7fffe));
    // The ENTRY_WORD adds nothing, so the total sits exactly at the u32 maximum without
    // overflowing.
    EXPECT_EQ(plan_event_cycles(words), 0xffffffffu);
    // One more cycle is the smallest step past the maximum.
    words.push_back(delay(0));
    EXPECT_EQ(error_text(plan_event_cycles(words)), schedule_text("plan event horizon overflow"));
}

// A send (0x787ffff9) continued by send_off, with one delay before them.
const Row SENDER{ENTRY_WORD, delay(9), 0x787ffff9, send_off(4, 1, 0), RETURN_WORD};

TEST(OffsetPlan, InsertsALeadingDelay) {
    Row row = SENDER;
    // 0x80000, the largest offset, is stored as delay(0x7ffff).
    ASSERT_TRUE(offset_plan(row, 0x80000).has_value());
    EXPECT_EQ(row, (Row{ENTRY_WORD, delay(0x7ffff), delay(9), 0x787ffff9, send_off(4, 1, 0),
                        RETURN_WORD}));
    EXPECT_EQ(total_advance(row), total_advance(SENDER) + 0x80000);

    // Nothing is looked at when there is nothing to shift.
    Row garbage{7, 7, 7, 7, 7, 7, 7, 7, 7};
    // cycles == 0 returns before the entry check, so even a row without an entry word passes
    // unchanged.
    ASSERT_TRUE(offset_plan(garbage, 0).has_value());
    EXPECT_EQ(garbage, (Row{7, 7, 7, 7, 7, 7, 7, 7, 7}));
}

TEST(OffsetPlan, RejectsRowsItCannotShift) {
    struct Case {
        Row row;
        u32 cycles;
        const char* text;
    };
    // Each case fails before anything is moved: entry word not first, no return word, return at
    // index 8 with no room to shift, and an offset one past one delay word.
    const Case cases[] = {
        {Row{0, ENTRY_WORD, RETURN_WORD}, 1, "plan offset entry"},
        {Row{ENTRY_WORD, delay(1)}, 1, "plan offset return"},
        {Row{ENTRY_WORD, 1, 2, 3, 4, 5, 6, 7, RETURN_WORD}, 1, "plan offset range"},
        {SENDER, 0x80001, "plan offset range"},
    };
    for (const Case& c : cases) {
        Row row = c.row;
        EXPECT_EQ(error_text(offset_plan(row, c.cycles)), schedule_text(c.text));
        EXPECT_EQ(row, c.row);
    }
    // Room for exactly one more word.
    Row full{ENTRY_WORD, 1, 2, 3, 4, 5, 6, RETURN_WORD};
    // The return word at index 7 lands at index 8, the last slot the check allows.
    ASSERT_TRUE(offset_plan(full, 2).has_value());
    EXPECT_EQ(full, (Row{ENTRY_WORD, delay(1), 1, 2, 3, 4, 5, 6, RETURN_WORD}));
}

TEST(PatchSenderAddress, FillsTheFirstSendOnly) {
    Row row = SENDER;
    // 0xffffc is word address 0x3ffff, the value SENDER already holds, so the row comes back
    // unchanged.
    ASSERT_TRUE(patch_sender_address(row, 0xffffc).has_value());
    EXPECT_EQ(row, (Row{ENTRY_WORD, delay(9), 0x787ffff9, send_off(4, 1, 0), RETURN_WORD}));
    ASSERT_TRUE(patch_sender_address(row, 0x50010).has_value());
    // Only the first send is changed; the send_off after it keeps its own fields.
    EXPECT_EQ(row[2], 0x786a0021u);
    EXPECT_EQ(row[3], send_off(4, 1, 0));

    const Row no_send{ENTRY_WORD, delay(9), send_off(4, 1, 0), RETURN_WORD};
    // 0x100000 / 4 is 0x40000, one past the field; 0x50002 and 0x50001 are misaligned; no_send has
    // only a send_off, which the patch does not touch.
    const std::pair<Row, u32> rejected[] = {
        {SENDER, 0x100000}, {SENDER, 0x50002}, {SENDER, 0x50001}, {no_send, 0x50000}};
    for (const auto& [original, address] : rejected) {
        Row patched = original;
        EXPECT_EQ(patch_sender_address(patched, address),
                  std::unexpected(ExchangeError::address(address)));
        EXPECT_EQ(patched, original);
    }
    Row odd = SENDER;
    EXPECT_EQ(error_text(patch_sender_address(odd, 0x50002)),
              "tile address 0x50002 is not encodable");
}

TEST(PatchReceiverAddress, AcceptsTheReceiveWindowOnly) {
    const Row receiver{ENTRY_WORD, delay_xpic(3, 0, 1600), delay_pic(9, 0, 0),
                       delay(5),   delay_pic(1, 0, 0),     RETURN_WORD};
    // The window's two ends: offset 0 gives field 0x14000 and offset 0x1fff gives 0x15fff.
    const std::pair<u32, u32> accepted[] = {{0x50000, 0x14000}, {0x57ffc, 0x15fff}};
    for (const auto& [address, field] : accepted) {
        Row row = receiver;
        ASSERT_TRUE(patch_receiver_address(row, address).has_value());
        Row expected = receiver;
        expected[2] = delay_pic(9, 0, field);
        EXPECT_EQ(row, expected);
    }

    const Row no_pic{ENTRY_WORD, delay(4), RETURN_WORD};
    // Addresses just below and just past the window, a misaligned one, and a row with no
    // delay_pic. Each reports the address itself as the error.
    const std::pair<Row, u32> rejected[] = {
        {receiver, 0x4fffc}, {receiver, 0x58000}, {receiver, 0x50002}, {no_pic, 0x50000}};
    for (const auto& [original, address] : rejected) {
        Row row = original;
        EXPECT_EQ(patch_receiver_address(row, address),
                  std::unexpected(ExchangeError::address(address)));
        EXPECT_EQ(row, original);
    }
}

TEST(PatchReceiverAddress, KeepsTheAddressBitsOutsideItsMask) {
    // Bits 13, 15 and 17 of the address field survive the patch.
    Row row{ENTRY_WORD, delay_pic(2, 1, 0x3ffff), RETURN_WORD};
    ASSERT_TRUE(patch_receiver_address(row, 0x50004).has_value());
    // Kept bits 0x2a000, plus the set bits 0x14000, plus offset 1, give 0x3e001.
    EXPECT_EQ(row[1], delay_pic(2, 1, 0x3e001));
}

TEST(FinalizePointReceiver, DropsThePatchIndexAndFillsTheSource) {
    // Index 1 names the word that sits at position 1 after the leading index is dropped: the first
    // delay_xpic.
    const Row receiver{1,
                       ENTRY_WORD,
                       delay_xpic(112, 0, 0),
                       delay_xpic(2, 0, 1600),
                       delay_pic(48, 0, 0),
                       delay(7),
                       RETURN_WORD,
                       0,
                       5};
    // 0x1fff is the largest source that fits the 13-bit field.
    const auto result = finalize_point_receiver(receiver, 0x1fff);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (Row{ENTRY_WORD, delay_xpic(112, 0, 0x1fff), delay_xpic(2, 0, 1600),
                            delay_pic(48, 0, 0), delay(7), RETURN_WORD, 0, 5, 0}));

    Row far_index = receiver;
    // After the drop, position 8 would be the zero fill at the end, so the index must be below 8.
    far_index[0] = 8;
    for (const auto& [row, source] :
         {std::pair{receiver, u16{0x2000}}, std::pair{far_index, u16{1}}}) {
        EXPECT_EQ(error_text(finalize_point_receiver(row, source)),
                  schedule_text("point receiver patch index"));
    }
}

// Row timed from cycle 0 whose first event ends at cycle `first`.
Row row_starting(u32 first) {
    // delay(first - 1) advances `first` cycles. From the totals the tests expect, the send word
    // 0x78200002 adds 2 and delay(3) adds 4.
    return Row{ENTRY_WORD, delay(first - 1), 0x78200002, delay(3), RETURN_WORD};
}

TEST(PlanProgramBuilder, AppendsRowsAtTheirAbsoluteCycles) {
    PlanProgramBuilder builder;
    EXPECT_EQ(builder.words, std::vector<u32>{ENTRY_WORD});
    // The empty builder takes the row unchanged: 10 + 2 + 4 gives the 16 cycles checked below.
    ASSERT_TRUE(builder.append_scheduled_row(row_starting(10)).has_value());
    EXPECT_EQ(builder.words, (std::vector<u32>{ENTRY_WORD, delay(9), 0x78200002, delay(3)}));
    EXPECT_EQ(builder.event_cycles, 16u);

    // Ends exactly when the program does: the two roles would overlap.
    const PlanProgramBuilder before = builder;
    EXPECT_EQ(error_text(builder.append_scheduled_row(row_starting(16))),
              schedule_text("overlapping tile exchange roles"));
    EXPECT_EQ(builder.words, before.words);
    EXPECT_EQ(builder.event_cycles, before.event_cycles);

    // 17 exceeds the 16 already in the program, so the first delay is cut to an advance of 1,
    // written delay(0); the total becomes 16 + 1 + 2 + 4 = 23.
    ASSERT_TRUE(builder.append_scheduled_row(row_starting(17)).has_value());
    EXPECT_EQ(builder.words, (std::vector<u32>{ENTRY_WORD, delay(9), 0x78200002, delay(3), delay(0),
                                               0x78200002, delay(3)}));
    EXPECT_EQ(builder.event_cycles, 23u);
}

TEST(PlanProgramBuilder, RejectsMalformedRowsUnchanged) {
    const Row untimed{ENTRY_WORD, sans(1), RETURN_WORD};
    struct Case {
        Row row;
        const char* text;
    };
    // 0x7fe00000 is a send word, so the first timed event cannot be retimed. delay_pic(126, ...)
    // advances 127, more than the program's 8 cycles, so it is accepted.
    const Case cases[] = {
        {Row{0, ENTRY_WORD, delay(100), RETURN_WORD}, "exchange row entry"},
        {Row{ENTRY_WORD, delay(100)}, "exchange row return"},
        {untimed, "exchange row has no timed event"},
        {Row{ENTRY_WORD, 0x7fe00000, RETURN_WORD}, "first scheduled event is not a delay"},
        {Row{ENTRY_WORD, delay_pic(126, 0, 0), RETURN_WORD}, "ok"},
    };
    for (const Case& c : cases) {
        PlanProgramBuilder builder;
        // row_starting(2) gives 2 + 2 + 4 = 8 cycles, the total each rejection must leave in
        // place.
        ASSERT_TRUE(builder.append_scheduled_row(row_starting(2)).has_value());
        const std::vector<u32> words = builder.words;
        EXPECT_EQ(error_text(builder.append_scheduled_row(c.row)),
                  c.text == std::string("ok") ? "ok" : schedule_text(c.text));
        if (c.text != std::string("ok")) {
            EXPECT_EQ(builder.words, words);
            EXPECT_EQ(builder.event_cycles, 8u);
        }
    }

    // An empty builder takes a row as it is, timed or not.
    PlanProgramBuilder empty;
    // With event_cycles at zero there is nothing to retime, so a row with no timed event is still
    // accepted.
    ASSERT_TRUE(empty.append_scheduled_row(untimed).has_value());
    EXPECT_EQ(empty.words, (std::vector<u32>{ENTRY_WORD, sans(1)}));
    EXPECT_EQ(empty.event_cycles, 0u);
}

TEST(PlanProgramBuilder, KeepsTheBodyWhenTheHorizonOverflows) {
    PlanProgramBuilder builder;
    // Replaces the words but leaves event_cycles at 0, so the row is taken without retiming. 8192
    // * 0x80000 is 2^32, so recounting the total overflows.
    builder.words.assign(8192, delay(0x7ffff));
    const auto result = builder.append_scheduled_row(Row{ENTRY_WORD, sans(2), RETURN_WORD});
    // The error comes after the insert, so the body word stays appended.
    EXPECT_EQ(error_text(result), schedule_text("plan event horizon overflow"));
    EXPECT_EQ(builder.words.size(), 8193u);
    EXPECT_EQ(builder.words.back(), sans(2));
}

TEST(PlanProgramBuilder, FinishClosesAtTheHorizon) {
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(row_starting(10)).has_value());
    // Copies are finished because finish consumes the builder; 15 is below the 16 cycles already
    // present.
    EXPECT_EQ(error_text(PlanProgramBuilder(builder).finish(15)),
              schedule_text("plan horizon precedes tile events"));
    EXPECT_EQ(*PlanProgramBuilder(builder).finish(16),
              (std::vector<u32>{ENTRY_WORD, delay(9), 0x78200002, delay(3), RETURN_WORD}));
    EXPECT_EQ(
        *PlanProgramBuilder(builder).finish(17),
        (std::vector<u32>{ENTRY_WORD, delay(9), 0x78200002, delay(3), delay(0), RETURN_WORD}));
}

TEST(PlanProgramBuilder, SplitsGapsWiderThanOneDelay) {
    const u32 gaps[] = {0x7ffff, 0x80000, 0x80001, 3 * 0x80000 + 5};
    for (const u32 gap : gaps) {
        PlanProgramBuilder builder;
        ASSERT_TRUE(builder.append_scheduled_row(row_starting(10)).has_value());
        const auto program = std::move(builder).finish(16 + gap);
        ASSERT_TRUE(program.has_value());
        EXPECT_EQ(total_advance(*program), 16 + gap) << gap;
        // Entry word, three body words and return word, plus one delay per started 0x80000 of gap:
        // (gap + 0x7ffff) / 0x80000 rounds up.
        EXPECT_EQ(program->size(), 5 + (gap + 0x7ffff) / 0x80000) << gap;
        EXPECT_EQ(program->back(), RETURN_WORD);
    }
}

struct Appended {
    Row row;
    // Body word k of the row sits at program index position + k - 1, since the entry word is not
    // copied.
    word position;  // index in the program of the first body word
    // Whether the builder already held cycles, which means the row's first event was retimed.
    bool first_shortened;
};

// Patches every row into a usable address so only the timing differs between runs; the source is a
// word-aligned byte address below 0x100000 and the destination lies in the receive window.
Row random_row(const Topology& topology) {
    const u16 sender = *rc::gen::inRange<u16>(0, 1472);
    const u16 receiver = *rc::gen::distinctFrom(rc::gen::inRange<u16>(0, 1472), sender);
    const u32 count = *rc::gen::oneOf(rc::gen::element<u32>(1, 51, 52, 53, 64, 65, 4148),
                                      rc::gen::inRange<u32>(1, 4149));
    const u32 source = *rc::gen::inRange<u32>(0, 0x40000) * 4;
    const u32 destination = 0x50000 + *rc::gen::inRange<u32>(0, 0x2000) * 4;
    Row row;
    // Picks one of four roles: point-to-point sender or receiver, or a one-receiver multicast
    // sender or receiver.
    switch (*rc::gen::inRange(0, 4)) {
        case 0:
            row = topology.point_to_point(sender, receiver, count)->sender;
            RC_ASSERT(patch_sender_address(row, source).has_value());
            break;
        case 1:
            row =
                *finalize_point_receiver(topology.point_to_point(sender, receiver, count)->receiver,
                                         topology.logical_to_physical[sender]);
            RC_ASSERT(patch_receiver_address(row, destination).has_value());
            break;
        case 2: {
            const u16 receivers[] = {receiver};
            row = topology.multicast(sender, receivers, count, 0)->sender;
            RC_ASSERT(patch_sender_address(row, source).has_value());
            break;
        }
        default: {
            const u16 receivers[] = {receiver};
            row = topology.multicast(sender, receivers, count, 0)->receivers[0];
            RC_ASSERT(patch_receiver_address(row, destination).has_value());
            break;
        }
    }
    return row;
}

RC_GTEST_PROP(PlanProgramBuilder, EveryEventKeepsItsAbsoluteCycle, ()) {
    // Built once and reused by every generated case.
    static const Topology topology = Topology::k740();
    PlanProgramBuilder builder;
    std::vector<Appended> appended;
    const int rows = *rc::gen::inRange(1, 6);
    for (int i = 0; i < rows; ++i) {
        // `before` keeps a copy so a rejected append can be checked to have changed nothing.
        Row row = random_row(topology);
        // Try the row where it stands; when it would overlap, start it after the program ends.
        const PlanProgramBuilder before = builder;
        auto result = builder.append_scheduled_row(row);
        if (!result) {
            RC_ASSERT(builder.words == before.words);
            RC_ASSERT(builder.event_cycles == before.event_cycles);
            // Starting the row 1 to 299 cycles after the program ends gives its first event an
            // advance larger than event_cycles, so the second append must succeed.
            RC_ASSERT(offset_plan(row, builder.event_cycles + *rc::gen::inRange<u32>(1, 300))
                          .has_value());
            result = builder.append_scheduled_row(row);
        }
        RC_ASSERT(result.has_value());
        // Stores the row as appended, with any offset delay, together with where its body begins.
        appended.push_back({row, before.words.size(), before.event_cycles > 0});
        RC_ASSERT(builder.event_cycles == total_advance(builder.words));
    }
    // Gaps that are tiny, near one delay word's limit, or spread over up to four delay words.
    const u32 gap =
        *rc::gen::oneOf(rc::gen::inRange<u32>(0, 3), rc::gen::inRange<u32>(0x7fff0, 0x80010),
                        rc::gen::inRange<u32>(0, 4 * 0x80000));
    const u32 horizon = builder.event_cycles + gap;
    const auto program = std::move(builder).finish(horizon);
    RC_ASSERT(program.has_value());
    RC_ASSERT(total_advance(*program) == horizon);
    RC_ASSERT(program->front() == ENTRY_WORD);
    RC_ASSERT(program->back() == RETURN_WORD);

    // program_end[i] is the cycle at which word i finishes, counted from the program start.
    std::vector<u32> program_end(program->size());
    u32 cycle = 0;
    for (word i = 0; i < program->size(); ++i) {
        program_end[i] = cycle += instruction_advance((*program)[i]);
    }
    for (const Appended& a : appended) {
        u32 row_cycle = 0;
        bool seen_event = false;
        // Walks the stored row up to its return word, tracking the cycle at which each word ends
        // when the row runs alone.
        for (word k = 1; a.row[k] != RETURN_WORD; ++k) {
            const word at = a.position + k - 1;
            const u32 advance = instruction_advance(a.row[k]);
            row_cycle += advance;
            // Zero-advance words are never rewritten, so they must be copied exactly.
            if (advance == 0) {
                RC_ASSERT((*program)[at] == a.row[k]);
                continue;
            }
            // The event ends at the same absolute cycle in the program as in its own row.
            RC_ASSERT(program_end[at] == row_cycle);
            u32 expected = a.row[k];
            // The first event may have had its advance cut, so that advance is copied from the
            // program before comparing; every other field must still match.
            if (!seen_event && a.first_shortened) {
                RC_ASSERT(set_instruction_advance(expected, instruction_advance((*program)[at]))
                              .has_value());
            }
            RC_ASSERT((*program)[at] == expected);
            seen_event = true;
        }
    }
}

}  // namespace
}  // namespace vek_exchange
