/*
 * Tests for the siglip model: they build it through build_siglip_model, fit requested sizes
 * through fit_siglip_config, and check the schedules that result. The SmallModel fixture builds
 * each entry of sizes() once and keeps it in a static map keyed by the parameter index, so every
 * parameterised test reads one shared model per size. Those tests check allocation validity,
 * lowering to per-tile programs, memory windows, kernel operands, host bindings, weight budgets,
 * exchange patterns and the layout of the phases. Standalone tests cover peak memory, determinism,
 * exact rejection messages, fitting, the model variants and the full default model.
 */
#include "vek/models/siglip_model.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "vek/compiler/allocation_validation.hpp"
#include "vek/compiler/tile_program_lowering.hpp"
#include "vek/runtime/siglip/gemm_blocking.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/log.hpp"

namespace vek_models {
namespace {

using namespace vek_compiler;

// The receive window spans 0x8000 bytes, which is 32768, the window size named in the qkv
// rejection message below. Staging allocations and directly staged transfers must lie inside it,
// and every other allocation must lie wholly outside it.
constexpr u32 WINDOW_BASE = 0x50000;
constexpr u32 WINDOW_LIMIT = 0x58000;
// Also 0x8000 bytes. Outputs of pace kernels must land here, and transient arenas must stay clear
// of it.
constexpr u32 INTERLEAVED_BASE = 0x80000;
constexpr u32 INTERLEAVED_LIMIT = 0x88000;

const Schedule& schedule_of(const SiglipModel& m) {
    return m.graph.schedule;
}

// Returns null when phase p holds any variant other than an ExchangePhase. The index p must be
// below s.phases.size().
const ExchangePhase* exchange_at(const Schedule& s, word p) {
    return std::get_if<ExchangePhase>(&s.phases[p]);
}

// The allocation of `tensor` on `tile` that a compute phase reads or writes at `address`.
const Allocation* owner(const Schedule& s, TensorId tensor, u16 tile, word phase, u32 address) {
    // A staging allocation counts as readable only after its first phase, on (live_from,
    // live_until]. Every other kind uses is_live_at. For example, staging with live_from 4 and
    // live_until 6 matches phases 5 and 6 but not 4. The first match in allocation order wins, and
    // the result is null if nothing covers the address.
    for (const auto& a : s.allocations) {
        const bool readable = a.kind.staging() != nullptr
                                  ? a.live_from < phase && phase <= a.live_until
                                  : a.is_live_at(phase);
        if (a.tensor == tensor && a.tile == tile && readable && a.address <= address &&
            address < a.address + a.size) {
            return &a;
        }
    }
    return nullptr;
}

// Requests only a tile and layer count and lets fit_siglip_config choose the other sizes.
// VEK_INVARIANT stops the run if no fit exists, so each entry in sizes() is known to fit.
SiglipConfig fitted(u16 tiles, u32 layers) {
    SiglipConfig requested;
    requested.tiles = tiles;
    requested.layers = layers;
    auto config = fit_siglip_config(requested);
    VEK_INVARIANT(config.has_value(), "test card sizes fit");
    return *config;
}

// A named model size. every_exchange_feature is false for sizes whose schedules lack chunked
// transfers or relays.
struct Size {
    std::string name;
    SiglipConfig config;
    bool every_exchange_feature = true;
};

// The model's rules at several sizes: the small test model, derived sizes on the smallest
// cards with several row blocks, and the most layers a card holds.
const std::vector<Size>& sizes() {
    // The order here matters: Range<word>(0, 5) in the suite below indexes this list, so an added
    // entry also needs the range widened. The list is static, so each fit is computed only once.
    static const std::vector<Size> list{
        {"Small16x2", small_config(16, 2)},     {"Fitted8x2", fitted(8, 2), false},
        {"Fitted64x2", fitted(64, 2)},          {"Fitted64x60", fitted(64, 60), false},
        {"Fitted200x1", fitted(200, 1), false},
    };
    return list;
}

class SmallModel : public ::testing::TestWithParam<word> {
  protected:
    void SetUp() override {
        // Building a model is costly, so each size is built once and shared by every TEST_P of
        // that size. Tests must only read through model_. An ASSERT here returns from SetUp and
        // fails the current test.
        static std::map<word, SiglipModel> built_models;
        auto [it, inserted] = built_models.try_emplace(GetParam());
        if (inserted) {
            auto built = build_siglip_model(sizes()[GetParam()].config);
            ASSERT_TRUE(built.has_value()) << built.error();
            it->second = std::move(*built);
        }
        model_ = &it->second;
    }
    SiglipModel* model_ = nullptr;
};

// The parameter is an index into sizes(), and each instance is named after its entry.
INSTANTIATE_TEST_SUITE_P(Sizes, SmallModel, ::testing::Range<word>(0, 5),
                         [](const auto& info) { return sizes()[info.param].name; });

// Checks the whole pipeline for one size: the allocations validate, each exchange's transfers
// validate, and lowering yields one program per tile. It also requires that lowering logs exactly
// one "lowered exchange schedule" event reporting a positive phase_cache_hits count.
TEST_P(SmallModel, ValidatesAndLowersWithPhaseCacheHits) {
    const auto& s = schedule_of(*model_);
    auto valid = validate_allocations(s);
    ASSERT_TRUE(valid.has_value()) << valid.error().to_string();
    for (const auto& phase : s.phases) {
        if (const auto* e = std::get_if<ExchangePhase>(&phase)) {
            ASSERT_TRUE(validate_transfers(e->transfers).has_value());
        }
    }
    // The sink must exist before lowering so that the Info-level event is captured.
    vek::log::CaptureSink sink(vek::log::Level::Info);
    auto programs = lower_tile_programs_for_codegen(s, model_->topology, 1);
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    EXPECT_EQ(programs->size(), s.tile_count);
    auto events = sink.events_with("lowered exchange schedule");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_GT(std::stoul(*events[0].field("phase_cache_hits")), 0u);
}

// Checks three rules. Every allocation and transfer is word aligned. Staging sits only inside
// [WINDOW_BASE, WINDOW_LIMIT). A transfer with a staging_address writes inside that window without
// touching any staging allocation on its destination tile whose span reaches the phase after the
// exchange.
TEST_P(SmallModel, ReceivesOnlyWordsInsideTheReceiveWindow) {
    const auto& s = schedule_of(*model_);
    for (const auto& a : s.allocations) {
        EXPECT_EQ(a.address % 4, 0u);
        if (a.kind.staging() != nullptr) {
            EXPECT_GE(a.address, WINDOW_BASE);
            EXPECT_LE(a.address + a.size, WINDOW_LIMIT);
        } else {
            // Non-staging allocations must end at or before the window base or start at or after
            // its limit, so no part of them lies inside.
            EXPECT_TRUE(a.address + a.size <= WINDOW_BASE || a.address >= WINDOW_LIMIT)
                << "tensor " << a.tensor.value << " at " << a.address;
        }
    }
    for (word p = 0; p < s.phases.size(); ++p) {
        const auto* e = exchange_at(s, p);
        if (e == nullptr) {
            continue;
        }
        for (const auto& t : e->transfers) {
            EXPECT_EQ(t.bytes % 4, 0u);
            if (!t.staging_address) {
                continue;
            }
            const u32 start = *t.staging_address;
            const u32 stop = start + t.bytes;
            EXPECT_GE(start, WINDOW_BASE);
            EXPECT_LE(stop, WINDOW_LIMIT);
            for (const auto& a : s.allocations) {
                // The allocations checked are staging on the destination tile with live_from <= p
                // + 1 and live_until > p: every staging span that can be read at phase p + 1.
                if (a.tile == t.destination_tile && a.kind.staging() != nullptr &&
                    a.live_from <= p + 1 && p < a.live_until) {
                    EXPECT_TRUE(stop <= a.address || a.address + a.size <= start)
                        << "direct staging overlaps tensor " << a.tensor.value;
                }
            }
        }
    }
}

// The base check already keeps transient arenas out of the window, since 0x60000 is above
// WINDOW_LIMIT 0x58000. The second check keeps them wholly below or above interleaved memory.
TEST_P(SmallModel, PolicyKeepsTransientsOutOfTheWindowAndInterleavedMemory) {
    const auto& policy = *model_->graph.memory_policy;
    ASSERT_FALSE(policy.transient.empty());
    for (const auto& arena : policy.transient) {
        EXPECT_GE(arena.base, 0x60000u);
        EXPECT_TRUE(arena.limit <= INTERLEAVED_BASE || arena.base >= INTERLEAVED_LIMIT);
    }
}

// Every lowered compute command has at least one input, at most seven inputs and arguments
// together, and a label. For commands with a pace ABI, the output and the first two inputs must
// each resolve to an allocation that starts exactly at the command's address and is exactly
// operand_bytes long.
TEST_P(SmallModel, KernelOperandsMatchTheirAllocations) {
    const auto& s = schedule_of(*model_);
    auto programs = lower_tile_programs_for_codegen(s, model_->topology, 1);
    ASSERT_TRUE(programs.has_value());
    word pace = 0;
    for (const auto& program : *programs) {
        for (const auto& step : program.steps) {
            const auto* c = std::get_if<LoweredComputeCommand>(&step);
            if (c == nullptr) {
                continue;
            }
            const auto& kernel = c->kernel();
            EXPECT_GE(kernel.inputs.size(), 1u);
            EXPECT_LE(kernel.inputs.size() + kernel.arguments.size(), 7u);
            EXPECT_TRUE(kernel.metadata.contains("label"));
            const auto* abi = c->specialization().abi.pace_abi();
            if (abi == nullptr) {
                continue;
            }
            ++pace;
            ASSERT_GE(kernel.inputs.size(), 2u);
            const u16 tile = c->tile();
            // The three operand slots are, in order, the output, the left input (inputs[0]) and
            // the right input (inputs[1]). operand_bytes and access_tail_bytes are indexed by the
            // same slots.
            const std::array<TensorId, 3> tensors{kernel.output, kernel.inputs[0],
                                                  kernel.inputs[1]};
            const std::array<u32, 3> addresses{c->output_address, c->input_addresses[0],
                                               c->input_addresses[1]};
            for (int slot = 0; slot < 3; ++slot) {
                EXPECT_GT(abi->operand_bytes[slot], 0u);
                const Allocation* a = owner(s, tensors[slot], tile, c->phase, addresses[slot]);
                ASSERT_NE(a, nullptr) << "slot " << slot;
                EXPECT_EQ(a->address, addresses[slot]);
                EXPECT_EQ(a->size, abi->operand_bytes[slot]);
            }
            // This repeats the slot 0 lookup, which the ASSERT above has already proved non-null.
            // The output must be a home allocation inside interleaved memory.
            const Allocation* out = owner(s, kernel.output, tile, c->phase, c->output_address);
            EXPECT_TRUE(out->kind.is_home());
            EXPECT_GE(out->address, INTERLEAVED_BASE);
            EXPECT_LE(out->address + out->size, INTERLEAVED_LIMIT);
            const u32 left = addresses[1];
            // The kernel reads access_tail_bytes past the left operand, so the operand together
            // with its tail must also stay inside its region.
            const u32 left_end = left + abi->operand_bytes[1] + abi->access_tail_bytes[1];
            EXPECT_EQ(abi->access_tail_bytes[1], PACE_F16_LEFT_ACCESS_TAIL_BYTES);
            // A left operand starting below WINDOW_LIMIT, whether inside the window or below it,
            // must end with its tail at or before the limit. Otherwise the operand plus tail must
            // not reach into interleaved memory.
            if (left < WINDOW_LIMIT) {
                EXPECT_LE(left_end, WINDOW_LIMIT);
            } else {
                EXPECT_TRUE(left_end <= INTERLEAVED_BASE || left >= INTERLEAVED_LIMIT);
            }
        }
    }
    EXPECT_GT(pace, 0u);
}

// Checks that each alias allocation is backed by an allocation of its source tensor on the same
// tile that has a home address, and that no staging allocation of that source exists on that tile.
// At least one alias must exist. Host binding slices and initial buffers must also each fit inside
// a single home allocation.
TEST_P(SmallModel, AliasesBindingsAndInitialBuffersSitInHomes) {
    const auto& s = schedule_of(*model_);
    word aliases = 0;
    for (const auto& a : s.allocations) {
        if (const auto* alias = a.kind.alias()) {
            ++aliases;
            bool backed = false;
            for (const auto& src : s.allocations) {
                backed |= src.tensor == alias->source && src.tile == a.tile &&
                          src.kind.has_home_address();
                EXPECT_FALSE(src.tensor == alias->source && src.tile == a.tile &&
                             src.kind.staging() != nullptr);
            }
            EXPECT_TRUE(backed);
        }
    }
    EXPECT_GT(aliases, 0u);
    // Binding slices name physical tiles, while allocations use logical ones. This inverts
    // logical_to_physical, and at() throws for a physical id that no logical tile maps to.
    std::map<u32, u16> logical;
    for (u16 t = 0; t < model_->topology.tile_count(); ++t) {
        logical[model_->topology.logical_to_physical[t]] = t;
    }
    auto inside_home = [&](u16 tile, u32 address, u64 size) {
        for (const auto& a : s.allocations) {
            if (a.tile == tile && a.kind.is_home() && a.address <= address &&
                address + size <= u64{a.address} + a.size) {
                return true;
            }
        }
        return false;
    };
    const auto& g = model_->graph;
    for (const auto* list : {&g.host_weights, &g.host_inputs, &g.host_outputs, &g.outputs}) {
        ASSERT_FALSE(list->empty());
        for (const auto& binding : *list) {
            for (const auto& slice : binding.slices) {
                EXPECT_TRUE(inside_home(logical.at(slice.tile), slice.tile_address, slice.size))
                    << binding.name;
            }
        }
    }
    ASSERT_FALSE(g.initial_buffers.empty());
    for (const auto& buffer : g.initial_buffers) {
        // Initial buffers name logical tiles directly, and their size in bytes is four per word.
        EXPECT_TRUE(inside_home(buffer.tile, buffer.address, buffer.words.size() * 4));
    }
}

// Sums resident weight bytes per physical tile. Each slice must sit in [0x88000, 0xE7BB0],
// starting at INTERLEAVED_LIMIT. Each tile may hold at most 344 * 1024 = 352256 bytes, the
// per-tile budget quoted in the fit messages, and at most one MLP-down weight slice.
TEST_P(SmallModel, ResidentWeightsStayWithinTheTileBudget) {
    std::map<u32, u64> bytes;
    std::map<u32, int> down;
    for (const auto& binding : model_->graph.host_weights) {
        for (const auto& slice : binding.slices) {
            EXPECT_GE(slice.tile_address, 0x88000u);
            EXPECT_LE(slice.tile_address + slice.size, 0xE7BB0u);
            bytes[slice.tile] += slice.size;
            // The bool adds 1 for each slice of a binding whose name ends in ".down.weight".
            down[slice.tile] += binding.name.ends_with(".down.weight");
        }
    }
    for (auto [tile, total] : bytes) {
        EXPECT_LE(total, 344u * 1024);
        EXPECT_LE(down[tile], 1);
    }
}

// Relays need three row blocks and chunks a large transfer: the smaller sizes lack them.
TEST_P(SmallModel, ExchangesShowEveryFeatureAndAtMostOneRelayPerPhase) {
    // Per exchange phase, transfers are keyed by (source tile, tensor). A key sending more than
    // once counts as a multicast. A key that is also a (destination tile, tensor) in the same
    // phase is a relay, and at most one relay is allowed per phase. Transfers with a staging
    // address count as direct and the rest as staged.
    const bool every_feature = sizes()[GetParam()].every_exchange_feature;
    const auto& s = schedule_of(*model_);
    word multicasts = 0, chunked = 0, relays = 0, direct = 0, staged = 0;
    for (const auto& phase : s.phases) {
        const auto* e = std::get_if<ExchangePhase>(&phase);
        if (e == nullptr) {
            continue;
        }
        std::map<std::pair<u16, word>, int> fanout;
        std::set<std::pair<u16, word>> received;
        for (const auto& t : e->transfers) {
            ++fanout[{t.source_tile, t.tensor.value}];
            received.insert({t.destination_tile, t.tensor.value});
            // Any transfer above 16592 bytes counts as chunked for this test.
            chunked += t.bytes > 16592;
            (t.staging_address ? direct : staged) += 1;
        }
        word phase_relays = 0;
        for (auto [key, n] : fanout) {
            multicasts += n > 1;
            phase_relays += received.contains(key);
        }
        EXPECT_LE(phase_relays, 1u);
        relays += phase_relays;
    }
    EXPECT_GT(multicasts, 0u);
    if (every_feature) {
        EXPECT_GT(chunked, 0u);
        EXPECT_GT(relays, 0u);
    }
    EXPECT_GT(direct, 0u);
    EXPECT_GT(staged, 0u);
}

// Layer ranges must run back to back from phase 0, all with the length of layer 0, each beginning
// with an exchange. The compact run follows the last layer and alternates exchange and compute
// phases, one pair per row block after the first.
TEST_P(SmallModel, LayerRangesAreAdjacentAndTheCompactRunLiesAfterThem) {
    const auto& s = schedule_of(*model_);
    const auto& layers = model_->layer_phases;
    ASSERT_EQ(layers.size(), sizes()[GetParam()].config.layers);
    EXPECT_EQ(layers[0].start, 0u);
    for (word l = 1; l < layers.size(); ++l) {
        EXPECT_EQ(layers[l].start, layers[l - 1].end);
        EXPECT_EQ(layers[l].end - layers[l].start, layers[0].end - layers[0].start);
    }
    for (const auto& range : layers) {
        EXPECT_NE(exchange_at(s, range.start), nullptr);
    }
    const auto run = model_->compact_run_phases;
    EXPECT_GE(run.start, layers.back().end);
    const auto& config = sizes()[GetParam()].config;
    // This is the ceiling of tokens / rows_per_block. For example, 729 tokens at 9 rows per block
    // give 81 blocks, so the run holds 2 * 80 = 160 phases.
    const word blocks = (config.tokens + config.rows_per_block - 1) / config.rows_per_block;
    ASSERT_EQ(run.end - run.start, 2 * (blocks - 1));
    const KernelCommand* first = nullptr;
    for (word p = run.start; p < run.end; ++p) {
        if ((p - run.start) % 2 == 0) {
            ASSERT_NE(exchange_at(s, p), nullptr);
            continue;
        }
        // std::get throws if an odd offset in the run is not a compute phase. Each such phase has
        // exactly one command with two inputs and no arguments.
        const auto& commands = std::get<ComputePhase>(s.phases[p]).commands;
        ASSERT_EQ(commands.size(), 1u);
        EXPECT_EQ(commands[0]->inputs.size(), 2u);
        EXPECT_TRUE(commands[0]->arguments.empty());
        if (first == nullptr) {
            first = commands[0].get();
        }
        // Every compute step of the run shares one KernelCommand object, compared by pointer.
        EXPECT_EQ(commands[0].get(), first);
    }
}

// The per-tile peak of live bytes against a sweep of every event in (phase, change) order, with
// phase numbers dense enough for a table and far too sparse for one.
TEST(PeakTileMemory, MatchesASweepOfEveryEvent) {
    // A fixed seed keeps the random allocations reproducible. A spread of 40 packs the phases
    // densely, while 2^40 scatters them sparsely. About one allocation in five gets ALL_ONES as
    // live_until, and a range can come out empty when the random offset is zero.
    std::mt19937_64 random(7);
    for (const word spread : {word{40}, word{1} << 40}) {
        Schedule schedule;
        schedule.tile_count = 3;
        for (word i = 0; i < 400; ++i) {
            const word from = random() % spread;
            const word until = random() % 5 == 0 ? ALL_ONES : from + random() % spread;
            schedule.allocations.push(Allocation{TensorId{i}, static_cast<u16>(random() % 3),
                                                 0x1000, static_cast<u32>(random() % 0x400), from,
                                                 until, AllocationKind::home()});
        }
        std::vector<u32> expected;
        for (u16 tile = 0; tile < 3; ++tile) {
            std::vector<std::pair<word, i64>> events;
            for (const Allocation& a : schedule.allocations.values()) {
                // The reference sweep skips zero-size allocations and empty ranges. It adds the
                // size at live_from and removes it at live_until, unless the allocation lives
                // forever.
                if (a.tile == tile && a.size != 0 && a.live_from < a.live_until) {
                    events.emplace_back(a.live_from, a.size);
                    if (!a.live_forever()) {
                        events.emplace_back(a.live_until, -i64{a.size});
                    }
                }
            }
            // Pairs sort by phase and then by change, so a release runs before an acquisition at
            // the same phase. For example, [2,5) and [5,8) of 10 bytes each give events (2,+10),
            // (5,-10), (5,+10), (8,-10) and a peak of 10, not 20.
            std::ranges::sort(events);
            i64 live = 0;
            i64 peak = 0;
            for (const auto& [phase, change] : events) {
                live += change;
                peak = std::max(peak, live);
            }
            expected.push_back(static_cast<u32>(peak));
        }
        EXPECT_EQ(peak_tile_memory(schedule, 2), expected) << "spread " << spread;
    }
}

// Two builds of the same config must give equal allocations, in the same order, and equal host
// weight bindings.
TEST(SiglipModel, IsDeterministic) {
    auto a = build_siglip_model(small_config(16, 2));
    auto b = build_siglip_model(small_config(16, 2));
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(std::ranges::equal(a->graph.schedule.allocations.values(),
                                   b->graph.schedule.allocations.values()));
    EXPECT_EQ(a->graph.host_weights, b->graph.host_weights);
}

// Each config must fail with exactly this message. The numbers are consistent with one another: 81
// blocks minus 16 tiles is 65. 19 tiles at 352256 bytes hold 6692864, leaving 407612416 of
// 414305280 short. 69648 minus 32768 is 36880.
TEST(SiglipModel, RejectsConfigurationsThatCannotBeScheduled) {
    SiglipConfig full_on_16;
    full_on_16.tiles = 16;
    SiglipConfig full_on_100;
    full_on_100.tiles = 100;
    SiglipConfig odd_weights = small_config(16, 1);
    odd_weights.weight_bytes = 3;
    SiglipConfig wide_rows = small_config(16, 1);
    wide_rows.rows_per_block = 512;
    struct Case {
        SiglipConfig config;
        std::string message;
    };
    for (const auto& [config, message] : std::vector<Case>{
             {full_on_16,
              "81 activation row blocks need a tile each but the schedule has 16 "
              "tiles: short by 65 tiles"},
             {full_on_100,
              "resident weights need 414305280 bytes but 19 tiles without "
              "activation rows hold 6692864 (352256 per tile): short by 407612416 "
              "bytes"},
             {odd_weights, "weight element size 3 is neither 1 nor 2 bytes"},
             {wide_rows,
              "qkv GEMM step needs 69648 bytes of receive window per tile, the "
              "window has 32768: short by 36880 bytes"},
         }) {
        auto built = build_siglip_model(config);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), message);
    }
}

