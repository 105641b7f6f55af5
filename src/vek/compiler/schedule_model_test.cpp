/*
 * Tests for small compiler model types: how CompileError variants print and which carry a cause,
 * the debug text and home-address rule of AllocationKind, half-open Allocation lifetimes with a
 * saturating end address, the operand and tail slots the KernelAbi constructors fill, and the
 * weight element size of each GemmDataType.
 */
#include <gtest/gtest.h>

#include "vek/compiler/allocation.hpp"
#include "vek/compiler/compile_error.hpp"
#include "vek/compiler/kernel.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek_compiler {
namespace {

TEST(CompileError, DisplaysEachVariantAndExposesTheExchangeCause) {
    EXPECT_EQ(CompileError::graph("x").to_string(), "invalid graph: x");
    EXPECT_EQ(CompileError::memory("x").to_string(), "SRAM allocation failed: x");
    // An ExchangeError becomes a CompileError by plain initialization; the result prefixes the
    // exchange text and keeps the original error reachable through cause().
    const CompileError converted = vek_exchange::ExchangeError::address(0x50001);
    EXPECT_EQ(converted.to_string(),
              "exchange lowering failed: tile address 0x50001 is not encodable");
    ASSERT_NE(converted.cause(), nullptr);
    EXPECT_EQ(*converted.cause(), vek_exchange::ExchangeError::address(0x50001));
    // Only the exchange variant carries a cause; graph and memory errors report null.
    EXPECT_EQ(CompileError::graph("x").cause(), nullptr);
    EXPECT_EQ(CompileError::memory("x").cause(), nullptr);
}

TEST(CompileError, ExchangeFailuresConvertImplicitlyInExpected) {
    // The conversion also applies through std::unexpected, so a function returning std::expected
    // with CompileError can return an exchange error as it stands.
    auto f = []() -> std::expected<int, CompileError> {
        return std::unexpected(vek_exchange::ExchangeError::duplicate_tile());
    };
    EXPECT_TRUE(f().error().is_exchange());
}

TEST(AllocationKind, DebugFormsAndHomeAddress) {
    EXPECT_EQ(AllocationKind::home().debug(), "Home");
    EXPECT_EQ(AllocationKind::home_alias(TensorId{7}).debug(), "HomeAlias { source: TensorId(7) }");
    EXPECT_EQ(AllocationKind::exchange_staging(3).debug(), "ExchangeStaging { phase: 3 }");
    EXPECT_TRUE(AllocationKind::home().has_home_address());
    EXPECT_TRUE(AllocationKind::home_alias(TensorId{1}).has_home_address());
    EXPECT_FALSE(AllocationKind::exchange_staging(0).has_home_address());
    EXPECT_EQ(TensorId{12}.debug(), "TensorId(12)");
    // debug() wraps the number in the type name, while fmt prints the bare number that error
    // messages use.
    EXPECT_EQ(fmt::format("{}", TensorId{12}), "12");
}

TEST(Allocation, LifetimesAreHalfOpenAndAllOnesIsForever) {
    // live_until is exclusive: live at 3 and 4, not at 2 or 5.
    Allocation a{.live_from = 3, .live_until = 5};
    EXPECT_FALSE(a.is_live_at(2));
    EXPECT_TRUE(a.is_live_at(3));
    EXPECT_TRUE(a.is_live_at(4));
    EXPECT_FALSE(a.is_live_at(5));
    // With live_until at ALL_ONES, step ALL_ONES − 1 is still live, while live_from still bounds
    // the start.
    Allocation forever{.live_from = 2, .live_until = ALL_ONES};
    EXPECT_TRUE(forever.is_live_at(ALL_ONES - 1));
    EXPECT_FALSE(forever.is_live_at(1));
    // 0xFFFFFFF0 + 0x100 would pass 2^32, so the end clamps at 0xFFFFFFFF instead of wrapping.
    Allocation top{.address = 0xFFFFFFF0u, .size = 0x100};
    EXPECT_EQ(top.saturating_end(), 0xFFFFFFFFu);
}

TEST(KernelAbi, ConstructorsFillOperandsAndTails) {
    // The three sizes fill the operand slots in order; the tail of 16 bytes lands in the middle
    // slot, and the other tail slots stay zero.
    const auto abi = KernelAbi::pace_with_left_access_tail(512, 256, 1, 16, false);
    const KernelAbi::Pace* pace = abi.pace_abi();
    ASSERT_NE(pace, nullptr);
    EXPECT_EQ(pace->operand_bytes, (std::array<u32, 3>{512, 256, 1}));
    EXPECT_EQ(pace->access_tail_bytes, (std::array<u32, 3>{0, 16, 0}));
    EXPECT_FALSE(pace->interleaved_right);
    EXPECT_EQ(KernelAbi::pace(1, 2, 3, true),
              (KernelAbi{KernelAbi::Pace{true, {1, 2, 3}, {0, 0, 0}}}));
    EXPECT_NE(KernelAbi::pace(1, 2, 3, true), KernelAbi::pace(1, 2, 3, false));
    // generic() has no pace ABI, so pace_abi() returns null.
    EXPECT_EQ(KernelAbi::generic().pace_abi(), nullptr);
}

TEST(GemmDataType, WeightElementBytes) {
    EXPECT_EQ(GemmDataType{GemmDataType::F16{}}.weight_element_bytes(), 2u);
    // The variant alone sets the size: two bytes for F16, one for both F8 forms whatever their
    // parameters, four for F32.
    EXPECT_EQ(GemmDataType{GemmDataType::F16F8Weights{-3}}.weight_element_bytes(), 1u);
    EXPECT_EQ((GemmDataType{GemmDataType::F8F143{5, -7}}.weight_element_bytes()), 1u);
    EXPECT_EQ(GemmDataType{GemmDataType::F32{}}.weight_element_bytes(), 4u);
}

}  // namespace
}  // namespace vek_compiler
