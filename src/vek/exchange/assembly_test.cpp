/*
 * Checks how Topology assembles exchange programs. point_to_point and multicast return sender and
 * receiver rows of encoded words. The tests compare these rows to exact word lists, to ordered
 * error texts, to debug log events and, in two rapidcheck properties, to timing formulas measured
 * with plan_event_cycles. Every case that calls k740() shares one topology built on first use, and
 * a few build small two-tile topologies to reach the encoding limits. The timing rule throughout
 * is that a send starts at 112 minus the sender-to-receiver mux time, plus the schedule offset for
 * multicast.
 */
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vek/exchange/instruction.hpp"
#include "vek/exchange/plan_program.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/support/log.hpp"

namespace vek_exchange {
namespace {

// Built on the first call and reused by every later call, so the topology is constructed once per
// test run.
const Topology& k740() {
    static const Topology topology = Topology::k740();
    return topology;
}

// Number of cycles the whole row advances; the dereference assumes plan_event_cycles accepts every
// row the assembler produces.
u32 total_advance(const Row& row) {
    return *plan_event_cycles(row);
}

// True when the top five bits are 0b01111, the pattern decode_instruction maps to Send; send_off
// words start with 0b01110 and do not match.
bool is_send(u32 instruction) {
    return instruction >> 27 == 0b01111;
}

// Cycle at which the first send begins.
u32 send_start(const Row& row) {
    // If the row has no send, find_if returns end() and the whole row is measured.
    const auto send = std::ranges::find_if(row, is_send);
    return *plan_event_cycles(std::span<const u32>(row.begin(), send));
}

// Twice physical >> 6: physical 2016 (row 31) gives 62, physical 66 gives 2, and physicals 0 and 2
// give 0.
u32 row2(u16 physical) {
    return 2 * (physical >> 6);
}

// Maps success to "ok" so accepted and rejected cases can share one table of expected strings.
std::string error_text(const auto& result) {
    return result ? std::string("ok") : result.error().to_string();
}

// One cycle of entry word plus delay(139) puts the send at cycle 140. The literal 0x78400001
// equals encode_send(2, 1, 0): three words, direction 1, base 0.
TEST(PointToPoint, BuildsSenderAndReceiverRows) {
    // Physical 0 -> 2: mux -28, so the send starts at cycle 140.
    const auto plan = k740().point_to_point(0, 1, 3);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->sender, (Row{ENTRY_WORD, delay(139), 0x78400001, RETURN_WORD}));
    EXPECT_EQ(plan->receiver, (Row{1, ENTRY_WORD, delay_xpic(112, 0, 0), delay_xpic(2, 0, 1600),
                                   delay_pic(48, 0, 0), delay(7), RETURN_WORD}));
}

// 65 words exceed one send, whose 6-bit count field holds at most 63 + 1 = 64 words, so the last
// word follows in a send_off in the same direction 1.
TEST(PointToPoint, ContinuesLongSendsInTheSameDirection) {
    const auto plan = k740().point_to_point(0, 1, 65);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->sender, (Row{ENTRY_WORD, delay(139), *encode_send(63, 1, 0), send_off(0, 1, 0),
                                 RETURN_WORD}));
    // Exactly 64 words fit one send, so no send_off is appended.
    const auto exact = k740().point_to_point(0, 1, 64);
    EXPECT_EQ(exact->sender, (Row{ENTRY_WORD, delay(139), *encode_send(63, 1, 0), RETURN_WORD}));
}

