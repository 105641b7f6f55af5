/*
 * Builds, patches and joins the word programs tiles run during an exchange. A row is a fixed-size
 * word array holding an entry word, a body and a return word. The free functions shift a row
 * later, or fill in its send, receive or source fields in place, and each refuses input it cannot
 * encode. Event timing comes from the advance of each word, taken from `instruction_advance`; for
 * delay words that is the field plus one. PlanProgramBuilder appends row bodies one after another,
 * rewriting only the first timed event of each, so that every event keeps the cycle it had in its
 * own row. `finish` then pads the program with delays up to a horizon and closes it.
 */
#include "vek/exchange/plan_program.hpp"

#include <algorithm>

#include "vek/exchange/topology.hpp"
#include "vek/support/try.hpp"

namespace vek_exchange {

namespace {

// The top 13 bits identify a delay word; the low 19 bits are its advance field.
constexpr u32 DELAY_MASK = 0xfff80000;
constexpr u32 DELAY_VALUE = 0x40a00000;
// The top 6 bits separate delay_pic (0x60) from delay_xpic (0x64) whatever their fields hold.
constexpr u32 PIC_MASK = 0xfc000000;
constexpr u32 DELAY_PIC_VALUE = 0x60000000;
constexpr u32 DELAY_XPIC_VALUE = 0x64000000;
// Largest advance one delay word can hold.
constexpr u32 MAX_DELAY_ADVANCE = 0x80000;
// Start of the receive window. Offsets are 13-bit word counts, so valid addresses run from 0x50000
// to 0x57ffc.
constexpr u32 RECEIVE_WINDOW_BASE = 0x50000;

std::unexpected<ExchangeError> schedule_error(std::string_view text) {
    return std::unexpected(ExchangeError::schedule(text));
}

std::unexpected<ExchangeError> address_error(u32 byte_address) {
    return std::unexpected(ExchangeError::address(byte_address));
}

Row::const_iterator find_return(const Row& row) {
    return std::ranges::find(row, RETURN_WORD);
}

}  // namespace

// Adds each word's advance, including the entry word, with overflow checked. Zero-advance words
// still count toward the loop but not the total.
std::expected<u32, ExchangeError> plan_event_cycles(std::span<const u32> words) {
    u32 total = 0;
    for (const u32 instruction : words) {
        if (__builtin_add_overflow(total, instruction_advance(instruction), &total)) {
            return schedule_error("plan event horizon overflow");
        }
    }
    return total;
}

// Checks delay, then delay_pic, then delay_xpic. The word is written only after its range check
// passes, so on any error it is left unchanged.
std::expected<void, ExchangeError> set_instruction_advance(u32& instruction, u32 advance) {
    if (advance == 0) {
        return schedule_error("zero event advance");
    }
    // Stored fields hold advance minus one, so an advance of 1 writes 0 and the largest delay
    // advance is 0x80000.
    const u32 field = advance - 1;
    if ((instruction & DELAY_MASK) == DELAY_VALUE) {
        if (field > 0x7ffff) {
            return schedule_error("delay advance overflow");
        }
        // Only the 19-bit delay field is replaced; the opcode bits above it stay as they were.
        instruction = (instruction & ~0x7ffffu) | field;
        return {};
    }
    if ((instruction & PIC_MASK) == DELAY_PIC_VALUE) {
        if (field > 0x7f) {
            return schedule_error("PIC delay advance overflow");
        }
        // The 7-bit PIC advance sits at 25..19; b and the receive address below it are kept.
        instruction = (instruction & ~(0x7fu << 19)) | field << 19;
        return {};
    }
    if ((instruction & PIC_MASK) == DELAY_XPIC_VALUE) {
        if (field > 0xfff) {
            return schedule_error("XPIC delay advance overflow");
        }
        instruction = (instruction & ~(0xfffu << 14)) | field << 14;
        return {};
    }
    return schedule_error("first scheduled event is not a delay");
}

std::expected<void, ExchangeError> offset_plan(Row& row, u32 cycles) {
    if (cycles == 0) {
        return {};
    }
    if (row[0] != ENTRY_WORD) {
        return schedule_error("plan offset entry");
    }
    const auto found = find_return(row);
    if (found == row.end()) {
        return schedule_error("plan offset return");
    }
    // Index of the return word; the body is words 1..r-1.
    const word r = static_cast<word>(found - row.begin());
    // Shifting moves the return word to r+1, so it must still fit at index 8 or below; a single
    // delay word holds at most 0x80000 cycles.
    if (r + 1 > 8 || cycles > MAX_DELAY_ADVANCE) {
        return schedule_error("plan offset range");
    }
    // Moves words 1..r, return word included, one slot right. For SENDER, r is 4, so words 1..4
    // move to 2..5 and slot 1 is freed for the new delay.
    std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(r) + 1,
                       row.begin() + static_cast<std::ptrdiff_t>(r) + 2);
    row[1] = delay(cycles - 1);
    return {};
}