// invalid_placement must still build, but validation must then report an overlap. Lowering is
// expected to succeed anyway, so lowering by itself does not reject overlapping residents.
TEST(SiglipModel, InvalidVariantHasOverlappingResidents) {
    SiglipConfig config = small_config(16, 2);
    config.invalid_placement = true;
    auto built = build_siglip_model(config);
    ASSERT_TRUE(built.has_value()) << built.error();
    auto valid = validate_allocations(built->graph.schedule);
    ASSERT_FALSE(valid.has_value());
    EXPECT_NE(valid.error().to_string().find("overlap on tile"), std::string::npos);
    EXPECT_TRUE(lower_tile_programs_for_codegen(built->graph.schedule, built->topology, 1));
}

// Each row lists the requested tiles and layers and the expected tokens, hidden, MLP and heads. A
// full card of 1472 tiles, and even 1471 tiles, keeps the defaults for 1 or 27 layers, while 60
// layers shrink the model. Every fit keeps the default rows_per_block and must pass
// check_siglip_fit.
TEST(SiglipFit, FullCardKeepsTheDefaultModelAndSmallerCardsShrinkIt) {
    const SiglipConfig defaults;
    struct Case {
        u16 tiles;
        u32 layers;
        u32 tokens, hidden, mlp, heads;
    };
    for (const auto& c : std::vector<Case>{
             {1472, 27, 729, 1152, 4304, 16},
             {1472, 1, 729, 1152, 4304, 16},
             {1472, 60, 729, 768, 2869, 8},
             {1471, 27, 729, 1152, 4304, 16},
             {64, 1, 36, 1152, 4304, 16},
             {64, 2, 36, 896, 3347, 8},
             {16, 2, 9, 448, 1673, 4},
             {8, 7, 9, 64, 239, 1},
             {MIN_SIGLIP_TILES, 1, 9, 64, 239, 1},
         }) {
        SCOPED_TRACE(::testing::Message() << c.tiles << " tiles, " << c.layers << " layers");
        SiglipConfig requested;
        requested.tiles = c.tiles;
        requested.layers = c.layers;
        auto fit = fit_siglip_config(requested);
        ASSERT_TRUE(fit.has_value()) << fit.error();
        EXPECT_EQ(fit->tiles, c.tiles);
        EXPECT_EQ(fit->layers, c.layers);
        EXPECT_EQ(fit->tokens, c.tokens);
        EXPECT_EQ(fit->hidden, c.hidden);
        EXPECT_EQ(fit->mlp, c.mlp);
        EXPECT_EQ(fit->heads, c.heads);
        EXPECT_EQ(fit->rows_per_block, defaults.rows_per_block);
        EXPECT_TRUE(check_siglip_fit(*fit).has_value());
        // The next larger hidden size no longer fits: the search keeps the largest.
        if (fit->hidden < defaults.hidden) {
            SiglipConfig larger = requested;
            larger.hidden = fit->hidden + 64;
            // The MLP size follows the hidden size as hidden / 64 * mlp / 18. With the default
            // 4304, hidden 768 gives 12 * 4304 / 18 = 2869, matching the table. The larger
            // candidate is built the same way, then fitted with hidden and MLP marked fixed, so
            // the fit must fail.
            larger.mlp = larger.hidden / 64 * defaults.mlp / 18;
            EXPECT_FALSE(fit_siglip_config(larger, {.hidden = true, .mlp = true}).has_value());
        }
    }
}

