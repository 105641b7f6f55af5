/*
 * Checks the instruction encoders, raw builders and decoder against one another. Fixed tables pin
 * known words and the exact error text each validating encoder gives for an operand that does not
 * fit. RapidCheck properties then feed random operands and read each field back with `bits`, so
 * every accepted value must land in its own field and every rejected one must be refused. The
 * decoder is tested both ways: each builder's word must decode to the operands it was built from,
 * and any word the decoder accepts must be rebuilt bit for bit by `rebuilt`, which is how words
 * with reserved bits are shown to be refused.
 */
#include "vek/exchange/instruction.hpp"

#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <functional>
#include <string>

namespace vek_exchange {
namespace {

using Encoded = std::expected<u32, ExchangeError>;

// Turns a result into comparable text: "ok" on success, otherwise the error's own message, so one
// string comparison checks both outcome and wording.
std::string error_text(const Encoded& result) {
    return result ? std::string("ok") : result.error().to_string();
}

// Bits high..low inclusive, shifted down; e.g. bits(0x4254afff, 15, 12) is 0xa. Every width used
// here is under 32, so the mask shift stays in range.
u32 bits(u32 value, int high, int low) {
    return (value >> low) & ((1u << (high - low + 1)) - 1);
}

TEST(Encoders, EncodeKnownWords) {
    struct Case {
        const char* name;
        Encoded result;
        u32 word;
    };
    // Each expected word follows from the field layout the properties below check; e.g. "add -1"
    // puts the opcode byte 0x22 in 31..24, source 3 in 23..20, destination 2 in 19..16 and the
    // 16-bit two's complement 0xffff in 15..0, giving 0x2232ffff. For "brz top", 0x1ffffc / 4 =
    // 0x7ffff fills bits 18..0 under register 1.
    const Case cases[] = {
        {"setzi", encode_setzi_m(15, 0xfffff), 0x19ffffff},
        {"add -1", encode_add_m_immediate(2, 3, -1), 0x2232ffff},
        {"add min", encode_add_m_immediate(0, 0, -32768), 0x22008000},
        {"shl", encode_shl_m_immediate(4, 5, 4095), 0x4254afff},
        {"brz top", encode_brz_m_immediate(1, 0x1ffffc), 0x1317ffff},
        {"call", encode_call_m_immediate(10, 0x100), 0x18a00040},
        {"br_m", encode_br_m(10), RETURN_WORD},
        {"ld32", encode_ld32_m_immediate(1, 2, 3, 4095), 0x01213fff},
        {"st32", encode_st32_m_immediate(1, 2, 3, 7), 0x4f213007},
        {"put any special", encode_put_special_m(0xff, 15), 0x43f080ff},
        {"send max", encode_send(63, 7, 0x3ffff), 0x7fffffff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.result.has_value()) << c.result.error().to_string();
        EXPECT_EQ(*c.result, c.word);
    }
}

// Each case is one step past a limit. brz at 2 and call at 0x101 fail because branch targets must
// be multiples of 4, not because they are too large. put checks only its register, since any
// special number fits.
TEST(Encoders, RejectOutOfRangeOperandsWithTheOperandName) {
    struct Case {
        Encoded result;
        const char* text;
    };
    const Case cases[] = {
        {encode_setzi_m(16, 0), "setzi operand"},
        {encode_setzi_m(0, 0x100000), "setzi operand"},
        // The immediate is tested before the registers.
        {encode_add_m_immediate(16, 16, 32768), "add immediate operand"},
        {encode_add_m_immediate(0, 0, -32769), "add immediate operand"},
        {encode_add_m_immediate(16, 0, 0), "add register operand"},
        {encode_add_m_immediate(0, 16, 0), "add register operand"},
        {encode_shl_m_immediate(0, 0, 4096), "shift-left operand"},
        {encode_shl_m_immediate(16, 0, 0), "shift-left operand"},
        {encode_brz_m_immediate(0, 0x200000), "brz operand"},
        {encode_brz_m_immediate(0, 2), "brz operand"},
        {encode_brz_m_immediate(16, 0), "brz operand"},
        {encode_call_m_immediate(0, 0x200000), "call operand"},
        {encode_call_m_immediate(0, 0x101), "call operand"},
        {encode_call_m_immediate(16, 0), "call operand"},
        {encode_br_m(16), "branch register"},
        {encode_ld32_m_immediate(0, 0, 16, 0), "ld32 operand"},
        {encode_ld32_m_immediate(0, 0, 0, 4096), "ld32 operand"},
        {encode_st32_m_immediate(0, 16, 0, 0), "st32 operand"},
        {encode_st32_m_immediate(0, 0, 0, 4096), "st32 operand"},
        {encode_put_special_m(0, 16), "put source register"},
        {encode_send(64, 0, 0), "send instruction operand"},
        {encode_send(0, 8, 0), "send instruction operand"},
        {encode_send(0, 0, 0x40000), "send instruction operand"},
    };
    // All errors share one prefix, so the operand name at the end is the only thing telling the
    // cases apart.
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(c.result),
                  std::string("exchange schedule is not encodable: ") + c.text);
    }
}