TEST(PointToPoint, SendsAtEntryWhenTheMuxTimeIsLatest) {
    // A pair with the largest mux time needs no leading delay.
    const Topology& topology = k740();
    // Scans ordered pairs and stops at the first whose mux time is 112, the largest, so the start
    // is 112 - 112 = 0 and the send is word 1, right after the entry.
    for (u16 s = 0; s < topology.tile_count(); ++s) {
        for (u16 d = 0; d < topology.tile_count(); ++d) {
            if (s != d && time_to_mux(topology.logical_to_physical[s],
                                      topology.logical_to_physical[d]) == 112) {
                const auto plan = topology.point_to_point(s, d, 2);
                ASSERT_TRUE(plan.has_value());
                EXPECT_TRUE(is_send(plan->sender[1]));
                // With count 2 the row must still advance max(0 + 2, 6) = 6 cycles, so a delay
                // follows the send.
                EXPECT_EQ(plan->sender[2], delay(3));
                return;
            }
        }
    }
    // Reached only if k740 has no pair at 112, which would otherwise let the test pass while
    // checking nothing.
    FAIL() << "no k740 pair reaches the largest mux time";
}

TEST(PointToPoint, RejectsInOrder) {
    // Physical 2016 (row 31, column 8) -> 0 switches the mux 130 cycles after the send.
    const Topology far{{2016, 0}};
    // Holds a reference; both k740() and far outlive the table.
    struct Case {
        const Topology& topology;
        u16 sender, receiver;
        u32 count;
        const char* text;
    };
    // Each row passes every check before the one it fails. Count 4149 is reported ahead of the
    // duplicate, out-of-range pair 1500. A duplicate is reported ahead of the range check, and an
    // out-of-range sender ahead of the receiver.
    const Case cases[] = {
        {k740(), 5, 5, 0, "exchange count 0 is outside 1..=4148"},
        {k740(), 1500, 1500, 4149, "exchange count 4149 is outside 1..=4148"},
        {k740(), 1500, 1500, 1, "exchange endpoints must be distinct"},
        {k740(), 1473, 1472, 1, "logical tile 1473 is out of range"},
        {k740(), 0, 1472, 1, "logical tile 1472 is out of range"},
        {far, 0, 1, 1, "exchange schedule is not encodable: sender delay"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(c.topology.point_to_point(c.sender, c.receiver, c.count)), c.text)
            << c.sender << " -> " << c.receiver << " x" << c.count;
    }
}

TEST(Multicast, SingleReceiverSendsItsFirstWordsInTheRouteDirection) {
    // Physical 2 -> 0: mux -29, so the send starts at cycle 29.
    const u16 receivers[] = {0};
    // Offset 0 gives delay(28) after the entry. The first 64 words go in direction 1 and the last
    // word in direction 3.
    const auto plan = k740().multicast(1, receivers, 65, 0);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->sender,
              (Row{ENTRY_WORD, delay(28), *encode_send(63, 1, 0), send_off(0, 3, 0), RETURN_WORD}));
    ASSERT_EQ(plan->receivers.size(), 1u);
    // Receive cycle 29 + (-29) = 0, and the third operand is the sender's physical tile 2, the
    // shape the multicast property checks in row[1].
    EXPECT_EQ(plan->receivers[0], (Row{ENTRY_WORD, delay_xpic(0, 0, 2), delay_pic(51, 0, 0x14000),
                                       delay_xpic(12, 0, 1600), delay(56), RETURN_WORD}));
}

TEST(Multicast, ShortTransfersHaveOneSourceSelector) {
    const u16 receivers[] = {0, 3};
    const auto plan = k740().multicast(1, receivers, 1, 7);
    ASSERT_TRUE(plan.has_value());
    // Several receivers: every send goes in the multicast direction.
    EXPECT_EQ(plan->sender[2], *encode_send(0, 3, 0));
    ASSERT_EQ(plan->receivers.size(), 2u);
    // 2 -> 0 has mux -29 and 2 -> 66 (logical 3) mux -30: start = 30 + 7, and the rows keep
    // the order of the list.
    EXPECT_EQ(plan->receivers[0], (Row{ENTRY_WORD, delay_xpic(8, 0, 2), delay_pic(51, 0, 0x14000),
                                       delay(5), RETURN_WORD}));
    // Logical 3 receives at 37 - 30 = 7, while receiver 0 received at 37 - 29 = 8.
    EXPECT_EQ(plan->receivers[1][1], delay_xpic(7, 0, 2));
    EXPECT_EQ(plan->receivers[1][3], delay(5));
    EXPECT_EQ(plan->receivers[1][4], RETURN_WORD);
}

