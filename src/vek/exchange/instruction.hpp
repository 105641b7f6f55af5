#pragma once

#include <expected>

#include "vek/exchange/exchange_error.hpp"
#include "vek/support/int.hpp"

namespace vek_exchange {

// Synchronisation word opening every row and plan program.
inline constexpr u32 ENTRY_WORD = 0x41800003;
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

}  // namespace vek_exchange