// An unfittable request keeps the original cause and appends the largest size that fits along the
// axes left free. The figures line up: 1472 tiles minus 81 activation row blocks leaves 1391. 1391
// * 352256 is 489988096, which falls 123797504 short of 613785600.
TEST(SiglipFit, SizesThatCannotFitKeepTheCauseAndNameTheLargestThatDoes) {
    auto config = [](u16 tiles, u32 layers) {
        SiglipConfig c;
        c.tiles = tiles;
        c.layers = layers;
        return c;
    };
    SiglipConfig eight_bit_full = config(1472, 40);
    SiglipConfig wide_mlp = config(64, 1);
    wide_mlp.mlp = 20000;
    SiglipConfig wide_hidden = config(64, 1);
    wide_hidden.hidden = 2048;
    SiglipConfig many_tokens = config(16, 2);
    many_tokens.tokens = 729;
    SiglipConfig no_layers = config(64, 0);
    struct Case {
        SiglipConfig requested;
        FixedSizes fixed;
        std::string message;
    };
    for (const auto& [requested, fixed, message] : std::vector<Case>{
             {config(16, 16),
              {},
              "16 MLP-down weight blocks need a tile each but 15 tiles hold no activation rows: "
              "short by 1 tiles; at most 15 layers fit 16 tiles"},
             {config(1472, 1400),
              {},
              "1400 MLP-down weight blocks need a tile each but 1391 tiles hold no activation "
              "rows: short by 9 tiles; at most 1391 layers fit 1472 tiles"},
             {eight_bit_full,
              {.tokens = true, .hidden = true, .mlp = true, .heads = true},
              "resident weights need 613785600 bytes but 1391 tiles without activation rows hold "
              "489988096 (352256 per tile): short by 123797504 bytes; at most 28 layers fit 1472 "
              "tiles with hidden 1152, MLP 4304, 729 tokens, 16 heads"},
             {wide_mlp,
              {.mlp = true},
              "an MLP-down weight block of 1282048 bytes exceeds the 352256-byte resident budget; "
              "at most MLP 5504 fits 64 tiles with 1 layer"},
             {wide_hidden,
              {.hidden = true},
              "no tile has 131072 bytes of resident budget left for a weight block: short by "
              "40960 bytes; at most hidden 1856 fits 64 tiles with 1 layer"},
             {many_tokens,
              {.tokens = true},
              "81 activation row blocks need a tile each but the schedule has 16 tiles: short by "
              "65 tiles; at most 126 tokens fit 16 tiles with 2 layers"},
             {no_layers, {}, "siglip model needs at least one layer, token, head, tile and row"},
         }) {
        auto fit = fit_siglip_config(requested, fixed);
        ASSERT_FALSE(fit.has_value()) << requested.tiles << " tiles";
        EXPECT_EQ(fit.error(), message);
    }
}