TEST(Multicast, RejectsInOrder) {
    // near starts its send at 28 + offset; late starts at 0 + offset, and its mux of 1 puts the
    // receive cycle one past the start.
    const Topology near{{0, 2}};    // mux -28
    const Topology late{{833, 0}};  // mux 1
    struct Case {
        const Topology& topology;
        u16 sender;
        std::vector<u16> receivers;
        u32 count, offset;
        const char* text;
    };
    // Checks run count, then sender range, then receiver set. An empty list, a duplicate, the
    // sender itself and an out-of-range tile all give the receiver-set error. The start cycle may
    // reach 28 + 4067 = 4095, and 0xffffffff, which would wrap to 27 in u32, is still rejected.
    // The receive cycle goes into delay_xpic's 12-bit field and likewise stops at 4094 + 1 = 4095.
    const Case cases[] = {
        {k740(), 1472, {}, 0, 0, "exchange count 0 is outside 1..=4148"},
        {k740(), 1472, {}, 1, 0, "logical tile 1472 is out of range"},
        {k740(), 0, {}, 1, 0, "invalid multicast receiver set"},
        {k740(), 0, {1, 2, 1}, 1, 0, "invalid multicast receiver set"},
        {k740(), 0, {1, 0}, 1, 0, "invalid multicast receiver set"},
        {k740(), 0, {1, 1472}, 1, 0, "invalid multicast receiver set"},
        {near, 0, {1}, 1, 0xffffffff, "exchange schedule is not encodable: multicast start cycle"},
        {near, 0, {1}, 1, 4068, "exchange schedule is not encodable: multicast start cycle"},
        {near, 0, {1}, 1, 4067, "ok"},
        {late, 0, {1}, 1, 4095, "exchange schedule is not encodable: multicast receive cycle"},
        {late, 0, {1}, 1, 4094, "ok"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(c.topology.multicast(c.sender, c.receivers, c.count, c.offset)),
                  c.text)
            << c.sender << " x" << c.count << " +" << c.offset;
    }
}

TEST(Assembly, LogsEachAssembledTransfer) {
    // Collects the events logged by the calls below; the rejected third call must add none,
    // leaving exactly two.
    vek::log::CaptureSink capture;
    ASSERT_TRUE(k740().point_to_point(4, 9, 12).has_value());
    const u16 receivers[] = {1, 3};
    ASSERT_TRUE(k740().multicast(0, receivers, 70, 5).has_value());
    ASSERT_FALSE(k740().point_to_point(4, 4, 12).has_value());

    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    const auto expect_event = [](const vek::log::Event& event, const char* message,
                                 std::vector<vek::log::Field> fields) {
        EXPECT_EQ(event.level, vek::log::Level::Debug);
        EXPECT_EQ(event.target, "vek_exchange");
        EXPECT_EQ(event.message, message);
        EXPECT_EQ(event.fields, fields);
    };
    expect_event(events[0], "assembled point-to-point exchange",
                 {{"sender_logical", "4"}, {"receiver_logical", "9"}, {"count", "12"}});
    // The receiver list is logged as one field formatted like "[1, 3]", and every field value is a
    // string.
    expect_event(events[1], "assembled multicast exchange",
                 {{"sender_logical", "0"},
                  {"receiver_logical", "[1, 3]"},
                  {"count", "70"},
                  {"schedule_offset", "5"}});
}

// Fixed counts include the 64-word boundary of one send and MAX_TRANSFER_WORDS. The random count
// comes from inRange, whose upper bound is exclusive, so 1..4148. It must be called inside a
// property, where * draws from a generator.
std::vector<u32> counts_to_check() {
    return {1, 2, 51, 52, 53, 64, 65, 4148, *rc::gen::inRange<u32>(1, 4149)};
}

