/*
 * Checks that every static symbol follows the "vek_stack_static_" naming rule without duplicates,
 * and that routine calls either emit one word each or fail with the missing-symbol message and
 * emit nothing.
 */
#include "vek/runtime/static_codegen/runtime_interface.hpp"

#include <set>

#include <gtest/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

TEST(RuntimeInterface, SymbolNamesFollowTheNamingRuleAndAreDistinct) {
    std::set<std::string_view> names;
    for (const auto name : STATIC_RUNTIME_SYMBOLS) {
        EXPECT_TRUE(name.starts_with("vek_stack_static_")) << name;
        names.insert(name);
    }
    // The set drops duplicates, so equal sizes prove all eight names are distinct.
    EXPECT_EQ(names.size(), STATIC_RUNTIME_SYMBOLS.size());
    EXPECT_EQ(kernel_symbol("gemm_f16"), "vek_stack_gemm_f16");
}

TEST(RuntimeInterface, SymbolLookupAndRoutineCalls) {
    // Only two routines are mapped, so every other routine exercises the missing-symbol path.
    const RuntimeSymbols symbols{{std::string(SAMPLE_CYCLE.symbol), 0x70000},
                                 {std::string(REPEAT_CALL.symbol), 0x70100}};
    EXPECT_EQ(symbol(symbols, SAMPLE_CYCLE.symbol), 0x70000u);
    EXPECT_EQ(symbol(symbols, "vek_stack_static_host_run").error().message,
              "static runtime has no vek_stack_static_host_run symbol");

    TileCode code;
    ASSERT_TRUE(call_routine(code, symbols, SAMPLE_CYCLE));
    ASSERT_TRUE(call_routine(code, symbols, REPEAT_CALL));
    // Sample routines link through register 10, host-phase routines through register 9.
    EXPECT_EQ(code.words, (std::vector<u32>{0x18A1C000, 0x1891C040}));
    // WORKER_BARRIER is absent here; the size check after it confirms the failed call left the
    // code at two words.
    EXPECT_EQ(call_routine(code, symbols, WORKER_BARRIER).error().message,
              "static runtime has no vek_stack_static_worker_barrier symbol");
    EXPECT_EQ(code.words.size(), 2u);
}

}  // namespace
}  // namespace vek_runtime::static_codegen
