#pragma once

#include <expected>
#include <span>
#include <vector>

#include "vek/exchange/exchange_error.hpp"
#include "vek/exchange/instruction.hpp"
#include "vek/exchange/row.hpp"
#include "vek/support/int.hpp"

namespace vek_exchange {

// Total advance of a word sequence.
std::expected<u32, ExchangeError> plan_event_cycles(std::span<const u32> words);
// Rewrites the advance of a delay, delay_pic or delay_xpic word, keeping its other fields.
std::expected<void, ExchangeError> set_instruction_advance(u32& instruction, u32 advance);
// Starts the row `cycles` later by inserting a delay after its entry word.
std::expected<void, ExchangeError> offset_plan(Row& row, u32 cycles);
std::expected<void, ExchangeError> patch_sender_address(Row& row, u32 byte_address);
// Receive addresses lie in 0x50000..=0x57ffc.
std::expected<void, ExchangeError> patch_receiver_address(Row& row, u32 byte_address);
// Drops the patch index word and fills the source selector it points at.
std::expected<Row, ExchangeError> finalize_point_receiver(const Row& row, u16 source_physical);

// Concatenates one tile's rows of an exchange so that every event keeps its absolute cycle.
struct PlanProgramBuilder {
    std::vector<u32> words{ENTRY_WORD};
    // Total advance of `words`.
    u32 event_cycles = 0;

    // Rows must come in order: each starts after everything already appended ends. When the
    // final horizon computation overflows, the body has already been appended.
    std::expected<void, ExchangeError> append_scheduled_row(const Row& row);
    // Pads the program to `horizon` cycles and closes it.
    std::expected<std::vector<u32>, ExchangeError> finish(u32 horizon) &&;
};

}  // namespace vek_exchange