// For a random distinct logical pair, each count must give a send start of 112 - mux and a sender
// row of max(start + count, 6) cycles. The finalized receiver must begin with delay_xpic(112, 0,
// s) and total 170 + row2(d) + count. For physical 0 -> 2 with count 3, that is start 140, sender
// 143 and receiver 173.
RC_GTEST_PROP(Assembly, PointToPointRowsKeepTheirTiming, ()) {
    const u16 sender = *rc::gen::inRange<u16>(0, 1472);
    const u16 receiver = *rc::gen::distinctFrom(rc::gen::inRange<u16>(0, 1472), sender);
    const u16 s = k740().logical_to_physical[sender];
    const u16 d = k740().logical_to_physical[receiver];
    // Never negative on k740, because 112 is its largest mux time.
    const u32 start = static_cast<u32>(112 - time_to_mux(s, d));
    for (const u32 count : counts_to_check()) {
        const auto plan = k740().point_to_point(sender, receiver, count);
        RC_ASSERT(plan.has_value());
        RC_ASSERT(send_start(plan->sender) == start);
        RC_ASSERT(total_advance(plan->sender) == std::max(start + count, 6u));
        // Receiver timing is checked only after finalization with the sender's physical tile.
        const auto finalized = finalize_point_receiver(plan->receiver, s);
        RC_ASSERT(finalized.has_value());
        RC_ASSERT((*finalized)[1] == delay_xpic(112, 0, s));
        RC_ASSERT(total_advance(*finalized) == 170 + row2(d) + count);
    }
}

RC_GTEST_PROP(Assembly, MulticastRowsKeepTheirTiming, ()) {
    const u16 sender = *rc::gen::inRange<u16>(0, 1472);
    // One to six unique receivers, none equal to the sender; inRange excludes 7.
    const auto receivers = *rc::gen::mapcat(rc::gen::inRange<int>(1, 7), [sender](int size) {
        return rc::gen::unique<std::vector<u16>>(
            size, rc::gen::distinctFrom(rc::gen::inRange<u16>(0, 1472), sender));
    });
    const u32 offset = *rc::gen::inRange<u32>(0, 300);
    const u16 s = k740().logical_to_physical[sender];
    std::vector<i32> mux;
    for (const u16 receiver : receivers) {
        mux.push_back(time_to_mux(s, k740().logical_to_physical[receiver]));
    }
    // The most negative mux sets the start so that no receive cycle falls below zero; if every mux
    // is positive, the start is just the offset. For example, muxes -29 and -30 with offset 7 give
    // 37. min_element is safe because at least one receiver exists.
    const u32 start = static_cast<u32>(std::max(-*std::ranges::min_element(mux), 0)) + offset;
    for (const u32 count : counts_to_check()) {
        const auto plan = k740().multicast(sender, receivers, count, offset);
        RC_ASSERT(plan.has_value());
        RC_ASSERT(send_start(plan->sender) == start);
        RC_ASSERT(total_advance(plan->sender) == std::max(start + count, 6u));
        RC_ASSERT(plan->receivers.size() == receivers.size());
        for (word i = 0; i < receivers.size(); ++i) {
            const Row& row = plan->receivers[i];
            // start + mux[i] >= 0 by the choice of start, so the cast cannot go negative.
            const u32 receive_cycle = static_cast<u32>(static_cast<i32>(start) + mux[i]);
            RC_ASSERT(row[1] == delay_xpic(receive_cycle, 0, s));
            RC_ASSERT(instruction_advance(row[1]) == receive_cycle + 1);
            // Receive cycle 8 at physical 0 with count 1 gives 8 + 0 + 1 + 58 = 67.
            RC_ASSERT(total_advance(row) ==
                      receive_cycle + row2(k740().logical_to_physical[receivers[i]]) + count + 58);
        }
    }
}

}  // namespace
}  // namespace vek_exchange
