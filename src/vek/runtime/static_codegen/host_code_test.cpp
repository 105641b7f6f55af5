/*
 * Checks the word sequences that emit_host_phases and the two cycle-sample emitters append to a
 * TileCode, and the errors they return when a runtime symbol or a descriptor table is missing.
 * Each test builds a symbol table with runtime_symbols, may drop one entry with without, runs an
 * emitter, and compares either the emitted words or the error message.
 */
#include "vek/runtime/static_codegen/host_code.hpp"

#include <gtest/gtest.h>

namespace vek_runtime::static_codegen {
namespace {

using Words = std::vector<u32>;

// Gives each of the four host-phase and sampling routines its own address, so the emitted calls
// can be told apart and any one of them can be removed with without.
RuntimeSymbols runtime_symbols() {
    return {{std::string(REPEAT_CALL.symbol), 0x70000},
            {std::string(HOST_RUN.symbol), 0x70100},
            {std::string(SAMPLE_CYCLE.symbol), 0x70200},
            {std::string(SAMPLE_CYCLE_NEXT.symbol), 0x70300}};
}

// Returns the full table minus the entry for `name`, which must be one of its four keys because
// erase is given whatever find returns.
RuntimeSymbols without(std::string_view name) {
    auto symbols = runtime_symbols();
    symbols.erase(symbols.find(name));
    return symbols;
}

// a and b are inactive at different addresses, so they merge into one repeat call that starts at a
// with count 2. The two c phases are active at one address, so they merge into one host run that
// keeps the first table, 0x6B000. d has a different address, so it opens a run of its own with
// count 1.
TEST(HostPhases, InactivePhasesGroupAcrossAddressesActiveOnesBySameAddress) {
    const u32 a = 0x6A000, b = 0x6A100, c = 0x6A200, d = 0x6A300;
    const std::vector<HostPhaseCall> phases{
        {a, false, std::nullopt}, {b, false, std::nullopt}, {c, true, 0x6B000},
        {c, true, 0x6B100},       {d, true, 0x6B200},
    };
    TileCode code;
    ASSERT_TRUE(emit_host_phases(code, runtime_symbols(), phases));
    EXPECT_EQ(code.words, (Words{
                              // Repeat call: count 2, address A, link 9.
                              0x19200002,
                              0x1936A000,
                              0x1891C000,
                              // Host run: count 2, table T (not T2), address C.
                              0x19200002,
                              0x1936B000,
                              0x1946A200,
                              0x1891C040,
                              // Host run: count 1, table T3, address D.
                              0x19200001,
                              0x1936B200,
                              0x1946A300,
                              0x1891C040,
                          }));

    // An inactive phase between two active phases at one address splits the run.
    const std::vector<HostPhaseCall> split{
        {c, true, 0x6B000}, {a, false, std::nullopt}, {c, true, 0x6B100}};
    // Only adjacent phases merge, so each phase here becomes its own call with count 1: a run at c
    // with table 0x6B000, a repeat call at a, then a run at c with table 0x6B100.
    TileCode split_code;
    ASSERT_TRUE(emit_host_phases(split_code, runtime_symbols(), split));
    EXPECT_EQ(split_code.words,
              (Words{0x19200001, 0x1936B000, 0x1946A200, 0x1891C040, 0x19200001, 0x1936A000,
                     0x1891C000, 0x19200001, 0x1936B100, 0x1946A200, 0x1891C040}));
}

// The repeat-call lookup happens before anything is emitted. Both an empty phase list and a list
// with no inactive phase therefore fail without leaving words behind.
TEST(HostPhases, Errors) {
    const std::vector<HostPhaseCall> active_only{{0x6A000, true, 0x6B000}};
    for (const auto& phases : {std::vector<HostPhaseCall>{}, active_only}) {
        TileCode code;
        EXPECT_EQ(emit_host_phases(code, without(REPEAT_CALL.symbol), phases).error().message,
                  "static runtime has no vek_stack_static_repeat_call symbol");
        EXPECT_TRUE(code.words.empty());
    }
    // An active phase must carry a descriptor table; a missing one is an error even when every
    // symbol is present.
    TileCode code;
    EXPECT_EQ(emit_host_phases(code, runtime_symbols(),
                               std::vector<HostPhaseCall>{{0x6A000, true, std::nullopt}})
                  .error()
                  .message,
              "active host run has no descriptor table");
    // The host run symbol is needed only by active phases.
    EXPECT_TRUE(emit_host_phases(code, without(HOST_RUN.symbol),
                                 std::vector<HostPhaseCall>{{0x6A000, false, std::nullopt}}));
    // The same active phase fails on the host-run lookup once that symbol is dropped.
    EXPECT_EQ(emit_host_phases(code, without(HOST_RUN.symbol), active_only).error().message,
              "static runtime has no vek_stack_static_host_run symbol");
}

// One first sample emits two words and one next sample emits a single word, as the expected
// vectors show.
TEST(CycleSamples, FirstSampleTakesItsAddressNextSampleOnlyWhenFlagged) {
    TileCode code;
    ASSERT_TRUE(emit_cycle_sample(code, runtime_symbols(), 0x68000));
    EXPECT_EQ(code.words, (Words{0x19268000, 0x18A1C080}));

    code.words.clear();
    // No flag or a false one: nothing, and the symbol is not needed.
    ASSERT_TRUE(emit_next_cycle_sample(code, {}, std::nullopt));
    ASSERT_TRUE(emit_next_cycle_sample(code, {}, false));
    EXPECT_TRUE(code.words.empty());
    // A true flag appends exactly one word to the cleared buffer.
    ASSERT_TRUE(emit_next_cycle_sample(code, runtime_symbols(), true));
    EXPECT_EQ(code.words, (Words{0x18A1C0C0}));
    // With the flag set, the empty table now makes the lookup fail.
    EXPECT_EQ(emit_next_cycle_sample(code, {}, true).error().message,
              "static runtime has no vek_stack_static_sample_cycle_next symbol");
    EXPECT_EQ(emit_cycle_sample(code, without(SAMPLE_CYCLE.symbol), 0x68000).error().message,
              "static runtime has no vek_stack_static_sample_cycle symbol");
}

}  // namespace
}  // namespace vek_runtime::static_codegen
