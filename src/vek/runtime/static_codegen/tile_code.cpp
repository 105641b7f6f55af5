/*
 * Appends encoded instruction words to TileCode::words through the exchange encoders, turning each
 * ExchangeError into a RuntimeError with its text. Most methods emit one word; setzi emits one or
 * three depending on the value and jump builds on it, so constant_load_words has to follow setzi's
 * branch.
 */
#include "vek/runtime/static_codegen/tile_code.hpp"

#include "vek/exchange/instruction.hpp"

namespace vek_runtime::static_codegen {

namespace ex = vek_exchange;

namespace {

// On failure nothing is appended for this instruction, but words already emitted by earlier steps
// of a multi-word sequence stay.
std::expected<void, RuntimeError> append(std::vector<u32>& words,
                                         std::expected<u32, ex::ExchangeError> encoded) {
    if (!encoded) {
        return std::unexpected(RuntimeError(encoded.error().to_string()));
    }
    words.push_back(*encoded);
    return {};
}

}  // namespace

u32 constant_load_words(u32 value) {
    // Matches setzi: one word below 0x100000, otherwise the three-word sequence.
    return value < ONE_WORD_CONSTANT_LIMIT ? 1 : 3;
}

std::expected<void, RuntimeError> TileCode::setzi(u8 reg, u32 value) {
    if (value < ONE_WORD_CONSTANT_LIMIT) {
        return append(words, ex::encode_setzi_m(reg, value));
    }
    // Upper 20 bits, shift into place, add the low 12: no scratch register needed.
    if (auto r = append(words, ex::encode_setzi_m(reg, value >> 12)); !r) {
        return r;
    }
    if (auto r = append(words, ex::encode_shl_m_immediate(reg, reg, 12)); !r) {
        return r;
    }
    return append(words, ex::encode_add_m_immediate(reg, reg, static_cast<i32>(value & 0xFFF)));
}

std::expected<void, RuntimeError> TileCode::add_immediate(u8 destination, u8 source,
                                                          i32 immediate) {
    return append(words, ex::encode_add_m_immediate(destination, source, immediate));
}

std::expected<void, RuntimeError> TileCode::ld32(u8 destination, u8 base, u8 delta,
                                                 u16 word_offset) {
    return append(words, ex::encode_ld32_m_immediate(destination, base, delta, word_offset));
}

std::expected<void, RuntimeError> TileCode::st32(u8 source, u8 base, u8 delta, u16 word_offset) {
    return append(words, ex::encode_st32_m_immediate(source, base, delta, word_offset));
}

std::expected<void, RuntimeError> TileCode::call(u32 target, u8 return_register) {
    return append(words, ex::encode_call_m_immediate(return_register, target));
}

std::expected<void, RuntimeError> TileCode::jump(u32 target) {
    // Overwrites JUMP_REGISTER and then branches through it: two words for a target below
    // 0x100000, four otherwise.
    if (auto r = setzi(JUMP_REGISTER, target); !r) {
        return r;
    }
    return append(words, ex::encode_br_m(JUMP_REGISTER));
}

std::expected<void, RuntimeError> TileCode::brz(u8 reg, u32 target) {
    return append(words, ex::encode_brz_m_immediate(reg, target));
}

std::expected<void, RuntimeError> TileCode::branch(u8 reg) {
    return append(words, ex::encode_br_m(reg));
}

std::expected<void, RuntimeError> TileCode::put_special(u8 special, u8 reg) {
    return append(words, ex::encode_put_special_m(special, reg));
}

}  // namespace vek_runtime::static_codegen
