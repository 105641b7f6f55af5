/*
 * Emulates one tile's static code over a word memory: SRAM is a flat array with a flag byte per
 * word, and other addresses live in a sparse map. Loading lays plans, template data, run tables
 * and then code. run_into then steps from the entry. At each address, intercept first checks for a
 * plan or a symbol's routine or kernel; these are recorded as events and given their effect on
 * registers and memory instead of being executed. Any other address is decoded and executed as one
 * instruction. lowered_trace builds the expected events from a lowered program, and step_events
 * filters and trims a run's events so the two can be compared position by position.
 */
#include "vek/runtime/emulation/tile_emulator.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vek/exchange/instruction.hpp"
#include "vek/package/memory_map.hpp"
#include "vek/runtime/static_area_image.hpp"
#include "vek/runtime/static_codegen/template_emission.hpp"
#include "vek/runtime/static_codegen/template_patches.hpp"
#include "vek/support/hex.hpp"
#include "vek/support/try.hpp"

namespace vek_runtime::emulation {

namespace sc = static_codegen;
namespace ex = vek_exchange;

namespace {

// Registers a routine may leave behind hold this, so that code relying on them reads unwritten
// memory or takes the wrong branch.
constexpr u32 CLOBBERED = 0xBAD00000;
// Bounds plan_call's scan for the return word, so a plan without one fails instead of reading on.
constexpr word MAX_PLAN_WORDS = 1 << 16;
constexpr u32 SRAM_BASE = vek_package::TILE_MEMORY_BASE;
// The size is in bytes; the emulator keeps words.
constexpr u32 SRAM_WORDS = vek_package::TILE_MEMORY_SIZE / 4;
// Flag bits of a sram_flags_ byte, which may hold both: the word was laid or stored, or a plan or
// symbol starts there.
constexpr u8 WRITTEN = 1;
constexpr u8 ENTRY = 2;

// The SRAM word index of an aligned address inside it, else SRAM_WORDS.
u32 sram_index(u32 address) {
    // For addresses below SRAM_BASE the unsigned subtraction wraps; the explicit comparison still
    // rejects them. Example: SRAM_BASE + 10 gives index 2 but fails the alignment test, so the
    // result is SRAM_WORDS.
    const u32 index = (address - SRAM_BASE) / 4;
    return address % 4 == 0 && address >= SRAM_BASE && index < SRAM_WORDS ? index : SRAM_WORDS;
}

RuntimeError fail(std::string text) {
    return RuntimeError(std::move(text));
}

bool is_static_runtime(std::string_view name) {
    for (const std::string_view s : sc::STATIC_RUNTIME_SYMBOLS) {
        if (s == name) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::string to_string(const EmulatedEvent& event) {
    if (const auto* k = std::get_if<EmulatedKernelCall>(&event)) {
        return fmt::format("kernel {} out {} operands [{:#x}]", k->symbol, vek::hex(k->output),
                           fmt::join(k->operands, ", "));
    }
    if (const auto* p = std::get_if<EmulatedPlanCall>(&event)) {
        return fmt::format("plan {} {} [{:#x}]", vek::hex(p->address),
                           p->active ? "active" : "inactive", fmt::join(p->words, ", "));
    }
    if (std::holds_alternative<EmulatedBarrier>(event)) {
        return "barrier";
    }
    if (const auto* s = std::get_if<EmulatedSample>(&event)) {
        return s->address ? fmt::format("sample at {}", vek::hex(*s->address)) : "sample next";
    }
    // Every other alternative has returned above, so this is the host call.
    const auto& h = std::get<EmulatedHostCall>(event);
    return fmt::format("host {} {} {} {}", h.symbol, h.count, vek::hex(h.table),
                       vek::hex(h.address));
}

std::string first_difference(std::span<const EmulatedEvent> actual,
                             std::span<const EmulatedEvent> expected) {
    // Scanning to the longer length makes a trace that is a prefix of the other report the first
    // missing position as "end".
    for (word i = 0; i < std::max(actual.size(), expected.size()); ++i) {
        if (i >= actual.size() || i >= expected.size() || !(actual[i] == expected[i])) {
            return fmt::format("event {} of {}/{}: {} but expected {}", i, actual.size(),
                               expected.size(), i < actual.size() ? to_string(actual[i]) : "end",
                               i < expected.size() ? to_string(expected[i]) : "end");
        }
    }
    return "equal";
}

TileEmulator::TileEmulator(RuntimeSymbols symbols)
    : symbols_(std::move(symbols)), sram_(SRAM_WORDS), sram_flags_(SRAM_WORDS) {
    // Marking symbol entries lets may_intercept skip the routine lookup for ordinary code words in
    // SRAM.
    for (const auto& [name, address] : symbols_) {
        routines_[address] = name;
        if (const u32 i = sram_index(address); i < SRAM_WORDS) {
            sram_flags_[i] |= ENTRY;
        }
    }
}

const u32* TileEmulator::find_word(u32 address) const {
    if (const u32 i = sram_index(address); i < SRAM_WORDS) {
        // sram_ starts as zeros, so only the WRITTEN flag tells a laid word from an unwritten one.
        return (sram_flags_[i] & WRITTEN) != 0 ? &sram_[i] : nullptr;
    }
    const auto it = outside_.find(address);
    return it == outside_.end() ? nullptr : &it->second;
}

bool TileEmulator::may_intercept(u32 address) const {
    const u32 i = sram_index(address);
    // Outside SRAM there are no flags, so every address there is a candidate.
    return i == SRAM_WORDS || (sram_flags_[i] & ENTRY) != 0;
}

void TileEmulator::write_word(u32 address, u32 value) {
    if (const u32 i = sram_index(address); i < SRAM_WORDS) {
        sram_[i] = value;
        sram_flags_[i] |= WRITTEN;
    } else {
        outside_[address] = value;
    }
}

void TileEmulator::write_words(u32 address, std::span<const u32> values) {
    for (word i = 0; i < values.size(); ++i) {
        write_word(address + 4 * static_cast<u32>(i), values[i]);
    }
}

void TileEmulator::write_bytes(u32 address, std::span<const u8> bytes) {
    // Bytes are packed little-endian, so 01 02 03 04 becomes 0x04030201; a trailing group of fewer
    // than four bytes is not written.
    for (word i = 0; i + 4 <= bytes.size(); i += 4) {
        u32 value = 0;
        for (word b = 0; b < 4; ++b) {
            value |= static_cast<u32>(bytes[i + b]) << (8 * b);
        }
        write_word(address + static_cast<u32>(i), value);
    }
}

std::expected<u32, RuntimeError> TileEmulator::read_word(u32 address) const {
    // Checked here because outside SRAM an unaligned address would otherwise be looked up in
    // outside_ as a key.
    if (address % 4 != 0) {
        return std::unexpected(fail(fmt::format("unaligned access at {}", vek::hex(address))));
    }
    const u32* value = find_word(address);
    if (value == nullptr) {
        return std::unexpected(fail(fmt::format("read of unwritten word {}", vek::hex(address))));
    }
    return *value;
}

u32 TileEmulator::special(u8 number) const {
    const auto it = specials_.find(number);
    // A special register never set reads as 0.
    return it == specials_.end() ? 0 : it->second;
}

void TileEmulator::add_plan(u32 address, std::span<const u32> words) {
    write_words(address, words);
    // Membership in plans_ is what makes intercept treat a jump here as a plan call.
    plans_.insert(address);
    if (const u32 i = sram_index(address); i < SRAM_WORDS) {
        sram_flags_[i] |= ENTRY;
    }
}

std::expected<void, RuntimeError> TileEmulator::add_template_data(
    const sc::StaticTemplatePlan& plan) {
    // template_data_words resolves symbol addresses from symbols_ to lay out the words.
    VEK_TRY_ASSIGN(const auto laid, template_data_words(plan, symbols_));
    for (const StaticWords& content : laid) {
        write_words(content.address, content.words);
    }
    return {};
}

void TileEmulator::add_run_table(const sc::ExchangeComputeRun& run) {
    write_words(run.table_address, run.table_entries);
}

std::expected<u32, RuntimeError> TileEmulator::load_program(const sc::GeneratedProgram& program,
                                                            const sc::GeneratedAddressMap& map) {
    // Each object is mapped from its own starting word index. Every target word is checked before
    // any byte is written, so code never overwrites plans, data or an earlier object.
    for (const sc::ByteRange& object : program.objects) {
        VEK_TRY_ASSIGN(const u32 start, sc::generated_address(map, object.start / 4));
        for (u32 offset = 0; offset < object.size(); offset += 4) {
            if (find_word(start + offset) != nullptr) {
                return std::unexpected(
                    fail(fmt::format("code overlaps laid words at {}", vek::hex(start + offset))));
            }
        }
        write_bytes(start, std::span(program.bytes).subspan(object.start, object.size()));
    }
    return sc::generated_address(map, 0);
}

void TileEmulator::clobber(std::initializer_list<u8> preserved) {
    // Every register below ZERO_REGISTER is overwritten, except the stack pointer and `preserved`.
    // Each gets a value tagged with its number, for example register 3 becomes 0xBAD00030, so a
    // later fault shows which register was relied on.
    for (u8 r = 0; r < sc::ZERO_REGISTER; ++r) {
        if (r != sc::STACK_POINTER_REGISTER && std::ranges::find(preserved, r) == preserved.end()) {
            registers_[r] = CLOBBERED | (u32{r} << 4);
        }
    }
}

std::expected<void, RuntimeError> TileEmulator::plan_call(u32 address, EmulatedRun& run) {
    if (!plans_.contains(address)) {
        return std::unexpected(fail(fmt::format("no exchange plan at {}", vek::hex(address))));
    }
    // The pending flag is taken and cleared, so only the first plan call after a barrier is
    // active.
    EmulatedPlanCall call{address, barrier_pending_, {}};
    barrier_pending_ = false;
    // The recorded words include the return word. An unwritten word before the return word fails
    // the call.
    for (word i = 0;; ++i) {
        if (i == MAX_PLAN_WORDS) {
            return std::unexpected(
                fail(fmt::format("exchange plan at {} does not return", vek::hex(address))));
        }
        VEK_TRY_ASSIGN(const u32 w, read_word(address + 4 * static_cast<u32>(i)));
        call.words.push_back(w);
        if (w == ex::RETURN_WORD) {
            break;
        }
    }
    run.events.push_back(std::move(call));
    return {};
}

std::expected<void, RuntimeError> TileEmulator::template_patch() {
    // The segment picks either the primary base and split slots or the secondary base and length
    // slots of the call frame at the stack pointer.
    const u32 segment = registers_[sc::PATCH_SEGMENT_REGISTER];
    if (segment > 1) {
        return std::unexpected(fail(fmt::format("template patch segment {}", segment)));
    }
    const u32 frame = registers_[sc::STACK_POINTER_REGISTER];
    VEK_TRY_ASSIGN(const u32 base,
                   read_word(frame + 4 * (segment == 0 ? sc::CALL_FRAME_PRIMARY_SLOT
                                                       : sc::CALL_FRAME_SECONDARY_SLOT)));
    VEK_TRY_ASSIGN(const u32 length,
                   read_word(frame + 4 * (segment == 0 ? sc::CALL_FRAME_SPLIT_SLOT
                                                       : sc::CALL_FRAME_SECONDARY_LENGTH_SLOT)));
    std::vector<u32> words(length);
    for (u32 i = 0; i < length; ++i) {
        VEK_TRY_ASSIGN(words[i], read_word(base + 4 * i));
    }
    // The routine reads only what the patch says; words past it may be unwritten.
    const u32 pointer = registers_[sc::PATCH_POINTER_REGISTER];
    // For length 3 the window is 22 words.
    std::vector<u32> serialized(2 * word{length} + 16);
    for (word i = 0; i < serialized.size(); ++i) {
        const u32* value = find_word(pointer + 4 * static_cast<u32>(i));
        serialized[i] = value == nullptr ? 0 : *value;
    }
    // apply_serialized_template_patch edits the record words in place and reports how many
    // serialized words it used; the record is written back at the same base.
    VEK_TRY_ASSIGN(const word consumed, sc::apply_serialized_template_patch(words, serialized));
    write_words(base, words);
    clobber({sc::PATCH_POINTER_REGISTER});
    // The pointer survives the clobber and advances past the consumed words: 5 consumed words move
    // it by 20 bytes.
    registers_[sc::PATCH_POINTER_REGISTER] = pointer + 4 * static_cast<u32>(consumed);
    return {};
}

std::expected<void, RuntimeError> TileEmulator::compact_run(EmulatedRun& run) {
    const u32 count = registers_[sc::COUNT_REGISTER];
    const u32 table = registers_[sc::TABLE_REGISTER];
    // The kernel register must hold the address of a symbol that is not a static runtime routine.
    const auto kernel = routines_.find(registers_[sc::RUN_KERNEL_REGISTER]);
    if (kernel == routines_.end() || is_static_runtime(kernel->second)) {
        return std::unexpected(fail("compact run without a kernel"));
    }
    for (u32 i = 0; i < count; ++i) {
        VEK_TRY_ASSIGN(const u32 entry, read_word(table + 4 * i));
        // An entry with the active bit emits a barrier first, which marks the following plan call
        // active. The plan address is the entry with that bit cleared.
        if ((entry & sc::RUN_ENTRY_ACTIVE_BIT) != 0) {
            run.events.push_back(EmulatedBarrier{});
            barrier_pending_ = true;
        }
        VEK_TRY(plan_call(entry & ~sc::RUN_ENTRY_ACTIVE_BIT, run));
        // Registers do not change inside this loop, so every entry records the same output and
        // operands.
        run.events.push_back(EmulatedKernelCall{
            kernel->second,
            registers_[sc::RUN_OUTPUT_REGISTER],
            {registers_[sc::RUN_FIRST_INPUT_REGISTER], registers_[sc::RUN_SECOND_INPUT_REGISTER]}});
    }
    clobber({});
    return {};
}

std::expected<bool, RuntimeError> TileEmulator::intercept(u32 target, u32& pc, EmulatedRun& run) {
    // Fast rejection of ordinary SRAM code words before any set or map lookup.
    if (!may_intercept(target)) {
        return false;
    }
    // Plans are checked before routines and return through the plan link register.
    if (plans_.contains(target)) {
        VEK_TRY(plan_call(target, run));
        pc = registers_[sc::PLAN_LINK_REGISTER];
        return true;
    }
    const auto routine = routines_.find(target);
    if (routine == routines_.end()) {
        return false;
    }
    const std::string& name = routine->second;
    // Each branch links before it clobbers, because clobber may overwrite the link register
    // holding the return address.
    const auto link = [&](u8 reg) { pc = registers_[reg]; };
    if (name == sc::WORKER_BARRIER.symbol) {
        link(sc::WORKER_BARRIER.link_register);
        run.events.push_back(EmulatedBarrier{});
        barrier_pending_ = true;
        // The plan address and routine link registers keep their values across a worker barrier.
        clobber({sc::PLAN_ADDRESS_REGISTER, sc::ROUTINE_LINK_REGISTER});
    } else if (name == sc::EXCHANGE_COMPUTE_RUN.symbol) {
        link(sc::EXCHANGE_COMPUTE_RUN.link_register);
        VEK_TRY(compact_run(run));
    } else if (name == sc::TEMPLATE_PATCH.symbol) {
        link(sc::TEMPLATE_PATCH.link_register);
        VEK_TRY(template_patch());
    } else if (name == sc::REPEAT_CALL.symbol || name == sc::HOST_RUN.symbol) {
        link(sc::ROUTINE_LINK_REGISTER);
        // A repeat call records address 0; a host run records its address register.
        const bool run_call = name == sc::HOST_RUN.symbol;
        run.events.push_back(
            EmulatedHostCall{name, registers_[sc::COUNT_REGISTER], registers_[sc::TABLE_REGISTER],
                             run_call ? registers_[sc::HOST_RUN_ADDRESS_REGISTER] : 0});
        clobber({});
    } else if (name == sc::SAMPLE_CYCLE.symbol) {
        link(sc::SAMPLE_CYCLE.link_register);
        run.events.push_back(EmulatedSample{registers_[sc::SAMPLE_ADDRESS_REGISTER]});
        clobber({});
    } else if (name == sc::SAMPLE_CYCLE_NEXT.symbol) {
        link(sc::SAMPLE_CYCLE_NEXT.link_register);
        run.events.push_back(EmulatedSample{});
        clobber({});
    } else if (name.starts_with(sc::KERNEL_SYMBOL_PREFIX) && !is_static_runtime(name)) {
        link(sc::KERNEL_LINK_REGISTER);
        // All operand registers are recorded because only the program knows the kernel's arity;
        // step_events trims them.
        const auto operands =
            std::span(registers_)
                .subspan(sc::KERNEL_INPUT_REGISTER, sc::MAX_KERNEL_INPUT_AND_ARGUMENT_REGISTERS);
        run.events.push_back(EmulatedKernelCall{
            name, registers_[sc::KERNEL_OUTPUT_REGISTER], {operands.begin(), operands.end()}});
        clobber({});
    } else {
        return std::unexpected(fail(fmt::format("no behaviour for symbol {}", name)));
    }
    return true;
}

std::expected<void, RuntimeError> TileEmulator::execute(u32& pc) {
    VEK_TRY_ASSIGN(const u32 w, read_word(pc));
    const std::optional<ex::Instruction> in = ex::decode_instruction(w);
    if (!in) {
        return std::unexpected(fail(fmt::format("unknown instruction {}", vek::hex(w))));
    }
    const auto memory_address = [&] {
        // Base plus delta plus the immediate in words, wrapping in u32 arithmetic.
        return registers_[in->base] + registers_[in->delta] + 4 * in->immediate;
    };
    u32 next = pc + 4;
    switch (in->opcode) {
        case ex::Opcode::Sync:
            // The synchronisation itself has no effect on one tile.
            break;
        case ex::Opcode::Setzi:
            registers_[in->destination] = in->immediate;
            break;
        case ex::Opcode::AddImmediate:
            registers_[in->destination] = registers_[in->source] + in->immediate;
            break;
        case ex::Opcode::ShlImmediate:
            registers_[in->destination] =
                in->immediate >= 32 ? 0 : registers_[in->source] << in->immediate;
            break;
        case ex::Opcode::Brz:
            next = registers_[in->source] == 0 ? in->target : next;
            break;
        case ex::Opcode::Call:
            // The destination register receives the return address, the word after the call.
            registers_[in->destination] = next;
            next = in->target;
            break;
        case ex::Opcode::PutSpecial:
            specials_[static_cast<u8>(in->immediate)] = registers_[in->source];
            break;
        case ex::Opcode::Br:
            next = registers_[in->source];
            break;
        case ex::Opcode::Ld32: {
            // A load from an unwritten word fails rather than yielding 0.
            VEK_TRY_ASSIGN(registers_[in->destination], read_word(memory_address()));
            break;
        }
        case ex::Opcode::St32: {
            const u32 address = memory_address();
            if (address % 4 != 0) {
                return std::unexpected(
                    fail(fmt::format("unaligned store at {}", vek::hex(address))));
            }
            write_word(address, registers_[in->source]);
            break;
        }
        default:
            // Exchange words run inside plans, never as tile code.
            return std::unexpected(fail(fmt::format("unknown instruction {}", vek::hex(w))));
    }
    // pc moves only on success, so a failure leaves it at the faulting instruction.
    pc = next;
    return {};
}

std::expected<EmulatedRun, RuntimeError> TileEmulator::run(u32 entry, word limit) {
    EmulatedRun result;
    VEK_TRY(run_into(entry, result, limit));
    return result;
}

std::expected<void, RuntimeError> TileEmulator::run_into(u32 entry, EmulatedRun& result,
                                                         word limit) {
    // The complete routine is never executed or intercepted; reaching its address ends the run.
    const auto complete = symbols_.find(sc::COMPLETE_SYMBOL);
    if (complete == symbols_.end()) {
        return std::unexpected(fail("no complete symbol"));
    }
    // Only the stack pointer, the zero register and the barrier flag are reset; other registers
    // and memory keep values from earlier runs.
    result = {};
    registers_[sc::STACK_POINTER_REGISTER] = INITIAL_STACK_POINTER;
    registers_[sc::ZERO_REGISTER] = 0;
    barrier_pending_ = false;
    u32 pc = entry;
    while (pc != complete->second) {
        // Only executed instructions count toward the limit; intercepted plans and routines do
        // not.
        if (result.instructions == limit) {
            return std::unexpected(fail(fmt::format("no completion after {} instructions", limit)));
        }
        const u32 at = pc;
        // Interception comes first, so plans and routines are never decoded as instructions.
        const auto intercepted = intercept(at, pc, result);
        if (!intercepted) {
            return std::unexpected(
                fail(fmt::format("{} (at {})", intercepted.error().message, vek::hex(at))));
        }
        if (*intercepted) {
            continue;
        }
        ++result.instructions;
        // execute leaves pc unchanged on failure, so the message names the failing instruction.
        if (auto executed = execute(pc); !executed) {
            return std::unexpected(
                fail(fmt::format("{} (at {})", executed.error().message, vek::hex(pc))));
        }
    }
    // The emulated code must leave the stack pointer as it was at entry.
    if (registers_[sc::STACK_POINTER_REGISTER] != INITIAL_STACK_POINTER) {
        return std::unexpected(fail("stack pointer not restored at completion"));
    }
    return {};
}

std::vector<EmulatedEvent> lowered_trace(const vek_compiler::LoweredTileProgram& program,
                                         std::span<const u32> plan_addresses,
                                         std::vector<word>* steps) {
    std::vector<EmulatedEvent> events;
    // Exchange steps take plan addresses in order; once plan_addresses runs out, the address is 0.
    word plan = 0;
    for (word s = 0; s < program.steps.size(); ++s) {
        const auto& step = program.steps[s];
        if (const auto* exchange = std::get_if<vek_compiler::LoweredExchangeStep>(&step)) {
            // An exchange step without a row gives an empty row.
            std::vector<u32> row = exchange->row ? *exchange->row : std::vector<u32>{};
            // What follows the return word never runs; rows may be padded past it.
            const auto end = std::ranges::find(row, ex::RETURN_WORD);
            // The return word itself is kept: {a, RETURN_WORD, pad} becomes {a, RETURN_WORD}.
            row.erase(end == row.end() ? end : end + 1, row.end());
            const bool active = sc::exchange_row_active(row) != 0;
            if (active) {
                events.push_back(EmulatedBarrier{});
            }
            const u32 address = plan < plan_addresses.size() ? plan_addresses[plan] : 0;
            ++plan;
            events.push_back(EmulatedPlanCall{address, active, row});
        } else if (const auto* command = std::get_if<vek_compiler::LoweredComputeCommand>(&step)) {
            EmulatedKernelCall call{
                sc::kernel_symbol(command->specialization().operation),
                command->output_address,
                {command->input_addresses.begin(), command->input_addresses.end()}};
            // Operands are inputs followed by arguments, matching the order of the emulator's
            // operand registers.
            call.operands.insert(call.operands.end(), command->arguments().begin(),
                                 command->arguments().end());
            events.push_back(std::move(call));
        }
        if (steps != nullptr) {
            // Each new event gets the current step index: an active exchange step 4 adds a barrier
            // and a plan, both tagged 4. Other steps add nothing.
            steps->resize(events.size(), s);
        }
    }
    return events;
}

std::vector<EmulatedEvent> with_reference_operands(std::vector<EmulatedEvent> events,
                                                   std::span<const EmulatedEvent> reference) {
    // Trimming applies only where both traces hold a kernel call at the same position and the
    // reference has no more operands. All other positions are left as they are.
    for (word i = 0; i < events.size() && i < reference.size(); ++i) {
        auto* call = std::get_if<EmulatedKernelCall>(&events[i]);
        const auto* expected = std::get_if<EmulatedKernelCall>(&reference[i]);
        if (call != nullptr && expected != nullptr &&
            expected->operands.size() <= call->operands.size()) {
            call->operands.resize(expected->operands.size());
        }
    }
    return events;
}

std::vector<EmulatedEvent> step_events(const EmulatedRun& run,
                                       std::span<const EmulatedEvent> reference) {
    std::vector<EmulatedEvent> events;
    for (const auto& event : run.events) {
        // Samples and host calls are dropped because lowered_trace never produces them.
        if (!std::holds_alternative<EmulatedSample>(event) &&
            !std::holds_alternative<EmulatedHostCall>(event)) {
            events.push_back(event);
        }
    }
    return with_reference_operands(std::move(events), reference);
}

}  // namespace vek_runtime::emulation