// An ASSERT in this helper returns only from the helper, and the calling test then continues.
void expect_valid_and_lowered(const SiglipModel& model) {
    const auto& s = schedule_of(model);
    auto valid = validate_allocations(s);
    ASSERT_TRUE(valid.has_value()) << valid.error().to_string();
    for (const auto& phase : s.phases) {
        if (const auto* e = std::get_if<ExchangePhase>(&phase)) {
            ASSERT_TRUE(validate_transfers(e->transfers).has_value());
        }
    }
    auto programs = lower_tile_programs_for_codegen(s, model.topology, 1);
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    EXPECT_EQ(programs->size(), s.tile_count);
}

TEST(SiglipModel, FusedResidualVariantValidatesAndLowers) {
    SiglipConfig config = small_config(16, 3);
    auto plain = build_siglip_model(config);
    config.fuse_residual_adds = true;
    auto fused = build_siglip_model(config);
    ASSERT_TRUE(plain.has_value() && fused.has_value()) << fused.error();
    expect_valid_and_lowered(*fused);
    const Schedule& s = schedule_of(*fused);
    // Layers 0 and 1 lose their add phase; the last layer's add gains an exchange phase.
    EXPECT_EQ(s.phases.size(), schedule_of(*plain).phases.size() - 2 + 1);
    ASSERT_EQ(fused->layer_phases.size(), 3u);
    for (word l = 0; l < 3; ++l) {
        const PhaseRange range = fused->layer_phases[l];
        if (l > 0) {
            EXPECT_EQ(range.start, fused->layer_phases[l - 1].end);
        }
        // The first LayerNorm of every layer but the first absorbs the previous residual add.
        const auto& norms = std::get<ComputePhase>(s.phases[range.start + 1]).commands;
        ASSERT_EQ(norms.size(), 4u);
        for (const auto& c : norms) {
            EXPECT_EQ(c->specialization->operation,
                      l == 0 ? "layer_norm_affine_f16" : "add_layer_norm_affine_f16");
            EXPECT_EQ(c->inputs.size(), l == 0 ? 3u : 4u);
        }
    }
    // The last add is back at the end of the last layer, in place.
    const PhaseRange last = fused->layer_phases.back();
    // The last layer ends one phase before the compact run begins. Its final two phases are an
    // empty exchange and a compute phase whose op id equals its own phase index.
    EXPECT_EQ(last.end, fused->compact_run_phases.start - 1);
    const auto* tail_exchange = exchange_at(s, last.end - 2);
    ASSERT_NE(tail_exchange, nullptr);
    EXPECT_TRUE(tail_exchange->transfers.empty());
    const auto& tail = std::get<ComputePhase>(s.phases[last.end - 1]);
    EXPECT_EQ(tail.op, OpId{last.end - 1});
    ASSERT_EQ(tail.commands.size(), 4u);
    word in_place_adds = 0;
    for (const auto& phase : s.phases) {
        if (const auto* c = std::get_if<ComputePhase>(&phase)) {
            for (const auto& command : c->commands) {
                // This counts residual add_f16 commands whose output is their first input, that
                // is, adds done in place. The count across the whole schedule must be exactly 4.
                in_place_adds += command->specialization->operation == "add_f16" &&
                                 command->specialization->role == "residual" &&
                                 command->output == command->inputs[0];
            }
        }
    }
    EXPECT_EQ(in_place_adds, 4u);
}

