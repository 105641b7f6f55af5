/*
 * Renders one 32-bit word as a listing line. decode_instruction picks the opcode and fields,
 * mnemonic supplies the name, and operands formats the fields in the layout of that opcode. Words
 * that do not decode fall back to a .word directive. The optional AddressNamer appends a symbolic
 * name to setzi immediates and to brz and call targets.
 */
#include "vek/exchange/disassembly.hpp"

#include <fmt/format.h>

#include "vek/exchange/instruction.hpp"

namespace vek_exchange {

namespace {

// Registers print as "m" plus the number, so 10 becomes "m10".
std::string reg(u8 number) {
    return fmt::format("m{}", number);
}

std::string address(u32 value, const AddressNamer& name) {
    // An empty std::function is never called; it simply yields no name.
    std::optional<std::string> named = name ? name(value) : std::nullopt;
    // The # flag adds the 0x prefix, so a named 0xe0040 prints "0xe0040 <vek_stack_gelu>".
    return named ? fmt::format("{:#x} <{}>", value, *named) : fmt::format("{:#x}", value);
}

std::string operands(const Instruction& in, const AddressNamer& name) {
    switch (in.opcode) {
        case Opcode::Sync:
            // Both sync words decode to Sync, and their low byte tells them apart; 3 is labelled
            // as the exchange entry.
            return in.immediate == 3 ? "; exchange entry" : "; inactive row";
        case Opcode::Setzi:
            return fmt::format("{}, {}", reg(in.destination), address(in.immediate, name));
        case Opcode::AddImmediate:
            return fmt::format("{}, {}, {}", reg(in.destination), reg(in.source),
                               static_cast<i32>(in.immediate));
        case Opcode::ShlImmediate:
            return fmt::format("{}, {}, {}", reg(in.destination), reg(in.source), in.immediate);
        case Opcode::Brz:
            return fmt::format("{}, {}", reg(in.source), address(in.target, name));
        case Opcode::Call:
            return fmt::format("{}, {}", reg(in.destination), address(in.target, name));
        case Opcode::Br:
            return reg(in.source);
        case Opcode::PutSpecial:
            return fmt::format("{}, {}", in.immediate, reg(in.source));
        case Opcode::Ld32:
            return fmt::format("{}, {}, {}, {}", reg(in.destination), reg(in.base), reg(in.delta),
                               in.immediate);
        case Opcode::St32:
            return fmt::format("{}, {}, {}, {}", reg(in.source), reg(in.base), reg(in.delta),
                               in.immediate);
        case Opcode::Sans:
        case Opcode::Delay:
            return fmt::format("{}", in.immediate);
        case Opcode::DelayPic:
        case Opcode::Send:
        case Opcode::SendOff:
            // The third field prints in hex here, but in decimal for delay_xpic below.
            return fmt::format("{}, {}, {:#x}", in.a, in.b, in.c);
        case Opcode::DelayXpic:
            return fmt::format("{}, {}, {}", in.a, in.b, in.c);
    }
    // Returned only for an opcode value outside the cases above.
    return "";
}

}  // namespace

std::string disassemble(u32 word, const AddressNamer& name) {
    const std::optional<Instruction> in = decode_instruction(word);
    if (!in) {
        // #010x pads to eight hex digits after 0x, so zero prints as 0x00000000.
        return fmt::format(".word {:#010x}", word);
    }
    // The mnemonic is left-aligned in ten columns so operands line up.
    std::string text = fmt::format("{:<10} {}", mnemonic(in->opcode), operands(*in, name));
    // RETURN_WORD decodes as an ordinary br; only the exact word gets the note.
    if (word == RETURN_WORD) {
        text += "  ; return";
    }
    // An empty operand string would leave the padding and separator trailing, so these spaces are
    // trimmed.
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

}  // namespace vek_exchange
