#include <algorithm>

#include "vek/exchange/instruction.hpp"
#include "vek/exchange/topology.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/log.hpp"
#include "vek/support/try.hpp"

namespace vek_exchange {

namespace {

constexpr u32 MULTICAST_DIRECTION = 3;
// Names no tile: the second source selector of a receiver row.
constexpr u32 NO_SOURCE_TILE = 1600;
// Word address of byte 0x50000, the start of the receive window.
constexpr u32 RECEIVE_WINDOW_WORD = 0x14000;
constexpr u32 POINT_PATCH_INDEX = 1;
// Receivers of a point-to-point transfer switch their multiplexer this many cycles after entry.
constexpr i32 POINT_MUX_CYCLE = 112;
constexpr u32 MAX_SCHEDULE_CYCLE = 4095;
constexpr u32 SEND_WORDS = 64;

// Appends words after the ones already placed; rows never exceed nine words.
struct RowWriter {
    Row row{};
    word size = 0;
    void push(u32 instruction) {
        VEK_INVARIANT(size < row.size(), "exchange row longer than nine words");
        row[size++] = instruction;
    }
};

u32 row2(u16 physical) {
    return 2 * (u32{physical} >> 6);
}

std::unexpected<ExchangeError> schedule_error(std::string_view text) {
    return std::unexpected(ExchangeError::schedule(text));
}

// Sends `count` words starting `leading` + 1 cycles after entry (no delay when leading is -1),
// padded so that short rows still last six cycles.
std::expected<Row, ExchangeError> sender_row(i64 leading, u32 count, u32 first_direction,
                                             u32 continuation_direction) {
    RowWriter writer;
    writer.push(ENTRY_WORD);
    if (leading >= 0) {
        writer.push(delay(static_cast<u32>(leading)));
    }
    VEK_TRY_ASSIGN(const u32 send,
                   encode_send(std::min(count, SEND_WORDS) - 1, first_direction, 0));
    writer.push(send);
    if (count > SEND_WORDS) {
        writer.push(send_off(count - SEND_WORDS - 1, continuation_direction, 0));
    }
    const i64 tail = 4 - leading - i64{count};
    if (tail >= 0) {
        writer.push(delay(static_cast<u32>(tail)));
    }
    writer.push(RETURN_WORD);
    return writer.row;
}

// The receive sequence after the first source selector; `address` seeds every delay_pic's
// address field.
void push_receive_tail(RowWriter& writer, u32 count, u32 row2_d, u32 address) {
    if (count <= 51) {
        writer.push(delay_xpic(count - 1, 0, NO_SOURCE_TILE));
        writer.push(delay_pic(51 - count + row2_d, 0, address));
        writer.push(delay(count + 4));
    } else if (count == 52) {
        writer.push(delay_pic(row2_d + 50, 0, address));
        writer.push(delay_xpic(0, 0, NO_SOURCE_TILE));
        writer.push(delay(56));
    } else {
        writer.push(delay_pic(row2_d + 51, 0, address));
        writer.push(delay_xpic(count - 53, 0, NO_SOURCE_TILE));
        writer.push(delay(56));
    }
    writer.push(RETURN_WORD);
}

}  // namespace

std::expected<Plan, ExchangeError> Topology::point_to_point(u16 sender, u16 receiver,
                                                            u32 count) const {
    VEK_TRY(validate_count(count));
    if (sender == receiver) {
        return std::unexpected(ExchangeError::duplicate_tile());
    }
    VEK_TRY_ASSIGN(const u16 s, physical(sender));
    VEK_TRY_ASSIGN(const u16 d, physical(receiver));

    const u32 dir = direction(s, d);
    const i64 sender_delay = i64{POINT_MUX_CYCLE - 1} - time_to_mux(s, d);
    if (sender_delay < -1 || sender_delay > 0x7ffff) {
        return schedule_error("sender delay");
    }

    Plan plan;
    VEK_TRY_ASSIGN(plan.sender, sender_row(sender_delay, count, dir, dir));

    RowWriter writer;
    writer.push(POINT_PATCH_INDEX);
    writer.push(ENTRY_WORD);
    // Source selector left 0: finalize_point_receiver fills in the sender.
    writer.push(delay_xpic(POINT_MUX_CYCLE, 0, 0));
    push_receive_tail(writer, count, row2(d), 0);
    plan.receiver = writer.row;

    VEK_DEBUG("vek_exchange", "assembled point-to-point exchange",
              vek::log::field("sender_logical", sender),
              vek::log::field("receiver_logical", receiver), vek::log::field("count", count));
    return plan;
}

std::expected<MulticastPlan, ExchangeError> Topology::multicast(u16 sender,
                                                                std::span<const u16> receivers,
                                                                u32 count,
                                                                u32 schedule_offset) const {
    VEK_TRY(validate_count(count));
    VEK_TRY_ASSIGN(const u16 s, physical(sender));

    if (receivers.empty()) {
        return std::unexpected(ExchangeError::receiver_set());
    }
    // A repeated receiver, or the sender among them, is found by sorting: a million multicasts
    // per lowering would otherwise build a hash set each.
    std::vector<u16> tiles(receivers.begin(), receivers.end());
    tiles.push_back(sender);
    std::ranges::sort(tiles);
    if (std::ranges::adjacent_find(tiles) != tiles.end()) {
        return std::unexpected(ExchangeError::receiver_set());
    }
    std::vector<u16> destinations;
    destinations.reserve(receivers.size());
    for (const u16 receiver : receivers) {
        auto d = physical(receiver);
        if (!d) {
            return std::unexpected(ExchangeError::receiver_set());
        }
        destinations.push_back(*d);
    }

    std::vector<i32> mux;
    mux.reserve(destinations.size());
    for (const u16 d : destinations) {
        mux.push_back(time_to_mux(s, d));
    }

    const i64 earliest = *std::ranges::min_element(mux);
    // Summed in 64 bits so that a huge offset cannot wrap into range.
    const u64 start64 = static_cast<u64>(std::max<i64>(-earliest, 0)) + schedule_offset;
    if (start64 > MAX_SCHEDULE_CYCLE) {
        return schedule_error("multicast start cycle");
    }
    const u32 start = static_cast<u32>(start64);

    MulticastPlan plan;
    const u32 first_direction =
        destinations.size() == 1 ? direction(s, destinations.front()) : MULTICAST_DIRECTION;
    VEK_TRY_ASSIGN(plan.sender,
                   sender_row(i64{start} - 1, count, first_direction, MULTICAST_DIRECTION));

    plan.receivers.reserve(destinations.size());
    for (word i = 0; i < destinations.size(); ++i) {
        const i64 receive_cycle = i64{start} + mux[i];
        if (receive_cycle < 0 || receive_cycle > MAX_SCHEDULE_CYCLE) {
            return schedule_error("multicast receive cycle");
        }
        RowWriter writer;
        writer.push(ENTRY_WORD);
        writer.push(delay_xpic(static_cast<u32>(receive_cycle), 0, s));
        const u32 row2_d = row2(destinations[i]);
        if (count == 1) {
            writer.push(delay_pic(row2_d + 51, 0, RECEIVE_WINDOW_WORD));
            writer.push(delay(5));
            writer.push(RETURN_WORD);
        } else {
            push_receive_tail(writer, count, row2_d, RECEIVE_WINDOW_WORD);
        }
        plan.receivers.push_back(writer.row);
    }

    VEK_DEBUG(
        "vek_exchange", "assembled multicast exchange", vek::log::field("sender_logical", sender),
        vek::log::field("receiver_logical", std::vector<u16>(receivers.begin(), receivers.end())),
        vek::log::field("count", count), vek::log::field("schedule_offset", schedule_offset));
    return plan;
}

}  // namespace vek_exchange
