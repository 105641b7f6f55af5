/*
 * Packs exchange and control instructions into 32-bit words and reads them back. Each encode_
 * function range-checks its operands and either shifts them into fixed bit fields or returns an
 * ExchangeError::schedule carrying a fixed operand text. decode_instruction tests a word against
 * one bit pattern after another and fills the matching Instruction fields. mnemonic names each
 * opcode for the disassembler.
 */
#include "vek/exchange/instruction.hpp"

namespace vek_exchange {

namespace {

// Register operands occupy 4-bit fields, matching register_at's 0xF mask.
constexpr u8 MAX_REGISTER = 15;
// Targets are stored as target >> 2, so the limit keeps them below 0x80000: 0x1FFFFC >> 2 =
// 0x7FFFF, the 19 bits decode reads with bit 19 clear.
constexpr u32 BRANCH_TARGET_LIMIT = 0x200000;

std::unexpected<ExchangeError> operand_error(std::string_view text) {
    return std::unexpected(ExchangeError::schedule(text));
}

bool is_register(u8 reg) {
    return reg <= MAX_REGISTER;
}

bool is_branch_target(u32 target_address) {
    return target_address % 4 == 0 && target_address < BRANCH_TARGET_LIMIT;
}

}  // namespace

// The immediate must fit 20 bits, the width decode reads with 0xFFFFF.
std::expected<u32, ExchangeError> encode_setzi_m(u8 reg, u32 immediate) {
    if (!is_register(reg) || immediate >= 0x100000) {
        return operand_error("setzi operand");
    }
    return setzi_m(reg, immediate);
}

std::expected<u32, ExchangeError> encode_add_m_immediate(u8 destination, u8 source, i32 immediate) {
    // The immediate is checked before the registers, so an operand set failing both reports the
    // immediate text.
    if (immediate < -32768 || immediate > 32767) {
        return operand_error("add immediate operand");
    }
    if (!is_register(destination) || !is_register(source)) {
        return operand_error("add register operand");
    }
    // The low 16 bits hold two's complement, so -32 becomes 0xffe0.
    return 0x22000000u | u32{source} << 20 | u32{destination} << 16 |
           (static_cast<u32>(immediate) & 0xffff);
}

std::expected<u32, ExchangeError> encode_shl_m_immediate(u8 destination, u8 source, u16 immediate) {
    if (!is_register(destination) || !is_register(source) || immediate > 4095) {
        return operand_error("shift-left operand");
    }
    // Bits 12..15 hold 0xA, the sub-field decode requires for shl under top byte 0x42.
    return 0x4200a000u | u32{source} << 20 | u32{destination} << 16 | immediate;
}

std::expected<u32, ExchangeError> encode_brz_m_immediate(u8 reg, u32 target_address) {
    if (!is_register(reg) || !is_branch_target(target_address)) {
        return operand_error("brz operand");
    }
    // brz and call share this layout and differ only in the top byte, 0x13 versus 0x18.
    return 0x13000000u | u32{reg} << 20 | target_address >> 2;
}

std::expected<u32, ExchangeError> encode_call_m_immediate(u8 return_register, u32 target_address) {
    if (!is_register(return_register) || !is_branch_target(target_address)) {
        return operand_error("call operand");
    }
    return 0x18000000u | u32{return_register} << 20 | target_address >> 2;
}

std::expected<u32, ExchangeError> encode_br_m(u8 reg) {
    if (!is_register(reg)) {
        return operand_error("branch register");
    }
    return br_m(reg);
}

std::expected<u32, ExchangeError> encode_ld32_m_immediate(u8 destination, u8 base, u8 delta,
                                                          u16 word_offset) {
    if (!is_register(destination) || !is_register(base) || !is_register(delta) ||
        word_offset > 4095) {
        return operand_error("ld32 operand");
    }
    // ld32 and st32 pack the same four fields under top bytes 0x01 and 0x4f.
    return 0x01000000u | u32{base} << 20 | u32{destination} << 16 | u32{delta} << 12 | word_offset;
}

std::expected<u32, ExchangeError> encode_st32_m_immediate(u8 source, u8 base, u8 delta,
                                                          u16 word_offset) {
    if (!is_register(source) || !is_register(base) || !is_register(delta) || word_offset > 4095) {
        return operand_error("st32 operand");
    }
    return 0x4f000000u | u32{base} << 20 | u32{source} << 16 | u32{delta} << 12 | word_offset;
}

std::expected<u32, ExchangeError> encode_put_special_m(u8 special, u8 reg) {
    if (!is_register(reg)) {
        return operand_error("put source register");
    }
    // special is a u8, so any value fits the low byte; only the register needs a check. Bits
    // 12..15 hold 8, the sub-field decode uses for put.
    return 0x43008000u | u32{reg} << 20 | special;
}

std::expected<u32, ExchangeError> encode_send(u32 count_minus_one, u32 direction, u32 base_word) {
    // Count 6 bits (at most 64 words), direction 3 bits and base 18 bits at bit 3: encode_send(2,
    // 1, 0) is 0x78400001.
    if (count_minus_one > 63 || direction > 7 || base_word > 0x3ffff) {
        return operand_error("send instruction operand");
    }
    return 0x78000000u | count_minus_one << 21 | base_word << 3 | direction;
}

namespace {

u8 register_at(u32 word, int low) {
    return static_cast<u8>((word >> low) & 0xF);
}

}  // namespace

// Fills only the Instruction fields that its opcode uses.
std::optional<Instruction> decode_instruction(u32 word) {
    Instruction in;
    const u32 top = word >> 24;
    // Bits 12..15 separate shl and put from other words with top bytes 0x42 and 0x43.
    const u32 sub = (word >> 12) & 0xF;
    // Exact sync words are tested first, so they decode as Sync ahead of every pattern below.
    if (word == ENTRY_WORD || word == INACTIVE_SYNC_WORD) {
        in.opcode = Opcode::Sync;
        in.immediate = word & 0xFF;
    } else if (top == 0x19) {
        in.opcode = Opcode::Setzi;
        in.destination = register_at(word, 20);
        in.immediate = word & 0xFFFFF;
    } else if (top == 0x22) {
        in.opcode = Opcode::AddImmediate;
        in.source = register_at(word, 20);
        in.destination = register_at(word, 16);
        // Sign-extends the 16-bit field through i16 before storing it as u32.
        in.immediate = static_cast<u32>(static_cast<i32>(static_cast<i16>(word & 0xFFFF)));
    } else if (top == 0x42 && sub == 0xA) {
        in.opcode = Opcode::ShlImmediate;
        in.source = register_at(word, 20);
        in.destination = register_at(word, 16);
        in.immediate = word & 0xFFF;
    } else if ((top == 0x13 || top == 0x18) && (word & 0x80000) == 0) {
        in.opcode = top == 0x13 ? Opcode::Brz : Opcode::Call;
        (top == 0x13 ? in.source : in.destination) = register_at(word, 20);
        in.target = (word & 0x7FFFF) * 4;
    } else if (top == 0x43 && (word & 0xFFFFF) == 0) {
        in.opcode = Opcode::Br;
        in.source = register_at(word, 20);
    } else if (top == 0x43 && sub == 0x8 && (word & 0xF0F00) == 0) {
        in.opcode = Opcode::PutSpecial;
        in.source = register_at(word, 20);
        in.immediate = word & 0xFF;
    } else if (top == 0x01 || top == 0x4F) {
        in.opcode = top == 0x01 ? Opcode::Ld32 : Opcode::St32;
        in.base = register_at(word, 20);
        (top == 0x01 ? in.destination : in.source) = register_at(word, 16);
        in.delta = register_at(word, 12);
        in.immediate = word & 0xFFF;
    } else if ((word & 0xFFFFFF00) == 0x40C00000) {
        in.opcode = Opcode::Sans;
        in.immediate = word & 0xFF;
    } else if ((word >> 19) == (0x40A00000 >> 19)) {
        in.opcode = Opcode::Delay;
        in.immediate = word & 0x7FFFF;
    } else if ((word >> 26) == 0b011000) {
        in.opcode = Opcode::DelayPic;
        in.a = (word >> 19) & 0x7F;
        in.b = (word >> 18) & 1;
        in.c = word & 0x3FFFF;
    } else if ((word >> 26) == 0b011001) {
        in.opcode = Opcode::DelayXpic;
        in.a = (word >> 14) & 0xFFF;
        in.b = (word >> 13) & 1;
        in.c = word & 0x1FFF;
    } else if ((word >> 27) == 0b01111) {
        in.opcode = Opcode::Send;
        in.a = (word >> 21) & 0x3F;
        in.b = word & 7;
        // Field positions mirror encode_send: count minus one in bits 21..26, base in bits 3..20.
        in.c = (word >> 3) & 0x3FFFF;
    } else if ((word >> 27) == 0b01110 && (word & 0x100000) == 0) {
        in.opcode = Opcode::SendOff;
        // Builds a 12-bit count from bits 21..26 (low six) and bits 14..19 (high six), so bit 20
        // must be clear.
        in.a = ((word >> 21) & 0x3F) | ((word >> 14) & 0x3F) << 6;
        in.b = word & 7;
        in.c = (word >> 3) & 0x7FF;
    } else {
        // A word matching no pattern gives nullopt, which disassemble prints as .word.
        return std::nullopt;
    }
    return in;
}

std::string_view mnemonic(Opcode opcode) {
    switch (opcode) {
        case Opcode::Sync:
            return "sync";
        case Opcode::Setzi:
            return "setzi";
        case Opcode::AddImmediate:
            return "add";
        case Opcode::ShlImmediate:
            return "shl";
        case Opcode::Brz:
            return "brz";
        case Opcode::Call:
            return "call";
        case Opcode::Br:
            return "br";
        case Opcode::PutSpecial:
            return "put";
        case Opcode::Ld32:
            return "ld32";
        case Opcode::St32:
            return "st32";
        case Opcode::Sans:
            return "sans";
        case Opcode::Delay:
            return "delay";
        case Opcode::DelayPic:
            return "delay_pic";
        case Opcode::DelayXpic:
            return "delay_xpic";
        case Opcode::Send:
            return "send";
        case Opcode::SendOff:
            return "send_off";
    }
    // Reached only for a value outside the named opcodes.
    return "?";
}

}  // namespace vek_exchange