std::expected<void, ExchangeError> patch_sender_address(Row& row, u32 byte_address) {
    if (byte_address % 4 != 0 || byte_address / 4 > 0x3ffff) {
        return address_error(byte_address);
    }
    // The first word whose top five bits are 01111 is a send; send_off begins with 01110 and is
    // skipped. The mask keeps opcode, count and direction, and the word address goes into bits
    // 20..3: 0x50010 gives 0x14004 << 3 = 0xa0020, turning 0x787ffff9 into 0x786a0021.
    const auto send = std::ranges::find_if(row, [](u32 w) { return w >> 27 == 0b01111; });
    if (send == row.end()) {
        return address_error(byte_address);
    }
    *send = (*send & 0xffe00007) | (byte_address / 4) << 3;
    return {};
}

std::expected<void, ExchangeError> patch_receiver_address(Row& row, u32 byte_address) {
    if (byte_address < RECEIVE_WINDOW_BASE || byte_address % 4 != 0) {
        return address_error(byte_address);
    }
    const u32 offset = (byte_address - RECEIVE_WINDOW_BASE) / 4;
    if (offset > 0x1fff) {
        return address_error(byte_address);
    }
    // Only the first delay_pic word is patched. The mask clears address bits 16, 14 and 12..0
    // while keeping 17, 15 and 13; bits 16 and 14 are then set and the 13-bit window offset placed
    // below them, so 0x50004 writes offset 1.
    const auto pic =
        std::ranges::find_if(row, [](u32 w) { return (w & PIC_MASK) == DELAY_PIC_VALUE; });
    if (pic == row.end()) {
        return address_error(byte_address);
    }
    *pic = (*pic & 0xfffea000) | 0x14000 | offset;
    return {};
}

std::expected<Row, ExchangeError> finalize_point_receiver(const Row& row, u16 source_physical) {
    // The index counts positions after the leading index word is dropped, so 1 names the word just
    // after the entry word.
    const u32 index = row[0];
    if (index >= 8 || source_physical >= 0x2000) {
        return schedule_error("point receiver patch index");
    }
    Row result{};
    std::copy(row.begin() + 1, row.end(), result.begin());
    // The low 13 bits are the delay_xpic source field; the last slot of `result` stays zero
    // because everything moved left by one.
    result[index] = (result[index] & 0xffffe000) | source_physical;
    return result;
}

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row(const Row& row) {
    if (row[0] != ENTRY_WORD) {
        return schedule_error("exchange row entry");
    }
    const auto found = find_return(row);
    if (found == row.end()) {
        return schedule_error("exchange row return");
    }
    // The body goes straight into the program (millions of rows, no copy of each); a rejected
    // row is taken back out.
    const auto start = static_cast<std::ptrdiff_t>(words.size());
    words.insert(words.end(), row.begin() + 1, found);
    // In an empty program the row's timing already counts from cycle 0, so it is taken unchanged,
    // even when it has no timed event.
    if (event_cycles > 0) {
        const auto body = std::span(words).subspan(static_cast<word>(start));
        // Zero-advance words before the first event are copied as they are and do not take part in
        // the retiming.
        const auto first = std::ranges::find_if(body, [](u32 w) { return instruction_advance(w); });
        const auto reject = [&](std::expected<void, ExchangeError> error) {
            words.erase(words.begin() + start, words.end());
            return error;
        };
        if (first == body.end()) {
            return reject(schedule_error("exchange row has no timed event"));
        }
        const u32 advance = instruction_advance(*first);
        // An event ending exactly when the program ends would leave it an advance of zero, so
        // equality is refused as well. With a program at 16 cycles, a first event of 17 is
        // shortened to 1.
        if (advance <= event_cycles) {
            return reject(schedule_error("overlapping tile exchange roles"));
        }
        // Shortening the first event by what is already in the program keeps every later event
        // of the row at its own absolute cycle.
        if (auto set = set_instruction_advance(*first, advance - event_cycles); !set) {
            return reject(std::move(set));
        }
    }
    // Totals the whole program again rather than adding the row's advance; on overflow the body
    // stays appended, as the header notes.
    VEK_TRY_ASSIGN(event_cycles, plan_event_cycles(words));
    return {};
}

std::expected<std::vector<u32>, ExchangeError> PlanProgramBuilder::finish(u32 horizon) && {
    if (horizon < event_cycles) {
        return schedule_error("plan horizon precedes tile events");
    }
    // A gap wider than one delay word can hold is spread over several.
    for (u32 gap = horizon - event_cycles; gap > 0;) {
        // A gap of 3 * 0x80000 + 5 becomes three delay(0x7ffff) words followed by delay(4); a gap
        // of 0 adds nothing.
        const u32 advance = std::min(gap, MAX_DELAY_ADVANCE);
        words.push_back(delay(advance - 1));
        gap -= advance;
    }
    // The return word is added only here, so a builder's words never contain one before `finish`.
    words.push_back(RETURN_WORD);
    return std::move(words);
}

}  // namespace vek_exchange
