/*
 * Drives disassemble through one table covering each opcode branch of operands, both sync labels,
 * the return note, and two words that decode to nothing. A namer that knows a single address shows
 * where names are and are not appended. A final call without a namer checks the bare form.
 */
#include "vek/exchange/disassembly.hpp"

#include <gtest/gtest.h>

#include "vek/exchange/instruction.hpp"

namespace vek_exchange {
namespace {

TEST(Disassembly, ListsEveryKindOfWord) {
    // Knows only 0xe0040, so the brz target 0xa0010 stays unnamed.
    const AddressNamer name = [](u32 address) -> std::optional<std::string> {
        if (address == 0xe0040) {
            return "vek_stack_gelu";
        }
        return std::nullopt;
    };
    const struct {
        u32 word;
        const char* text;
    } cases[] = {
        {ENTRY_WORD, "sync       ; exchange entry"},
        {INACTIVE_SYNC_WORD, "sync       ; inactive row"},
        {RETURN_WORD, "br         m10  ; return"},
        {*encode_call_m_immediate(10, 0xe0040), "call       m10, 0xe0040 <vek_stack_gelu>"},
        {*encode_brz_m_immediate(2, 0xa0010), "brz        m2, 0xa0010"},
        {*encode_setzi_m(0, 0xe0040), "setzi      m0, 0xe0040 <vek_stack_gelu>"},
        {*encode_add_m_immediate(11, 11, -32), "add        m11, m11, -32"},
        {*encode_shl_m_immediate(9, 9, 12), "shl        m9, m9, 12"},
        {*encode_ld32_m_immediate(2, 11, 15, 4), "ld32       m2, m11, m15, 4"},
        {*encode_st32_m_immediate(4, 11, 15, 0), "st32       m4, m11, m15, 0"},
        {*encode_put_special_m(166, 8), "put        166, m8"},
        {sans(0), "sans       0"},
        {delay(6), "delay      6"},
        {delay_pic(5, 0, 0x14000), "delay_pic  5, 0, 0x14000"},
        {delay_xpic(112, 0, 1600), "delay_xpic 112, 0, 1600"},
        {*encode_send(63, 1, 0x14000), "send       63, 1, 0x14000"},
        {0x00000000, ".word 0x00000000"},
        {0x18080000, ".word 0x18080000"},
    };
    for (const auto& c : cases) {
        // Streaming in hex shows the failing word in a readable form.
        EXPECT_EQ(disassemble(c.word, name), c.text) << std::hex << c.word;
    }
    // Without a namer, the same call word gets no <name> suffix.
    EXPECT_EQ(disassemble(*encode_call_m_immediate(10, 0xe0040)), "call       m10, 0xe0040");
}

}  // namespace
}  // namespace vek_exchange