// Any 8-bit register operand: accepted exactly when it fits, then found in its field.
RC_GTEST_PROP(Encoders, RegisterAndOffsetFieldsRoundTrip, (u8 a, u8 b, u8 c, u16 offset)) {
    // The operands run over the whole u8 and u16 range, so roughly 1 in 16 register values and 1
    // in 16 offsets are in range, and both outcomes get exercised.
    const bool regs_ok = a <= 15 && b <= 15 && c <= 15;
    const bool offset_ok = offset <= 4095;

    // ld32 stores its arguments in a different order from the call: base sits in 23..20,
    // destination in 19..16 and delta in 15..12.
    const Encoded ld = encode_ld32_m_immediate(a, b, c, offset);
    RC_ASSERT(ld.has_value() == (regs_ok && offset_ok));
    if (ld) {
        RC_ASSERT(bits(*ld, 31, 24) == 0x01u);
        RC_ASSERT(bits(*ld, 23, 20) == b);
        RC_ASSERT(bits(*ld, 19, 16) == a);
        RC_ASSERT(bits(*ld, 15, 12) == c);
        RC_ASSERT(bits(*ld, 11, 0) == offset);
    } else {
        RC_ASSERT(error_text(ld) == "exchange schedule is not encodable: ld32 operand");
    }

    const Encoded st = encode_st32_m_immediate(a, b, c, offset);
    RC_ASSERT(st.has_value() == (regs_ok && offset_ok));
    if (st) {
        RC_ASSERT(bits(*st, 31, 24) == 0x4fu);
        RC_ASSERT(bits(*st, 23, 20) == b);
        RC_ASSERT(bits(*st, 19, 16) == a);
        RC_ASSERT(bits(*st, 15, 12) == c);
        RC_ASSERT(bits(*st, 11, 0) == offset);
    }

    // shl reuses the ld32 layout with a fixed 0xa in 15..12, the nibble the decoder relies on to
    // tell it apart from other 0x42 words.
    const Encoded shl = encode_shl_m_immediate(a, b, offset);
    RC_ASSERT(shl.has_value() == (a <= 15 && b <= 15 && offset_ok));
    if (shl) {
        RC_ASSERT(bits(*shl, 31, 24) == 0x42u);
        RC_ASSERT(bits(*shl, 23, 20) == b);
        RC_ASSERT(bits(*shl, 19, 16) == a);
        RC_ASSERT(bits(*shl, 15, 12) == 0xau);
        RC_ASSERT(bits(*shl, 11, 0) == offset);
    }

    // `c` is used as the special number here and is never range-checked, so only the register `a`
    // decides acceptance.
    const Encoded put = encode_put_special_m(c, a);
    RC_ASSERT(put.has_value() == (a <= 15));
    if (put) {
        RC_ASSERT(bits(*put, 31, 24) == 0x43u);
        RC_ASSERT(bits(*put, 23, 20) == a);
        RC_ASSERT(bits(*put, 19, 16) == 0u);
        RC_ASSERT(bits(*put, 15, 8) == 0x80u);
        RC_ASSERT(bits(*put, 7, 0) == c);
    }

    // br_m carries nothing below bit 20; the checked encoder must agree with the raw builder for
    // every register it accepts.
    const Encoded br = encode_br_m(a);
    RC_ASSERT(br.has_value() == (a <= 15));
    if (br) {
        RC_ASSERT(*br == br_m(a));
        RC_ASSERT(bits(*br, 19, 0) == 0u);
    }
}