// With choose_gemm_output_blocks set, each of the four GEMMs must get the width that
// choose_gemm_output_block_columns returns for its (k, n) shape, with k capped at 128. The first
// shape, 256x768, is the qkv weight, and it gets 128.
TEST(SiglipModel, GemmOutputBlocksAreChosenPerGemm) {
    SiglipConfig config = small_config(16, 1);
    config.choose_gemm_output_blocks = true;
    auto automatic = build_siglip_model(config);
    ASSERT_TRUE(automatic.has_value()) << automatic.error();
    const vek_compiler::GemmDataType eight_bit{vek_compiler::GemmDataType::F16F8Weights{0}};
    const std::array<std::pair<u16, u16>, 4> shapes{
        {{256, 768}, {256, 256}, {256, 512}, {512, 256}}};
    for (word g = 0; g < 4; ++g) {
        auto [k, n] = shapes[g];
        auto width = vek_runtime::siglip::choose_gemm_output_block_columns(
            64, 16, std::min<u16>(k, 128), n, 16, eight_bit, 0);
        ASSERT_TRUE(width.has_value());
        EXPECT_EQ(automatic->gemm_output_block_columns[g], *width) << g;
    }
    EXPECT_EQ(automatic->gemm_output_block_columns[0], 128u);
    expect_valid_and_lowered(*automatic);

    config.gemm_output_block_columns = 128;
    auto wide = build_siglip_model(config);
    ASSERT_TRUE(wide.has_value()) << wide.error();
    // A fixed width of 128 applies to all four GEMMs and splits the 768 qkv columns into 768 / 128
    // = 6 weight slices.
    EXPECT_EQ(wide->gemm_output_block_columns, (std::array<u32, 4>{128, 128, 128, 128}));
    expect_valid_and_lowered(*wide);
    const auto& qkv = wide->graph.host_weights[0];
    EXPECT_EQ(qkv.name, "layers.0.qkv.weight");
    EXPECT_EQ(qkv.shape, (std::vector<u32>{256, 768}));
    EXPECT_EQ(qkv.slices.size(), 6u);

    // The same width with two-byte weights must be rejected with the message below.
    config.weight_bytes = 2;
    auto too_wide = build_siglip_model(config);
    ASSERT_FALSE(too_wide.has_value());
    EXPECT_EQ(too_wide.error(),
              "GEMM output block width 128 must be supported, divide 768, and fit one weight "
              "transfer");
}

