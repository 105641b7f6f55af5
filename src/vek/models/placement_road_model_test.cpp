// The whole placement road on the built-in model: templates over the layers, compact runs after
// them, every tile placed and checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/exchange/instruction.hpp"
#include "vek/models/siglip_model.hpp"
#include "vek/package/memory_map.hpp"
#include "vek/runtime/emulation/placed_verification.hpp"
#include "vek/runtime/placement_road.hpp"
#include "vek/testing/emulation_print.hpp"

namespace vek_models {
namespace {

namespace sc = vek_runtime::static_codegen;
using vek_runtime::AddressRange;
using vek_runtime::ranges_overlap;

// Runs the built-in model through place_and_emit with templates over the layer region, and checks
// the placed layout. The emulator must show that each tile's placed code makes its lowering's
// calls and exchanges for every invocation. layer_templates supplies the shared options for the
// tests below. expect_placed_layout checks code objects, support code, symbols and plan programs
// against the element size and runtime end. The other tests corrupt one kernel call word, add
// profile samples with host phases, or start from an invalid layout that must be normalised first.
vek_runtime::PlacementRoadOptions layer_templates(const SiglipModel& model) {
    vek_runtime::PlacementRoadOptions options;
    const sc::StaticTemplateRegion region = vek_models::layer_template_region(model);
    options.template_regions = {region};
    options.invocations = 2;
    options.threads = 2;
    return options;
}

// Returns early through ASSERT on a tile count or support count mismatch; other mismatches are
// reported and checking goes on.
void expect_placed_layout(const vek_runtime::PlacedProgram& placed, word tile_count) {
    constexpr u32 ELEMENT = vek_package::TILE_MEMORY_ELEMENT_SIZE;
    ASSERT_EQ(placed.tiles.size(), tile_count);
    // The runtime area must end on an element boundary.
    EXPECT_EQ(placed.runtime_end % ELEMENT, 0u);
    EXPECT_GE(placed.rounds, 1u);
    for (const auto& tile : placed.tiles) {
        SCOPED_TRACE(::testing::Message() << "tile " << tile.tile);
        EXPECT_LE(tile.static_area.end, placed.runtime_end);
        const auto& generated = tile.placement.generated;
        ASSERT_EQ(generated.size(), tile.code.objects.size());
        // Each tile must have exactly one support range; front() relies on that.
        ASSERT_EQ(tile.placement.support.size(), 1u);
        const AddressRange support = tile.placement.support.front();
        for (word i = 0; i < generated.size(); ++i) {
            // Each generated range is at least as large as its object.
            EXPECT_GE(generated[i].second - generated[i].first, tile.code.objects[i].size());
            // Generated code lies entirely at or above runtime_end.
            EXPECT_GE(generated[i].first, placed.runtime_end);
            // Each object sits in one element, clear of its fetch guard, below the support code.
            EXPECT_EQ(generated[i].first / ELEMENT, (generated[i].second - 1) / ELEMENT);
            // The end offset inside the element counts as ELEMENT when second lies exactly on a
            // boundary. Ending on a boundary therefore fails whenever the fetch lookahead is
            // positive.
            EXPECT_LE(generated[i].second % ELEMENT == 0 ? ELEMENT : generated[i].second % ELEMENT,
                      ELEMENT - vek_package::VEK21_SUPERVISOR_FETCH_LOOKAHEAD);
            EXPECT_LT(generated[i].second, support.first);
            EXPECT_FALSE(ranges_overlap(generated[i].first, generated[i].second, support.first,
                                        support.second));
        }
        // The support code takes exactly 8 KiB.
        EXPECT_EQ(support.second - support.first, 8u * 1024);
        // Every symbol the tile exposes must point inside its support range.
        for (const auto& [name, address] : tile.symbols) {
            EXPECT_TRUE(support.first <= address && address < support.second) << name;
        }
        for (const auto& program : tile.static_area.plan_programs) {
            // Plan programs lie in [0x58000, runtime_end), at 4 bytes per word.
            EXPECT_GE(program.address, 0x58000u);
            EXPECT_LE(program.address + 4 * program.words.size(), placed.runtime_end);
        }
    }
}

// Reads four bytes little-endian: bytes 0x78 0x56 0x34 0x12 give 0x12345678. at() throws if the
// word runs past the code.
u32 tile_word(const vek_runtime::PlacedTile& tile, word offset) {
    u32 value = 0;
    for (word b = 0; b < 4; ++b) {
        value |= u32{tile.code.bytes.at(offset + b)} << (8 * b);
    }
    return value;
}

// Writes the word little-endian, undoing tile_word exactly.
void set_tile_word(vek_runtime::PlacedTile& tile, word offset, u32 value) {
    for (word b = 0; b < 4; ++b) {
        tile.code.bytes.at(offset + b) = static_cast<u8>(value >> (8 * b));
    }
}

// A failed run is reported without stopping, and an empty run is returned. Later count checks then
// fail instead of dereferencing an error.
vek_runtime::emulation::EmulatedRun run_placed_tile(const vek_runtime::PlacedTile& tile) {
    auto run = vek_runtime::emulation::run_placed_tile(tile);
    EXPECT_TRUE(run) << run.error().message;
    return run ? std::move(*run) : vek_runtime::emulation::EmulatedRun{};
}

// Every tile's placed code makes exactly the final lowering's calls and exchanges once per
// invocation.
void expect_placed_code_runs_the_lowering(const vek_runtime::PlacedProgram& placed,
                                          u32 invocations) {
    // Succeeds with the number of verified tiles, which must be every tile.
    const auto verified = vek_runtime::emulation::verify_placed_program(placed, invocations, 2);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(*verified, placed.tiles.size());
}

TEST(PlacementRoad, SmallModelPlacesEveryTileAndPassesTheFinalChecks) {
    auto built = build_siglip_model(small_config(16, 2));
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto options = layer_templates(*built);
    auto placed = vek_runtime::place_and_emit(built->graph, built->topology, options);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    expect_placed_layout(*placed, 16);
    // The small model's layout is already valid, so nothing needs normalising.
    EXPECT_EQ(placed->normalized_allocations, 0u);
    expect_placed_code_runs_the_lowering(*placed, options.invocations);
    EXPECT_TRUE(std::ranges::any_of(
        placed->tiles, [](const auto& tile) { return !tile.static_area.templates.empty(); }));

    // The checks hold on their own, and catch storage moved into a code element.
    EXPECT_TRUE(vek_runtime::check_placed_program(built->graph, *placed).has_value());
    // A copy is corrupted, so the original graph still passes. The first non-alias, non-empty
    // allocation on tile 0 is moved to the start of that tile's first code object.
    auto broken = built->graph;
    for (auto& a : broken.schedule.allocations.values_mut()) {
        if (!a.kind.alias() && a.size > 0 && a.tile == 0) {
            a.address = placed->tiles[0].placement.generated.front().first;
            break;
        }
    }
    EXPECT_FALSE(vek_runtime::check_placed_program(broken, *placed).has_value());
}

// A program that runs twice restores its templates' first records whether or not cyclic
// templates were asked for: the second invocation makes the same calls and exchanges.
TEST(PlacementRoad, RepeatedInvocationsRunTheLoweringEachTimeWithoutCyclicTemplates) {
    auto built = build_siglip_model(small_config(16, 2));
    ASSERT_TRUE(built.has_value()) << built.error();
    auto options = layer_templates(*built);
    // With cyclic templates off, the second invocation must still repeat the first one's calls and
    // exchanges.
    options.cyclic_templates = false;
    auto placed = vek_runtime::place_and_emit(built->graph, built->topology, options);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    expect_placed_code_runs_the_lowering(*placed, options.invocations);
}

// One flipped word in a tile's kernel call: the verification names the tile, the step and what
// the code did instead, whether the call reaches another kernel or no routine at all.
TEST(PlacementRoad, VerificationCatchesAFlippedKernelCallWord) {
    auto built = build_siglip_model(small_config(16, 2));
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto options = layer_templates(*built);
    const auto placed = vek_runtime::place_and_emit(built->graph, built->topology, options);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;

    // The first kernel call word of tile 3's code and another kernel it could call.
    const auto& tile = placed->tiles.at(3);
    // Keys are addresses, so a call's target finds its kernel. Symbols from the static runtime
    // list are left out, so only kernels remain.
    std::map<u32, std::string> kernels;
    for (const auto& [name, address] : tile.symbols) {
        if (std::ranges::find(sc::STATIC_RUNTIME_SYMBOLS, name) ==
            sc::STATIC_RUNTIME_SYMBOLS.end()) {
            kernels.emplace(address, name);
        }
    }
    // Two kernels are needed so the call can be redirected to a different one.
    ASSERT_GE(kernels.size(), 2u);
    word at = 0;
    std::optional<vek_exchange::Instruction> call;
    // Scans word-aligned offsets until a decoded call whose target is a kernel. Words that fail to
    // decode are skipped.
    for (; at + 4 <= tile.code.bytes.size(); at += 4) {
        call = vek_exchange::decode_instruction(tile_word(tile, at));
        if (call && call->opcode == vek_exchange::Opcode::Call && kernels.contains(call->target)) {
            break;
        }
    }
    // Reaching the end of the code means no kernel call was found.
    ASSERT_LT(at, tile.code.bytes.size());
    const std::string& kernel = kernels.at(call->target);
    const auto other = std::ranges::find_if(
        kernels, [&](const auto& entry) { return entry.first != call->target; });

    const struct {
        const char* name;
        u32 word;
        std::string difference;
    } cases[] = {
        {"another kernel", *vek_exchange::encode_call_m_immediate(call->destination, other->first),
         fmt::format("kernel {} out", other->second)},
        {"no routine", tile_word(tile, at) ^ 1u, "read of unwritten word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case corrupts a fresh copy, so the two corruptions do not add up.
        auto corrupted = *placed;
        set_tile_word(corrupted.tiles.at(3), at, c.word);
        const auto verified =
            vek_runtime::emulation::verify_placed_program(corrupted, options.invocations, 2);
        ASSERT_FALSE(verified.has_value());
        const std::string& message = verified.error().message;
        // The failure is reported for tile 3 on the first invocation.
        EXPECT_TRUE(message.starts_with("tile 3, invocation 0, step ")) << message;
        EXPECT_NE(message.find(c.difference), std::string::npos) << message;
        if (std::string_view(c.name) == "another kernel") {
            EXPECT_NE(message.find(fmt::format("but expected kernel {} out", kernel)),
                      std::string::npos)
                << message;
        }
    }
}

// A profiled build with host phases: every tile samples into its own buffer, which lies clear of
// everything else and is a host output, and steps through every host phase.
TEST(PlacementRoad, SampledBuildWithHostPhasesSamplesEveryStepIntoItsBuffer) {
    auto built = build_siglip_model(small_config(16, 2));
    ASSERT_TRUE(built.has_value()) << built.error();
    auto options = layer_templates(*built);
    options.host_phases = true;
    options.profile = vek_package::ProfileGranularity::Step;
    auto placed = vek_runtime::place_and_emit(built->graph, built->topology, options);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    expect_placed_layout(*placed, 16);
    ASSERT_TRUE(placed->samples.has_value());
    ASSERT_TRUE(placed->host_phases.has_value());
    EXPECT_FALSE(placed->host_phases->weights.phases.empty());
    // The sample layout of every tile, matched below against the host output binding and each
    // tile's buffer.
    const auto profile = vek_runtime::profile_layout(*placed->samples, built->graph,
                                                     built->topology, placed->programs, 2);
    EXPECT_EQ(profile.tiles.size(), 16u);

    const auto& outputs = built->graph.host_outputs;
    // The samples are published as the host output bound under PROFILE_SAMPLES_BINDING.
    const auto samples = std::ranges::find(outputs, vek_runtime::PROFILE_SAMPLES_BINDING,
                                           &vek_package::Binding::name);
    ASSERT_NE(samples, outputs.end());
    const auto& schedule = built->graph.schedule;
    for (const auto& tile : placed->tiles) {
        SCOPED_TRACE(::testing::Message() << "tile " << tile.tile);
        ASSERT_TRUE(tile.profile.has_value());
        const auto& layout = profile.tiles[tile.tile];
        const auto& slice = samples->slices[tile.tile];
        EXPECT_EQ(layout.file_offset, slice.file_offset);
        EXPECT_EQ(slice.tile_address, tile.profile->initial);
        // The buffer is the tile's allocation of the sample tensor, wherever placement put it.
        const auto buffer = std::ranges::find_if(schedule.allocations.values(), [&](const auto& a) {
            return a.tile == tile.tile && a.tensor == *tile.profile->allocation;
        });
        ASSERT_NE(buffer, schedule.allocations.values().end());
        EXPECT_EQ(buffer->address, tile.profile->initial);
        // One word per step, plus the initial and the aggregate-end words: 10 steps make 48 bytes.
        EXPECT_EQ(buffer->size, 4 * (layout.steps.size() + 2));
        // The aggregate end is the buffer's last word: initial + 4 × (10 + 1) = initial + 44 for
        // 10 steps.
        EXPECT_EQ(*tile.profile->aggregate_end, buffer->address + 4 * (layout.steps.size() + 1));

        const auto run = run_placed_tile(tile);
        // Per invocation: the initial sample, one per step, the aggregate end.
        std::vector<vek_runtime::emulation::EmulatedSample> taken;
        word host_runs = 0;
        for (const auto& event : run.events) {
            if (const auto* sample = std::get_if<vek_runtime::emulation::EmulatedSample>(&event)) {
                taken.push_back(*sample);
            }
            if (const auto* call = std::get_if<vek_runtime::emulation::EmulatedHostCall>(&event)) {
                // Each host run must read a descriptor inside the tile's host table.
                if (call->symbol == "vek_stack_static_host_run") {
                    ++host_runs;
                    EXPECT_GE(call->table, tile.static_area.host_table_address);
                    EXPECT_LT(call->table, tile.static_area.host_table_address +
                                               4 * tile.static_area.host_table.size());
                }
            }
        }
        // Samples split into equal blocks per invocation; each block starts at the initial address
        // and ends at the aggregate end.
        const word per_invocation = layout.steps.size() + 2;
        ASSERT_EQ(taken.size(), options.invocations * per_invocation);
        for (u32 i = 0; i < options.invocations; ++i) {
            EXPECT_EQ(taken[i * per_invocation].address, tile.profile->initial);
            EXPECT_EQ(taken[(i + 1) * per_invocation - 1].address, tile.profile->aggregate_end);
        }
        // Weights once, inputs and outputs (the samples among them) every invocation.
        const word table_entries =
            tile.static_area.host_table.size() / vek_runtime::HOST_DESCRIPTOR_WORDS;
        word once = 0, every = 0;
        for (const auto& call : tile.host.weights) {
            once += call.active ? 1 : 0;
        }
        for (const auto* calls : {&tile.host.inputs, &tile.host.outputs}) {
            for (const auto& call : *calls) {
                every += call.active ? 1 : 0;
            }
        }
        EXPECT_EQ(once + every, table_entries);
        EXPECT_GT(every, 0u);
        // Weights load once and inputs and outputs load on every invocation. With 3 weights, 4
        // inputs or outputs and 2 invocations, that makes 3 + 2 × 4 = 11 runs.
        EXPECT_EQ(host_runs, once + options.invocations * every);
    }
}

TEST(PlacementRoad, InvalidProvisionalLayoutIsNormalisedFirst) {
    SiglipConfig config = small_config(16, 2);
    config.invalid_placement = true;
    auto built = build_siglip_model(config);
    ASSERT_TRUE(built.has_value()) << built.error();
    // The provisional schedule must fail validation before placement for this test to show a
    // repair.
    ASSERT_FALSE(vek_compiler::validate_allocations(built->graph.schedule).has_value());
    const auto options = layer_templates(*built);
    auto placed = vek_runtime::place_and_emit(built->graph, built->topology, options);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    // place_and_emit normalises before placing and reports how many allocations moved.
    EXPECT_GT(placed->normalized_allocations, 0u);
    expect_placed_layout(*placed, 16);
    expect_placed_code_runs_the_lowering(*placed, options.invocations);
}

// The full-size card: the variant with colliding residents is normalised, then placed, every
// check holds, and every tile's placed code makes its lowering's calls.
TEST(PlacementRoad, InvalidDefaultModelIsNormalisedPlacedAndRunsOnEveryTile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under address or thread sanitizers the full-size model is skipped.
    GTEST_SKIP() << "the full-size model runs in the optimised build only";
#endif
    // The default configuration is the full-size model, placed across 1472 tiles.
    SiglipConfig config;
    config.invalid_placement = true;
    auto built = build_siglip_model(config);
    ASSERT_TRUE(built.has_value()) << built.error();
    auto options = layer_templates(*built);
    // A single invocation bounds the emulation time for this many tiles.
    options.invocations = 1;
    options.threads = 0;
    auto placed = vek_runtime::place_and_emit(built->graph, built->topology, options);
    ASSERT_TRUE(placed.has_value()) << placed.error().message;
    EXPECT_GT(placed->normalized_allocations, 0u);
    expect_placed_layout(*placed, 1472);
    expect_placed_code_runs_the_lowering(*placed, options.invocations);
}

}  // namespace
}  // namespace vek_models
