#include "vek/exchange/instruction.hpp"

namespace vek_exchange {

namespace {

constexpr u8 MAX_REGISTER = 15;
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

std::expected<u32, ExchangeError> encode_setzi_m(u8 reg, u32 immediate) {
    if (!is_register(reg) || immediate >= 0x100000) {
        return operand_error("setzi operand");
    }
    return setzi_m(reg, immediate);
}

std::expected<u32, ExchangeError> encode_add_m_immediate(u8 destination, u8 source, i32 immediate) {
    if (immediate < -32768 || immediate > 32767) {
        return operand_error("add immediate operand");
    }
    if (!is_register(destination) || !is_register(source)) {
        return operand_error("add register operand");
    }
    return 0x22000000u | u32{source} << 20 | u32{destination} << 16 |
           (static_cast<u32>(immediate) & 0xffff);
}

std::expected<u32, ExchangeError> encode_shl_m_immediate(u8 destination, u8 source, u16 immediate) {
    if (!is_register(destination) || !is_register(source) || immediate > 4095) {
        return operand_error("shift-left operand");
    }
    return 0x4200a000u | u32{source} << 20 | u32{destination} << 16 | immediate;
}

std::expected<u32, ExchangeError> encode_brz_m_immediate(u8 reg, u32 target_address) {
    if (!is_register(reg) || !is_branch_target(target_address)) {
        return operand_error("brz operand");
    }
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
    return 0x43008000u | u32{reg} << 20 | special;
}

std::expected<u32, ExchangeError> encode_send(u32 count_minus_one, u32 direction, u32 base_word) {
    if (count_minus_one > 63 || direction > 7 || base_word > 0x3ffff) {
        return operand_error("send instruction operand");
    }
    return 0x78000000u | count_minus_one << 21 | base_word << 3 | direction;
}

}  // namespace vek_exchange