// For each eight-bit weight slice, in binding order, the last scales.size() initial buffers hold
// its data. Each buffer sits at the slice's physical tile and address and has the slice's size.
// Each slice carries one scale per F143_BLOCK_VALUES bytes, and each block must be scaled so that
// its largest magnitude byte is at least 0x77.
TEST(SiglipModel, EightBitWeightDataIsF143WithBlockScales) {
    SiglipConfig config = small_config(16, 2);
    config.f143_weight_data = true;
    auto built = build_siglip_model(config);
    ASSERT_TRUE(built.has_value()) << built.error();
    const auto& g = built->graph;
    const auto& scales = built->weight_block_scales;
    // One buffer per weight block binding slice, placed where the binding says.
    std::vector<vek_package::RegionSlice> slices;
    for (const auto& w : g.host_weights) {
        if (w.dtype == "f8") {
            slices.insert(slices.end(), w.slices.begin(), w.slices.end());
        }
    }
    ASSERT_EQ(scales.size(), slices.size());
    ASSERT_GE(g.initial_buffers.size(), scales.size());
    const word first = g.initial_buffers.size() - scales.size();
    std::set<int> distinct_scales;
    for (word i = 0; i < scales.size(); ++i) {
        const auto& buffer = g.initial_buffers[first + i];
        EXPECT_EQ(built->topology.logical_to_physical[buffer.tile], slices[i].tile);
        EXPECT_EQ(buffer.address, slices[i].tile_address);
        ASSERT_EQ(buffer.words.size() * 4, slices[i].size);
        ASSERT_EQ(scales[i].size(), slices[i].size / F143_BLOCK_VALUES);
        for (word b = 0; b < scales[i].size(); ++b) {
            distinct_scales.insert(scales[i][b]);
            u32 largest = 0;
            for (word j = b * F143_BLOCK_VALUES; j < (b + 1) * F143_BLOCK_VALUES; ++j) {
                // Byte j of the block is read from word j / 4 at bit offset 8 * (j % 4). No byte
                // may equal 0x80, and the low seven bits give its magnitude.
                const u32 byte = buffer.words[j / 4] >> (8 * (j % 4)) & 0xff;
                ASSERT_NE(byte, 0x80u);
                largest = std::max(largest, byte & 0x7f);
            }
            // The block's largest magnitude scales into (120, 240].
            EXPECT_GE(largest, 0x77u);
        }
    }
    // More than three distinct scale values must occur across all blocks.
    EXPECT_GT(distinct_scales.size(), 3u);

    config.weight_bytes = 2;
    auto f16 = build_siglip_model(config);
    ASSERT_FALSE(f16.has_value());
    EXPECT_EQ(f16.error(), "F143 weight data needs eight-bit weights");
}

TEST(SiglipModel, FullDefaultModelValidatesAndLowers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Under address or thread sanitizers the full-size build is skipped.
    GTEST_SKIP() << "the full-size model runs in the optimised build only";
#endif
    auto built = build_siglip_model(SiglipConfig{});
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->layer_phases.size(), 27u);
    auto valid = validate_allocations(built->graph.schedule);
    ASSERT_TRUE(valid.has_value()) << valid.error().to_string();
    // Lowering here omits the third argument the other tests pass. The default model must give 27
    // layers and 1472 tile programs.
    auto programs = lower_tile_programs_for_codegen(built->graph.schedule, built->topology);
    ASSERT_TRUE(programs.has_value()) << programs.error().to_string();
    EXPECT_EQ(programs->size(), 1472u);
}

}  // namespace
}  // namespace vek_models
