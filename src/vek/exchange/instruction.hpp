#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "vek/exchange/exchange_error.hpp"
#include "vek/support/int.hpp"

namespace vek_exchange {

// Synchronisation word opening every row and plan program.
inline constexpr u32 ENTRY_WORD = 0x41800003;
// Second word of the row of a tile that takes no part in an exchange, after sans(0).
inline constexpr u32 INACTIVE_SYNC_WORD = 0x41800001;
// br_m(10): closes every row and plan program.
inline constexpr u32 RETURN_WORD = 0x43a00000;

// Validating encoders: an operand that does not fit yields a Schedule error naming it.
std::expected<u32, ExchangeError> encode_setzi_m(u8 reg, u32 immediate);
std::expected<u32, ExchangeError> encode_add_m_immediate(u8 destination, u8 source, i32 immediate);
std::expected<u32, ExchangeError> encode_shl_m_immediate(u8 destination, u8 source, u16 immediate);
std::expected<u32, ExchangeError> encode_brz_m_immediate(u8 reg, u32 target_address);
std::expected<u32, ExchangeError> encode_call_m_immediate(u8 return_register, u32 target_address);
std::expected<u32, ExchangeError> encode_br_m(u8 reg);
std::expected<u32, ExchangeError> encode_ld32_m_immediate(u8 destination, u8 base, u8 delta,
                                                          u16 word_offset);
std::expected<u32, ExchangeError> encode_st32_m_immediate(u8 source, u8 base, u8 delta,
                                                          u16 word_offset);
// `special` is any 8-bit special register number.
std::expected<u32, ExchangeError> encode_put_special_m(u8 special, u8 reg);
std::expected<u32, ExchangeError> encode_send(u32 count_minus_one, u32 direction, u32 base_word);

// Raw builders: callers guarantee operand ranges; fields are masked (or passed through), never
// checked.
constexpr u32 br_m(u8 reg) {
    return 0x43000000u | u32{reg} << 20;
}
constexpr u32 setzi_m(u8 reg, u32 immediate) {
    return 0x19000000u | u32{reg} << 20 | immediate;
}
constexpr u32 sans(u8 selector) {
    return 0x40c00000u | selector;
}
// Occupies (cycles & 0x7ffff) + 1 cycles.
constexpr u32 delay(u32 cycles) {
    return 0x40a00000u | (cycles & 0x7ffff);
}
// a: advance - 1; c: receive word address.
constexpr u32 delay_pic(u32 a, u32 b, u32 c) {
    return 0x60000000u | (a & 0x7f) << 19 | (b & 1) << 18 | (c & 0x3ffff);
}
// a: advance - 1; c: source selector.
constexpr u32 delay_xpic(u32 a, u32 b, u32 c) {
    return 0x64000000u | (a & 0xfff) << 14 | (b & 1) << 13 | (c & 0x1fff);
}
// Continues a send past its first 64 words; count_minus_one is split into two 6-bit fields.
constexpr u32 send_off(u32 count_minus_one, u32 direction, u32 base_word) {
    return 0x70000000u | (count_minus_one & 0x3f) << 21 | ((count_minus_one >> 6) & 0x3f) << 14 |
           (base_word & 0x7ff) << 3 | (direction & 7);
}

// Every word the system builds, by what it does.
enum class Opcode : u8 {
    Sync,
    Setzi,
    AddImmediate,
    ShlImmediate,
    Brz,
    Call,
    Br,
    PutSpecial,
    Ld32,
    St32,
    Sans,
    Delay,
    DelayPic,
    DelayXpic,
    Send,
    SendOff,
};

// The fields of a decoded word, named after the encoder operands they come from; fields a word does
// not have stay zero.
struct Instruction {
    Opcode opcode = Opcode::Sync;
    // setzi, add, shl, ld32: the register written; call: the return register.
    u8 destination = 0;
    // add, shl: the register read; st32: the register stored; brz, br, put: the register tested,
    // branched through or copied.
    u8 source = 0;
    // ld32, st32: the address is base + delta registers + 4 * immediate.
    u8 base = 0;
    u8 delta = 0;
    // setzi value, add immediate (sign-extended), shift, word offset, special register number,
    // sans selector, delay cycles field; sync: the low bits of ENTRY_WORD or INACTIVE_SYNC_WORD.
    u32 immediate = 0;
    // brz, call: the byte address.
    u32 target = 0;
    // delay_pic, delay_xpic: a, b, c; send, send_off: count - 1, direction, base word.
    u32 a = 0;
    u32 b = 0;
    u32 c = 0;
    friend bool operator==(const Instruction&, const Instruction&) = default;
};

// The one decoder of instruction words: nullopt for a word none of the builders above can make
// (reserved bits set, unknown opcode).
std::optional<Instruction> decode_instruction(u32 word);

// "setzi", "delay_pic"...
std::string_view mnemonic(Opcode opcode);

}  // namespace vek_exchange
