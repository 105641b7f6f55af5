/*
 * Checks the disassembler against a small placements document with two objects placed apart and
 * one support interval. read_code_labels builds the labels of tile 5, and name() is probed at
 * symbols, at object offsets, in gaps and in the static area. disassembly() is compared with exact
 * listing text, both with labels and from a bare base. A third test feeds placements that do not
 * match the file and checks only the start of each error. Instruction words come from the exchange
 * encoder, so the expected listings follow its encodings.
 */
#include "disasm.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek/exchange/instruction.hpp"

namespace vekc {
namespace {

using namespace vek;

// Two objects placed apart, a support interval with two symbols.
constexpr std::string_view PLACEMENTS = R"({"runtime_end": 655360,
 "symbols": {"vek_stack_static_complete": 917504, "vek_stack_gelu": 917520},
 "tiles": [{"tile": 5, "code": "code/tile-0005.bin", "bytes": 12,
            "objects": [{"name": "main", "kind": "main", "offset": 0, "size": 8,
                         "address": 655360, "reserved": 8},
                        {"name": "template_exchange", "kind": "template_exchange",
                         "offset": 8, "size": 4, "address": 700000, "reserved": 16}],
            "support": [[917504, 925696]]}]})";

// Writes each word low byte first, the order disassembly() reads words in, so {0x41800003} becomes
// the bytes 03 00 80 41.
std::vector<u8> little_endian(std::initializer_list<u32> words) {
    std::vector<u8> bytes;
    for (const u32 w : words) {
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<u8>(w >> (8 * b)));
        }
    }
    return bytes;
}

TEST(Disasm, NamesSymbolsObjectsAndSupportCode) {
    const auto labels = read_code_labels(PLACEMENTS, 5, 12);
    ASSERT_TRUE(labels) << labels.error();
    EXPECT_EQ(labels->name(917520), "vek_stack_gelu");
    EXPECT_EQ(labels->name(917524), "vek_stack_gelu+0x4");
    EXPECT_EQ(labels->name(655364), "main+0x4");
    EXPECT_EQ(labels->name(700000), "template_exchange");
    // 655368 is main's address plus its size of 8: it lies in main's reserved bytes but past its
    // code, so it gets no name.
    EXPECT_EQ(labels->name(655368), std::nullopt);
    EXPECT_EQ(labels->name(0x58354), "static_area+0x354");
    EXPECT_EQ(labels->name(0x57ffc), std::nullopt);
    // 925696 is the end of the support interval [917504, 925696), which is excluded, so the
    // interval is half-open.
    EXPECT_EQ(labels->name(925696), std::nullopt);

    // Three words fill the 12 bytes the labels were checked against: main's two words, then
    // template_exchange's one. The call target 917520 is vek_stack_gelu, so the listing annotates
    // it with that name.
    const auto bytes = little_endian({*vek_exchange::encode_call_m_immediate(10, 917520),
                                      0x00000000, vek_exchange::RETURN_WORD});
    // With labels, each object is listed from its placed address rather than from base 0, and a
    // blank line separates objects.
    EXPECT_EQ(disassembly(bytes, 0, &*labels),
              "000a0000 <main>:\n"
              "   a0000:  18a38004  call       m10, 0xe0010 <vek_stack_gelu>\n"
              "   a0004:  00000000  .word 0x00000000\n"
              "\n"
              "000aae60 <template_exchange>:\n"
              "   aae60:  43a00000  br         m10  ; return\n");
}

// Without labels every word is listed from the base. The single byte past the last whole word is
// shown as .byte with an empty word column.
TEST(Disasm, ListsFromABaseWithTrailingBytes) {
    auto bytes = little_endian({vek_exchange::ENTRY_WORD});
    bytes.push_back(0xab);
    EXPECT_EQ(disassembly(bytes, 0x58000, nullptr),
              "   58000:  41800003  sync       ; exchange entry\n"
              "   58004:            .byte 0xab\n");
}

TEST(Disasm, RefusesPlacementsThatDoNotDescribeTheFile) {
    const struct {
        std::string_view json;
        u16 tile;
        u64 bytes;
        const char* error;
    } cases[] = {
        {PLACEMENTS, 6, 12, "no tile 6 in the placements"},
        {PLACEMENTS, 5, 16, "tile 5: the objects cover 12 bytes but the code file has 16"},
        {"{\"tiles\": [", 5, 12, "malformed placements JSON"},
        {R"({"tiles": [{"tile": 5}]})", 5, 12, "unexpected placements JSON: "},
    };
    for (const auto& c : cases) {
        const auto labels = read_code_labels(c.json, c.tile, c.bytes);
        ASSERT_FALSE(labels.has_value()) << c.error;
        // Only the prefix is compared, so the text the JSON library appends after "unexpected
        // placements JSON: " may vary.
        EXPECT_TRUE(labels.error().starts_with(c.error)) << labels.error();
    }
}

}  // namespace
}  // namespace vekc
