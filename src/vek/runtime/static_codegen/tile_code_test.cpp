/*
 * Checks TileCode's encoder against fixed instruction words: the one-word and three-word setzi
 * forms on either side of ONE_WORD_CONSTANT_LIMIT, the word each operation appends, the two-word
 * jump, and how rejected operands fail. Each test builds a fresh TileCode and compares its whole
 * `words` vector, so any extra or missing word fails the test as surely as a wrong bit does.
 */
#include "vek/runtime/static_codegen/tile_code.hpp"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

using Words = std::vector<u32>;

// 0xFFFFF is the largest one-word constant, so the two calls append 1 + 3 = 4 words.
TEST(TileCode, SetziTakesOneWordBelowTheBoundaryAndThreeFromIt) {
    TileCode code;
    ASSERT_TRUE(code.setzi(9, 0xFFFFF));
    ASSERT_TRUE(code.setzi(9, 0x2000024));
    // Set 0x2000, shift left by 12, add 0x24.
    EXPECT_EQ(code.words, (Words{0x199FFFFF, 0x19902000, 0x4299A00C, 0x22990024}));

    // constant_load_words must agree with setzi on both sides of the boundary: 0xFFFFF gives 1 and
    // 0x100000 gives 3.
    EXPECT_EQ(constant_load_words(0), 1u);
    EXPECT_EQ(constant_load_words(0xFFFFF), 1u);
    EXPECT_EQ(constant_load_words(0x100000), 3u);
    EXPECT_EQ(constant_load_words(0x2000024), 3u);
    EXPECT_EQ(constant_load_words(0xFFFFFFFF), 3u);

    // The largest constant: its low twelve bits go through the signed add immediate.
    TileCode top;
    // Even the all-ones constant takes three words, matching the count constant_load_words reports
    // for it.
    ASSERT_TRUE(top.setzi(2, 0xFFFFFFFF));
    EXPECT_EQ(top.words, (Words{0x192FFFFF, 0x4222A00C, 0x22220FFF}));
}

// Every operation here appends exactly one word, so eight calls leave eight words in call order;
// `instruction` copies its raw value unchanged.
TEST(TileCode, OperationsPutTheirOperandsInTheEncodersOrder) {
    TileCode code;
    code.instruction(0x41800003);
    ASSERT_TRUE(code.call(0x1000, 10));
    ASSERT_TRUE(code.brz(3, 0x1000));
    ASSERT_TRUE(code.ld32(2, 11, 15, 3));
    ASSERT_TRUE(code.st32(2, 11, 15, 1));
    ASSERT_TRUE(code.add_immediate(11, 11, -8));
    ASSERT_TRUE(code.put_special(166, 8));
    ASSERT_TRUE(code.branch(10));
    EXPECT_EQ(code.words, (Words{0x41800003, 0x18A00400, 0x13300400, 0x01B2F003, 0x4FB2F001,
                                 0x22BBFFF8, 0x438080A6, 0x43A00000}));
}

// 0xFFFFC is the highest word-aligned address below 0x100000; the target is ORed into the first
// expected word, so each target must stay under that limit.
TEST(TileCode, JumpLoadsTheTargetIntoRegisterZeroAndBranchesThroughIt) {
    for (const u32 target : {0u, 0x58000u, 0xFFFFCu}) {
        TileCode code;
        ASSERT_TRUE(code.jump(target));
        EXPECT_EQ(code.words, (Words{0x19000000 | target, 0x43000000})) << target;
    }
}

// Each stream starts as {7}; finding exactly {7} afterwards shows the failed call appended nothing
// and removed nothing.
TEST(TileCode, RejectedOperandsFailWithTheEncodersMessageAndAppendNothing) {
    struct Case {
        const char* name;
        std::function<std::expected<void, RuntimeError>(TileCode&)> op;
        std::string message;
    };
    // Each expected message is this prefix followed by the name of the rejected operand.
    const std::string prefix = "exchange schedule is not encodable: ";
    const std::vector<Case> cases{
        {"branch through 16", [](TileCode& c) { return c.branch(16); }, "branch register"},
        {"one-word setzi", [](TileCode& c) { return c.setzi(16, 5); }, "setzi operand"},
        {"three-word setzi", [](TileCode& c) { return c.setzi(16, 0x100000); }, "setzi operand"},
        {"call unaligned", [](TileCode& c) { return c.call(0x1002, 10); }, "call operand"},
        {"brz too far", [](TileCode& c) { return c.brz(0, 0x200000); }, "brz operand"},
        {"add immediate", [](TileCode& c) { return c.add_immediate(16, 0, 32768); },
         "add immediate operand"},
        {"ld32 offset", [](TileCode& c) { return c.ld32(1, 1, 15, 4096); }, "ld32 operand"},
        {"st32 register", [](TileCode& c) { return c.st32(16, 1, 15, 0); }, "st32 operand"},
        {"put special", [](TileCode& c) { return c.put_special(255, 16); }, "put source register"},
    };
    for (const auto& c : cases) {
        TileCode code;
        code.instruction(7);
        auto result = c.op(code);
        // Register 16 makes even the three-word setzi fail before any word is appended.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, prefix + c.message) << c.name;
        EXPECT_EQ(code.words, Words{7}) << c.name;
    }
}

}  // namespace
}  // namespace vek_runtime::static_codegen