// When the immediate and a register are both bad, the immediate error must win, which is why the
// else-branches test the immediate first.
RC_GTEST_PROP(Encoders, ImmediateFieldsRoundTrip, (u8 reg, u8 other, i32 immediate, u32 value)) {
    // Bias towards the boundaries so both sides of every range are exercised.
    const i32 add_immediate =
        *rc::gen::oneOf(rc::gen::just(immediate), rc::gen::inRange<i32>(-32770, 32770));
    const Encoded add = encode_add_m_immediate(reg, other, add_immediate);
    // The signed 16-bit range; the generator at 259 reaches two values past each end.
    const bool add_immediate_ok = add_immediate >= -32768 && add_immediate <= 32767;
    RC_ASSERT(add.has_value() == (add_immediate_ok && reg <= 15 && other <= 15));
    if (add) {
        RC_ASSERT(bits(*add, 31, 24) == 0x22u);
        RC_ASSERT(bits(*add, 23, 20) == other);
        RC_ASSERT(bits(*add, 19, 16) == reg);
        // Casting the low 16 bits to i16 sign-extends them back, so -1 stored as 0xffff reads back
        // as -1.
        RC_ASSERT(static_cast<i16>(bits(*add, 15, 0)) == add_immediate);
    } else if (!add_immediate_ok) {
        RC_ASSERT(error_text(add) == "exchange schedule is not encodable: add immediate operand");
    } else {
        RC_ASSERT(error_text(add) == "exchange schedule is not encodable: add register operand");
    }

    // The range reaches 0x100001, one past the 20-bit limit, so both sides of that limit come up
    // often.
    const u32 setzi_value =
        *rc::gen::oneOf(rc::gen::just(value), rc::gen::inRange<u32>(0, 0x100002));
    const Encoded setzi = encode_setzi_m(reg, setzi_value);
    RC_ASSERT(setzi.has_value() == (reg <= 15 && setzi_value < 0x100000));
    if (setzi) {
        RC_ASSERT(bits(*setzi, 31, 24) == 0x19u);
        RC_ASSERT(bits(*setzi, 23, 20) == reg);
        RC_ASSERT(bits(*setzi, 19, 0) == setzi_value);
    }

    // Targets up to 0x200007 cover the top limit as well as every misalignment just below it.
    const u32 target = *rc::gen::oneOf(rc::gen::just(value), rc::gen::inRange<u32>(0, 0x200008));
    const bool target_ok = reg <= 15 && target % 4 == 0 && target < 0x200000;
    // brz and call share both signature and validation rules, so one loop checks both and differs
    // only in the opcode byte and error name.
    for (const auto& [encode, opcode, text] :
         {std::tuple{&encode_brz_m_immediate, 0x13u, "brz operand"},
          std::tuple{&encode_call_m_immediate, 0x18u, "call operand"}}) {
        const Encoded branch = encode(reg, target);
        RC_ASSERT(branch.has_value() == target_ok);
        if (branch) {
            RC_ASSERT(bits(*branch, 31, 24) == opcode);
            RC_ASSERT(bits(*branch, 23, 20) == reg);
            // An accepted target is below 0x200000, so target / 4 fits in 19 bits and bit 19 must
            // stay clear.
            RC_ASSERT(bits(*branch, 19, 19) == 0u);
            RC_ASSERT(bits(*branch, 18, 0) * 4 == target);
        } else {
            RC_ASSERT(error_text(branch) ==
                      std::string("exchange schedule is not encodable: ") + text);
        }
    }
}

RC_GTEST_PROP(Encoders, SendFieldsRoundTrip, ()) {
    const u32 count_minus_one = *rc::gen::inRange<u32>(0, 66);
    const u32 dir = *rc::gen::inRange<u32>(0, 9);
    // Every in-range base, plus exactly the first value too large for the 18-bit field at 20..3.
    const u32 base = *rc::gen::oneOf(rc::gen::inRange<u32>(0, 0x40000), rc::gen::just(0x40000u));
    const Encoded send = encode_send(count_minus_one, dir, base);
    RC_ASSERT(send.has_value() == (count_minus_one <= 63 && dir <= 7 && base <= 0x3ffff));
    if (send) {
        RC_ASSERT(bits(*send, 31, 27) == 0b01111u);
        RC_ASSERT(bits(*send, 26, 21) == count_minus_one);
        RC_ASSERT(bits(*send, 20, 3) == base);
        RC_ASSERT(bits(*send, 2, 0) == dir);
    } else {
        RC_ASSERT(error_text(send) ==
                  "exchange schedule is not encodable: send instruction operand");
    }
}

TEST(RawBuilders, MaskOrPassThroughTheirOperands) {
    struct Case {
        const char* name;
        u32 word;
        u32 expected;
    };
    // The raw builders drop excess bits without any check. delay(0x80000) masks to 0 and so equals
    // delay(0); send_off(4095, ...) splits 0xfff into 0x3f at 26..21 and 0x3f at 19..14, giving
    // 0x77efc003.
    const Case cases[] = {
        {"br_m", br_m(10), RETURN_WORD},
        {"setzi_m passes through", setzi_m(1, 0x12345), 0x19112345},
        {"sans", sans(0x7f), 0x40c0007f},
        {"delay keeps 19 bits", delay(0x80000), delay(0)},
        {"delay max", delay(0x7ffff), 0x40a7ffff},
        {"delay_pic", delay_pic(0xff, 3, 0x7ffff), 0x63ffffff},
        {"delay_pic fields", delay_pic(5, 0, 0x14000), 0x60294000},
        {"delay_xpic", delay_xpic(0x1fff, 3, 0x3fff), 0x67ffffff},
        {"delay_xpic fields", delay_xpic(112, 0, 1600), 0x641c0640},
        {"send_off splits count-1", send_off(4095, 3, 0), 0x77efc003},
        {"send_off masks base and direction", send_off(0, 0xf, 0xfff), 0x70003fff},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.word, c.expected) << c.name;
    }
}

// Uses RC_ASSERT, so it can only be called inside a property; it fails the case when encoding or
// decoding fails.
Instruction decoded(const Encoded& encoded) {
    RC_ASSERT(encoded.has_value());
    const std::optional<Instruction> in = decode_instruction(*encoded);
    RC_ASSERT(in.has_value());
    return *in;
}

// The defaulted == compares every field, so a decoder that filled any field not listed in
// `expected` would fail here.
void decodes_to(const Encoded& encoded, const Instruction& expected) {
    RC_ASSERT(decoded(encoded) == expected);
}

RC_GTEST_PROP(Decoder, GivesBackTheOperandsOfEveryBuilder, ()) {
    const auto reg = [] { return *rc::gen::inRange<u8>(0, 16); };
    const u8 r = reg(), s = reg(), t = reg();
    // Upper bounds are exclusive, so each value fits its widest field; narrower fields get the
    // values reduced with % below.
    const u32 imm20 = *rc::gen::inRange<u32>(0, 0x100000);
    const i32 imm16 = *rc::gen::inRange<i32>(-32768, 32768);
    const u16 imm12 = *rc::gen::inRange<u16>(0, 4096);
    // Multiples of 4 below 0x200000: exactly the branch targets the encoders accept.
    const u32 target = 4 * *rc::gen::inRange<u32>(0, 0x80000);
    const u8 byte = *rc::gen::arbitrary<u8>();
    const u32 a = *rc::gen::inRange<u32>(0, 4096);
    const u32 b = *rc::gen::inRange<u32>(0, 2);
    const u32 c = *rc::gen::inRange<u32>(0, 0x40000);
    const u32 direction = *rc::gen::inRange<u32>(0, 8);
    using enum Opcode;

    decodes_to(encode_setzi_m(r, imm20), {.opcode = Setzi, .destination = r, .immediate = imm20});
    decodes_to(encode_add_m_immediate(r, s, imm16), {.opcode = AddImmediate,
                                                     .destination = r,
                                                     .source = s,
                                                     .immediate = static_cast<u32>(imm16)});
    // The immediate is stored as a sign-extended u32, so converting it back to i32 gives the
    // original negative value.
    RC_ASSERT(static_cast<i32>(decoded(encode_add_m_immediate(r, s, imm16)).immediate) == imm16);
    decodes_to(encode_shl_m_immediate(r, s, imm12),
               {.opcode = ShlImmediate, .destination = r, .source = s, .immediate = imm12});
    // brz reports its tested register in `source`, while call reports its return register in
    // `destination`.
    decodes_to(encode_brz_m_immediate(r, target), {.opcode = Brz, .source = r, .target = target});
    decodes_to(encode_call_m_immediate(r, target),
               {.opcode = Call, .destination = r, .target = target});
    decodes_to(encode_br_m(r), {.opcode = Br, .source = r});
    decodes_to(encode_ld32_m_immediate(r, s, t, imm12),
               {.opcode = Ld32, .destination = r, .base = s, .delta = t, .immediate = imm12});
    decodes_to(encode_st32_m_immediate(r, s, t, imm12),
               {.opcode = St32, .source = r, .base = s, .delta = t, .immediate = imm12});
    decodes_to(encode_put_special_m(byte, r),
               {.opcode = PutSpecial, .source = r, .immediate = byte});
    decodes_to(encode_send(a % 64, direction, c),
               {.opcode = Send, .a = a % 64, .b = direction, .c = c});
    // The two sync words differ only in their low bits, which come back as immediate 3 and 1.
    decodes_to(ENTRY_WORD, {.opcode = Sync, .immediate = 3});
    decodes_to(INACTIVE_SYNC_WORD, {.opcode = Sync, .immediate = 1});
    decodes_to(sans(byte), {.opcode = Sans, .immediate = byte});
    decodes_to(delay(c), {.opcode = Delay, .immediate = c & 0x7ffff});
    decodes_to(delay_pic(a % 128, b, c), {.opcode = DelayPic, .a = a % 128, .b = b, .c = c});
    decodes_to(delay_xpic(a, b, c % 0x2000),
               {.opcode = DelayXpic, .a = a, .b = b, .c = c % 0x2000});
    // send_off's base field is 11 bits wide, hence % 0x800; `a` below 4096 fits its two 6-bit
    // count fields.
    decodes_to(send_off(a, direction, c % 0x800),
               {.opcode = SendOff, .a = a, .b = direction, .c = c % 0x800});
}

// The builder of what a word decodes to.
u32 rebuilt(const Instruction& in) {
    // Inverts the decoder using the same builders, dereferencing the checked encoders. A decoded
    // word's fields always came from an accepted layout, so each encoder should succeed.
    switch (in.opcode) {
        case Opcode::Sync:
            // Only immediates 3 and 1 decode as Sync, so any value other than 3 stands for the
            // inactive word.
            return in.immediate == 3 ? ENTRY_WORD : INACTIVE_SYNC_WORD;
        case Opcode::Setzi:
            return *encode_setzi_m(in.destination, in.immediate);
        case Opcode::AddImmediate:
            return *encode_add_m_immediate(in.destination, in.source,
                                           static_cast<i32>(in.immediate));
        case Opcode::ShlImmediate:
            return *encode_shl_m_immediate(in.destination, in.source,
                                           static_cast<u16>(in.immediate));
        case Opcode::Brz:
            return *encode_brz_m_immediate(in.source, in.target);
        case Opcode::Call:
            return *encode_call_m_immediate(in.destination, in.target);
        case Opcode::Br:
            return *encode_br_m(in.source);
        case Opcode::PutSpecial:
            return *encode_put_special_m(static_cast<u8>(in.immediate), in.source);
        case Opcode::Ld32:
            return *encode_ld32_m_immediate(in.destination, in.base, in.delta,
                                            static_cast<u16>(in.immediate));
        case Opcode::St32:
            return *encode_st32_m_immediate(in.source, in.base, in.delta,
                                            static_cast<u16>(in.immediate));
        case Opcode::Sans:
            return sans(static_cast<u8>(in.immediate));
        case Opcode::Delay:
            return delay(in.immediate);
        case Opcode::DelayPic:
            return delay_pic(in.a, in.b, in.c);
        case Opcode::DelayXpic:
            return delay_xpic(in.a, in.b, in.c);
        case Opcode::Send:
            return *encode_send(in.a, in.b, in.c);
        case Opcode::SendOff:
            return send_off(in.a, in.b, in.c);
    }
    // Not reached for any named Opcode, since every enumerator returns inside the switch.
    return 0;
}

// A decoder that ignored reserved bits would accept words no builder makes.
RC_GTEST_PROP(Decoder, AcceptsOnlyWordsABuilderMakes, ()) {
    // Random fields under the opcodes that exist, so that most words come close to decoding.
    const u32 top = *rc::gen::element<u32>(0x01, 0x13, 0x18, 0x19, 0x22, 0x40, 0x41, 0x42, 0x43,
                                           0x4f, 0x60, 0x64, 0x70, 0x78);
    // A fully random low part sets about half the bits, reserved ones included, so most such words
    // are refused.
    const u32 low = *rc::gen::arbitrary<u32>();
    // ANDing two random words leaves about a quarter of the bits set, which makes words with no
    // reserved bits set, and so accepted, far more likely.
    const u32 sparse = *rc::gen::arbitrary<u32>() & *rc::gen::arbitrary<u32>();
    // The XOR also flips bits 25..24, so a listed top byte such as 0x40 can become 0x41, 0x42 or
    // 0x43, reaching sync, delay and other nearby opcodes.
    const u32 word = (top << 24) ^ ((*rc::gen::arbitrary<bool>() ? low : sparse) & 0x03ffffff);
    if (const auto in = decode_instruction(word)) {
        // Accepting a word with a reserved bit set would decode to fields that rebuild into a
        // different word, so equality proves the decoder checked those bits.
        RC_ASSERT(rebuilt(*in) == word);
    }
}

TEST(Decoder, RejectsWordsWithReservedBitsOrUnknownOpcodes) {
    // Each word breaks one layout rule shown above: 0x18080000 and 0x13080000 set branch bit 19,
    // 0x4200b000 has 0xb where shl needs 0xa, the three 0x43 words set bits that br and put keep
    // clear or fixed, 0x70100000 sets bit 20 which no send_off field uses, and 0x41800002 has sync
    // low bits that are neither 3 nor 1.
    for (const u32 word : {0x00000000u, 0xffffffffu, 0x18080000u, 0x13080000u, 0x4200b000u,
                           0x43000001u, 0x43018000u, 0x43008100u, 0x70100000u, 0x41800002u}) {
        EXPECT_FALSE(decode_instruction(word).has_value()) << std::hex << word;
    }
}

}  // namespace
}  // namespace vek_exchange
