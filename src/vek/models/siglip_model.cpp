/*
 * Builds a schedule for a transformer encoder over a grid of tiles: per layer a LayerNorm, QKV
 * GEMM, per-head attention, output GEMM, residual add, second LayerNorm, GELU MLP and second
 * residual add, then mean pooling. Builder checks the configuration and fixes resident weight
 * addresses, then appends alternating exchange and compute phases of transfers and kernel
 * commands, recording each buffer as a Request alive over a range of phase indices. Only then does
 * each tile place its requests by first fit, aliases follow their sources, and allocations, host
 * bindings and per-tile peaks are written. The later functions shrink sizes until a configuration
 * fits.
 */
#include "vek/models/siglip_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "vek/compiler/allocation_groups.hpp"
#include "vek/compiler/memory_policy.hpp"
#include "vek/package/memory_map.hpp"
#include "vek/runtime/blocked_data/f143.hpp"
#include "vek/runtime/siglip/gemm_blocking.hpp"
#include "vek/runtime/siglip/residual_fusion.hpp"
#include "vek/support/assert.hpp"
#include "vek/support/checked_cast.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/prefetch.hpp"
#include "vek/support/try.hpp"

namespace vek_models {
namespace {

using namespace vek_compiler;
using vek_runtime::InitialBuffer;
using vek_runtime::siglip::DeferredResidualAdd;
namespace blocked_data = vek_runtime::blocked_data;

// Turns a runtime result into one whose error is only the message text, so runtime calls can flow
// through the builder's string-error chain; a void result needs its own branch because there is no
// value to move.
template <class T>
std::expected<T, std::string> with_text(std::expected<T, vek_runtime::RuntimeError> r) {
    if (!r) {
        return std::unexpected(r.error().message);
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*r);
    }
}

// Every Area::Window staging request is placed in [WINDOW_BASE, WINDOW_LIMIT), and gemm_blocking
// sizes each GEMM step so that one tile's incoming operand slices plus TAIL fit in WINDOW_BYTES.
constexpr u32 WINDOW_BASE = 0x50000;
constexpr u32 WINDOW_LIMIT = 0x58000;
constexpr u32 WINDOW_BYTES = WINDOW_LIMIT - WINDOW_BASE;
// [0x58000, 0x60000) stays free for the static area and code.
constexpr u32 ORDINARY_LOW_BASE = 0x60000;
// Upper end of the high ordinary arena; place_tile stops TAIL below it, and the memory policy in
// build uses it as the data limit.
constexpr u32 DATA_LIMIT = 0xE7BB0;
// Resident weights and per-block constants are stacked upward from here per tile, as counted in
// resident_used_; a tile's high transient arena starts just above its residents.
constexpr u32 RESIDENT_BASE = vek_package::VEK21_INTERLEAVED_MEMORY_LIMIT;
// Resident bytes one tile may hold; plan_weights fails when all weights exceed this times the
// number of tiles without row blocks.
constexpr u32 RESIDENT_BUDGET = 344 * 1024;
// Given as the left-operand tail of every PACE ABI; left-operand receives reserve it beyond their
// size, and the ordinary arenas end this far below their limits.
constexpr u32 TAIL = PACE_F16_LEFT_ACCESS_TAIL_BYTES;
// Granule of the model: hidden must be a multiple, the MLP size is rounded up to it, GEMM output
// blocks default to it and each GEMM step covers a multiple of it.
constexpr u32 BLOCK = 64;
constexpr u32 F16 = 2;
// With chosen output blocks, one GEMM step covers at most this many inner columns, so that every
// weight slice it sends is one transfer.
constexpr u32 INNER_BLOCK = 128;
// Kernels take at most this many activation inputs; gathers are split to stay under it.
constexpr word GATHER_INPUTS = 6;

// Rounds the quotient up, e.g. ceil_div(196, 16) = 13 row blocks for 196 tokens in 16-row blocks.
u32 ceil_div(u32 a, u32 b) {
    return (a + b - 1) / b;
}
// Next multiple of b at or above a, e.g. round_up(500, 64) = 512 and round_up(1100, 16) = 1104.
u32 round_up(u32 a, u32 b) {
    return ceil_div(a, b) * b;
}

// Resident requests carry fixed addresses and are never placed; Window and Interleaved requests
// each get one fixed range, and Transient requests share the two ordinary arenas.
enum class Area : u8 { Resident, Window, Interleaved, Transient };

std::string_view area_name(Area area) {
    switch (area) {
        case Area::Resident:
            return "resident";
        case Area::Window:
            return "receive window";
        case Area::Interleaved:
            return "interleaved";
        case Area::Transient:
            return "transient";
    }
    return "?";
}

// One allocation to be placed once every lifetime is known.
struct Request {
    TensorId tensor;
    // Tile whose memory holds the request; aliases copy it from their source.
    u16 tile = 0;
    Area area = Area::Transient;
    bool emit = true;  // false: a direct staging reservation, never an allocation
    u32 size = 0;
    u32 tail = 0;    // bytes a kernel may read past the end; kept inside the region
    u32 offset = 0;  // aliases: from the source's address
    // Fixed at creation for residents, chosen by place_tile for transients and staging, and the
    // source's address plus offset for aliases.
    u32 address = 0;
    // Lifetime in phase indices, [from, until); home() leaves until at 0 until end() sets it, and
    // ALL_ONES means live to the end of the schedule.
    word from = 0;
    word until = 0;
    // Written into the schedule unchanged: plain homes, aliases naming the source tensor, or
    // exchange staging tied to its phase.
    AllocationKind kind;
    word source = ALL_ONES;  // aliases: request index of the source
};

// One resident weight block or LayerNorm parameter set: its tensor, the tile that holds it and the
// request carrying its address.
struct Weight {
    TensorId tensor;
    u16 tile = 0;
    word request = 0;
};

// Indexes GEMM_ROLES, widths_ and LayerWeights::blocks, so the enumerator order must match those
// arrays.
enum class Gemm : u8 { Qkv = 0, Out = 1, Up = 2, Down = 3 };
constexpr std::string_view GEMM_ROLES[] = {"qkv", "out", "up", "down"};

// blocks[g] holds one Weight per output column block of GEMM g, in column order, each k rows by
// the GEMM's width; norms holds both LayerNorms' parameters, 2 * hidden f16 values each.
struct LayerWeights {
    std::array<std::vector<Weight>, 4> blocks;
    std::array<Weight, 2> norms;
};

// Holds all state of one build. plan must run first, since it sets the derived sizes, widths and
// resident requests; build then appends phases, places, emits and fills host views. Request
// indices stay valid as handles throughout, but references into requests_ do not survive a new
// request.
class Builder {
  public:
    Builder(const SiglipConfig& config, std::size_t threads) : config_(config), threads_(threads) {}

    // Every check that does not need the schedule: sizes, row blocks, widths, resident weights
    // and each GEMM's receive window, in the order the build meets them.
    std::expected<void, std::string> plan();
    std::expected<SiglipModel, std::string> build();

  private:
    using Rows = std::vector<word>;  // one request per row block

    // Column blocks per compute tile, compute tile groups and inner columns per step.
    struct GemmBlocking {
        u32 m = 1;
        u32 groups = 1;
        u32 kc = 0;
    };

    std::expected<void, std::string> check_config();
    // Const so that plan can check every GEMM's blocking before any phase exists; gemm calls it
    // again while building.
    std::expected<GemmBlocking, std::string> gemm_blocking(Gemm g, u32 k, u32 n) const;
    std::expected<void, std::string> choose_widths();
    std::expected<void, std::string> plan_weights();
    std::expected<void, std::string> place();
    // A request that found no room: its first phase and index order it among all tiles' failures.
    struct Failure {
        word from = 0;
        word request = 0;
        std::string message;
    };
    // Places one tile's transient requests, `order` being their indices in request order.
    std::optional<Failure> place_tile(std::vector<word>& order);
    void emit();

    // Takes the layer input by value; with fused residual adds, the returned rows are the same
    // requests as the first residual's output.
    std::expected<Rows, std::string> layer(u32 layer, Rows x);
    // forward allows the last row block to take its parameters from row tile 0; direct sends them
    // to a patched direct staging address instead of a staging allocation.
    Rows layer_norm(u32 layer, int which, const Rows& x, bool forward, bool direct);
    std::expected<Rows, std::string> gemm(u32 layer, Gemm gemm, const Rows& x, u32 k, u32 n);
    Rows attention(u32 layer, const Rows& qkv);
    Rows residual(u32 layer, int which, const Rows& a, const Rows& b);
    std::expected<Rows, std::string> deferred_residual(u32 layer, const Rows& a, const Rows& b);
    std::expected<void, std::string> fuse_residual(word layer_norm_start);
    std::expected<void, std::string> materialize_residual();
    void mirror_allocations();
    void weight_data();
    Rows gelu(u32 layer, const Rows& up);
    void pool_and_run(const Rows& x);

    // Phases, requests, transfers and commands.
    word exchange() {
        schedule().phases.emplace_back(ExchangePhase{});
        return schedule().phases.size() - 1;
    }
    word compute() {
        schedule().phases.emplace_back(ComputePhase{OpId{next_op_++}, {}});
        return schedule().phases.size() - 1;
    }
    TensorId tensor() { return TensorId{next_tensor_++}; }
    Schedule& schedule() { return model_.graph.schedule; }
    // Spreads row blocks evenly over the tiles, e.g. 13 blocks on 64 tiles put block 1 on tile 4
    // and block 12 on tile 59. With blocks_ no greater than the tile count, as plan checks, each
    // block gets a different tile and block 0 sits on tile 0.
    u16 row_tile(u32 b) const { return static_cast<u16>(word{b} * config_.tiles / blocks_); }

    // The returned index stays a valid handle; the push may reallocate requests_, so references
    // taken before it must not be used after it.
    word request(Request r) {
        requests_.push_back(std::move(r));
        return requests_.size() - 1;
    }
    // A new allocation alive from phase from, with no end yet: a later end() must set one before
    // place, which requires until > from.
    word home(u16 tile, TensorId t, u32 size, word from, Area area, u32 tail = 0) {
        return request({t, tile, area, true, size, tail, 0, 0, from, 0, AllocationKind::home()});
    }
    // The alias shares the source's tile and area and takes no memory of its own; its address
    // becomes the source's plus offset after placement. The source fields are read into the new
    // request before the push, so s is not used after a reallocation.
    word alias(word source, TensorId t, u32 offset, u32 size, word from, word until) {
        const Request& s = requests_[source];
        return request({t, s.tile, s.area, true, size, 0, offset, 0, from, until,
                        AllocationKind::home_alias(s.tensor), source});
    }
    // Overwrites the end, so it can lengthen as well as shorten a lifetime; when several steps end
    // one request, the last call wins.
    void end(word r, word until) { requests_[r].until = until; }

    // Sends `t` (`bytes`) to `destination` in `phase` into a staging buffer; a tile never sends
    // to itself, it reads its own copy.
    void receive(word phase, u16 source, u16 destination, TensorId t, u32 bytes, u32 tail = 0) {
        if (source == destination) {
            return;
        }
        // No staging address is given here; the staging request created next lives only for
        // [phase, phase + 1) in the receiver's window.
        std::get<ExchangePhase>(schedule().phases[phase])
            .transfers.push_back({source, destination, t, bytes, std::nullopt});
        request({t, destination, Area::Window, true, bytes, tail, 0, 0, phase, phase + 1,
                 AllocationKind::exchange_staging(phase)});
    }
    // The same to a direct staging address: reserved in the window for the phase and the next,
    // where the kernel reads it.
    void receive_direct(word phase, u16 source, u16 destination, TensorId t, u32 bytes) {
        if (source == destination) {
            return;
        }
        auto& transfers = std::get<ExchangePhase>(schedule().phases[phase]).transfers;
        transfers.push_back({source, destination, t, bytes, 0u});
        // emit is false, so this reservation is placed like any window request but never written
        // as an allocation; it spans the phase and the next, where the kernel reads it.
        word r = request({t, destination, Area::Window, false, bytes, 0, 0, 0, phase, phase + 2,
                          AllocationKind::home()});
        // emit later copies the placed address of request r into this transfer's staging address,
        // which is 0 until then.
        direct_patches_.push_back({phase, transfers.size() - 1, r});
    }

    std::shared_ptr<const SpecializationKey> key(std::string operation, std::vector<word> shape,
                                                 std::string role, KernelAbi abi);
    // A gemm_f16 key whose PACE ABI carries the output, left and right operand byte sizes, with
    // the shared TAIL on the left operand.
    std::shared_ptr<const SpecializationKey> pace(std::string role, std::vector<word> shape,
                                                  u32 out, u32 left, u32 right) {
        return key("gemm_f16", std::move(shape), std::move(role),
                   KernelAbi::pace_with_left_access_tail(out, left, right, TAIL, false));
    }
    std::shared_ptr<const KernelCommand> command(u16 tile, CommandInputs inputs,
                                                 CommandArguments arguments,
                                                 std::shared_ptr<const SpecializationKey> key,
                                                 TensorId output, u32 layer,
                                                 std::string_view label) {
        // Loops emit runs of commands with one label: the interned metadata of the last label
        // is kept rather than built and looked up again for each.
        if (!last_metadata_ || last_layer_ != layer || last_label_ != label) {
            CommandMetadata::Map metadata{{"label", std::string(label)}};
            // Commands outside any layer pass ALL_ONES32 and get only a label.
            if (layer != ALL_ONES32) {
                metadata.emplace("layer", fmt::format("{}", layer));
            }
            last_metadata_ = metadata_.intern(std::move(metadata));
            last_layer_ = layer;
            last_label_ = label;
        }
        return std::make_shared<const KernelCommand>(
            KernelCommand{tile, std::move(inputs), std::move(arguments), std::move(key), output,
                          *last_metadata_});
    }
    // The phase must be a compute phase; std::get throws std::bad_variant_access on an exchange
    // phase.
    void add(word phase, std::shared_ptr<const KernelCommand> c) {
        std::get<ComputePhase>(schedule().phases[phase]).commands.push_back(std::move(c));
    }

    static constexpr u32 ALL_ONES32 = ~u32{0};

    SiglipConfig config_;
    std::size_t threads_ = 1;
    SiglipModel model_;
    CommandMetadataInterner metadata_;
    std::optional<CommandMetadata> last_metadata_;
    u32 last_layer_ = 0;
    std::string last_label_;
    // MLP width rounded up to BLOCK, e.g. 500 becomes 512; all MLP GEMMs and GELU use it.
    u32 mlp_ = 0;
    u32 head_dim_ = 0;
    u32 blocks_ = 0;     // activation row blocks
    u32 row_bytes_ = 0;  // bytes of one hidden row block
    word next_tensor_ = 1;
    word next_op_ = 0;
    std::vector<Request> requests_;
    std::vector<LayerWeights> weights_;
    // Each is a 16-byte resident on the block's row tile, passed to every LayerNorm command of
    // that block.
    std::vector<word> consts_;  // per row block
    std::vector<word> inputs_;  // per row block
    word pooled_ = 0;
    // Resident bytes used per tile above RESIDENT_BASE; it also fixes where each tile's high
    // transient arena starts.
    std::vector<u32> resident_used_;
    struct Patch {
        word phase;
        word transfer;
        word request;
    };
    std::vector<Patch> direct_patches_;
    std::map<std::string, std::shared_ptr<const SpecializationKey>> keys_;
    // Output block columns of each GEMM in Gemm order; BLOCK unless choose_widths picks others.
    std::array<u32, 4> widths_{BLOCK, BLOCK, BLOCK, BLOCK};
    // The previous layer's held-back residual add and the rows of its sources.
    std::optional<DeferredResidualAdd> deferred_;
    Rows deferred_sources_;
    // Request of each allocation the schedule holds while it is being built.
    std::vector<word> mirrored_;
};

// Interns keys under a name made of operation, role and the shape joined by "x", plus operand byte
// sizes for PACE ABIs, so commands with equal specializations share one pointer; e.g.
// key("copy_f16", {16, 64}, "gather", generic) is named "copy_f16/gather/16x64". The first call
// for a name decides the stored key.
std::shared_ptr<const SpecializationKey> Builder::key(std::string operation,
                                                      std::vector<word> shape, std::string role,
                                                      KernelAbi abi) {
    std::string name = fmt::format("{}/{}/{}", operation, role, fmt::join(shape, "x"));
    if (auto* p = abi.pace_abi()) {
        name += fmt::format("/{}", fmt::join(p->operand_bytes, ","));
    }
    // try_emplace leaves an empty pointer for a new name, filled once here; later calls with that
    // name return the first key without building another.
    auto [it, inserted] = keys_.try_emplace(name);
    if (inserted) {
        it->second = std::make_shared<const SpecializationKey>(SpecializationKey{
            std::move(operation), std::move(shape), 6, std::move(role), 64, std::move(abi)});
    }
    return it->second;
}

// Rejects zero counts, a hidden size not divisible by BLOCK and the head count, weight sizes other
// than 1 or 2 bytes, F143 data without 8-bit weights and per-head slices that are not whole words,
// and derives the sizes the rest of the builder uses. E.g. hidden 768, 12 heads, 196 tokens and
// 16-row blocks give head_dim_ 64, 13 row blocks and 24576 bytes per row block.
std::expected<void, std::string> Builder::check_config() {
    const auto& c = config_;
    if (c.layers == 0 || c.tokens == 0 || c.tiles == 0 || c.heads == 0 || c.rows_per_block == 0) {
        return std::unexpected("siglip model needs at least one layer, token, head, tile and row");
    }
    if (c.hidden % BLOCK != 0 || c.hidden % c.heads != 0) {
        return std::unexpected(
            fmt::format("hidden size {} must be a multiple of {} and of the head count {}",
                        c.hidden, BLOCK, c.heads));
    }
    if (c.weight_bytes != 1 && c.weight_bytes != 2) {
        return std::unexpected(
            fmt::format("weight element size {} is neither 1 nor 2 bytes", c.weight_bytes));
    }
    mlp_ = round_up(c.mlp, BLOCK);
    head_dim_ = c.hidden / c.heads;
    blocks_ = ceil_div(c.tokens, c.rows_per_block);
    row_bytes_ = c.rows_per_block * c.hidden * F16;
    if (c.f143_weight_data && c.weight_bytes != 1) {
        return std::unexpected("F143 weight data needs eight-bit weights");
    }
    // A per-head slice holds rows_per_block * head_dim_ f16 values: 16 rows always make whole
    // words, while one row of 3 values, 6 bytes, is rejected.
    if (c.rows_per_block * head_dim_ * F16 % 4 != 0) {
        return std::unexpected("per-head row slices must be whole words");
    }
    return {};
}

// Leaves every width at BLOCK unless chosen output blocks are requested; then, for each GEMM's (k,
// n) in Gemm order, the runtime picks an output block width from the token count, row block size,
// one step's inner columns and the tile count.
std::expected<void, std::string> Builder::choose_widths() {
    const auto& c = config_;
    if (!c.choose_gemm_output_blocks) {
        return {};
    }
    // The runtime takes u16 sizes, so any value above 65535 ends the build with the cast's error
    // message.
    auto narrow = [](u32 value) -> std::expected<u16, std::string> {
        auto v = vek::checked_cast<u16>(value);
        if (!v) {
            return std::unexpected(std::string(v.error().message()));
        }
        return *v;
    };
    const GemmDataType type = c.weight_bytes == 1 ? GemmDataType{GemmDataType::F16F8Weights{0}}
                                                  : GemmDataType{GemmDataType::F16{}};
    const u32 h = c.hidden;
    const std::array<std::pair<u32, u32>, 4> shapes{{{h, 3 * h}, {h, h}, {h, mlp_}, {mlp_, h}}};
    VEK_TRY_ASSIGN(const u16 rows, narrow(c.tokens));
    VEK_TRY_ASSIGN(const u16 row_block_rows, narrow(c.rows_per_block));
    for (word g = 0; g < shapes.size(); ++g) {
        auto [k, n] = shapes[g];
        // Matches the cap gemm_blocking puts on one step's inner columns when widths are chosen.
        VEK_TRY_ASSIGN(const u16 inner, narrow(std::min(k, INNER_BLOCK)));
        VEK_TRY_ASSIGN(const u16 columns, narrow(n));
        VEK_TRY_ASSIGN(widths_[g], with_text(vek_runtime::siglip::choose_gemm_output_block_columns(
                                       rows, row_block_rows, inner, columns, c.tiles, type,
                                       c.gemm_output_block_columns)));
    }
    model_.gemm_output_block_columns = widths_;
    return {};
}

// Resident weights stay off the row tiles, which need their memory for activations: every
// MLP-down block on a tile of its own first, then the smaller blocks round-robin so that each
// layer's blocks spread over neighbouring tiles.
std::expected<void, std::string> Builder::plan_weights() {
    const auto& c = config_;
    const u32 h = c.hidden;
    const std::array<std::pair<u32, u32>, 4> shapes{{{h, 3 * h}, {h, h}, {h, mlp_}, {mlp_, h}}};
    const u32 norm_bytes = 2 * h * F16;
    // Totals are checked first, all layers' weights and norms against the summed budget of the
    // tiles without row blocks; e.g. hidden 768, MLP 3072 and 8-bit weights need 7,077,888 bytes
    // of GEMM weights and 6,144 of norms per layer.
    u64 total = 0;
    for (auto [k, n] : shapes) {
        total += u64{k} * n * c.weight_bytes;
    }
    total = (total + 2 * norm_bytes) * c.layers;
    std::vector<u16> tiles;
    // One ascending walk finds the tiles holding no row block; it works because row_tile grows
    // with the block index, so the next row tile to skip is always row_tile(b).
    for (u32 t = 0, b = 0; t < c.tiles; ++t) {
        if (b < blocks_ && row_tile(b) == t) {
            ++b;
        } else {
            tiles.push_back(static_cast<u16>(t));
        }
    }
    const u64 capacity = u64{RESIDENT_BUDGET} * tiles.size();
    if (total > capacity) {
        return std::unexpected(fmt::format(
            "resident weights need {} bytes but {} tiles without activation rows hold {} ({} per "
            "tile): short by {} bytes",
            total, tiles.size(), capacity, RESIDENT_BUDGET, total - capacity));
    }
    // One down block per output column block per layer, e.g. hidden 768 in 64-column blocks over
    // 12 layers is 144 blocks, each needing its own tile.
    const u32 down_blocks = h / widths_[3] * c.layers;
    if (down_blocks > tiles.size()) {
        return std::unexpected(
            fmt::format("{} MLP-down weight blocks need a tile each but {} tiles hold no "
                        "activation rows: short "
                        "by {} tiles",
                        down_blocks, tiles.size(), down_blocks - tiles.size()));
    }
    resident_used_.assign(c.tiles, 0);
    weights_.resize(c.layers);
    // Stacks a block above the tile's earlier residents, alive for the whole schedule from phase 0
    // to ALL_ONES.
    auto put = [&](u16 tile, u32 size) {
        Weight w{tensor(), tile, 0};
        w.request =
            request({w.tensor, tile, Area::Resident, true, size, 0, 0,
                     RESIDENT_BASE + resident_used_[tile], 0, ALL_ONES, AllocationKind::home()});
        resident_used_[tile] += size;
        return w;
    };
    const u32 down_size = mlp_ * widths_[3] * c.weight_bytes;
    u32 d = 0;
    for (u32 l = 0; l < c.layers; ++l) {
        for (u32 j = 0; j < h / widths_[3]; ++j, ++d) {
            // Block d goes to tiles[d * count / down_blocks], e.g. 4 blocks over 10 tiles use
            // indices 0, 2, 5 and 7; as down_blocks is at most the tile count, no two blocks share
            // a tile.
            const u16 tile = tiles[u64{d} * tiles.size() / down_blocks];
            if (down_size > RESIDENT_BUDGET) {
                return std::unexpected(fmt::format(
                    "an MLP-down weight block of {} bytes exceeds the {}-byte resident budget",
                    down_size, RESIDENT_BUDGET));
            }
            weights_[l].blocks[3].push_back(put(tile, down_size));
        }
    }
    // Round-robin position shared by every small block of every layer, so each placement continues
    // after the tile used last.
    word cursor = 0;
    // Takes the first tile from the cursor onward with room and moves the cursor past it; when
    // none has room, the largest free amount seen gives the shortfall in the message.
    auto place_small = [&](u32 size) -> std::expected<Weight, std::string> {
        u32 best = 0;
        for (word i = 0; i < tiles.size(); ++i) {
            const word at = (cursor + i) % tiles.size();
            const u16 tile = tiles[at];
            u32 free = RESIDENT_BUDGET - resident_used_[tile];
            if (size <= free) {
                cursor = at + 1;
                return put(tile, size);
            }
            best = std::max(best, free);
        }
        return std::unexpected(fmt::format(
            "no tile has {} bytes of resident budget left for a weight block: short by {} bytes",
            size, size - best));
    };
    // Per layer: QKV, output and MLP-up blocks in column order, then both LayerNorm parameter
    // sets.
    for (u32 l = 0; l < c.layers; ++l) {
        for (int g = 0; g < 3; ++g) {
            auto [k, n] = shapes[g];
            for (u32 j = 0; j < n / widths_[g]; ++j) {
                VEK_TRY_ASSIGN(auto w, place_small(k * widths_[g] * c.weight_bytes));
                weights_[l].blocks[g].push_back(w);
            }
        }
        for (auto& norm : weights_[l].norms) {
            VEK_TRY_ASSIGN(norm, place_small(norm_bytes));
        }
    }
    if (c.invalid_placement) {
        // The first tile with two small blocks gets them at one address.
        for (const auto& block : weights_[0].blocks[0]) {
            Request& r = requests_[block.request];
            if (r.address != RESIDENT_BASE) {
                r.address = RESIDENT_BASE;
                break;
            }
        }
    }
    return {};
}

// In one exchange every row tile receives the norm's parameters, then one compute phase runs a
// LayerNorm per row block into a new transient output that the following GEMM ends. plan_weights
// keeps norms off row tiles, so every block's parameters arrive by transfer.
Builder::Rows Builder::layer_norm(u32 layer, int which, const Rows& x, bool forward, bool direct) {
    const word e = exchange();
    const word c = compute();
    const Weight& norm = weights_[layer].norms[which];
    const u32 bytes = 2 * config_.hidden * F16;
    // With at least three row blocks and the norm on neither the first nor the last row tile, the
    // last block's copy comes from row tile 0, which receives its own copy in the same exchange.
    const bool chain =
        forward && blocks_ >= 3 && row_tile(0) != norm.tile && row_tile(blocks_ - 1) != norm.tile;
    const std::string label = fmt::format("layers.{}.ln{}", layer, which + 1);
    auto k = key("layer_norm_affine_f16", {config_.rows_per_block, config_.hidden}, "norm",
                 KernelAbi::generic());
    Rows out;
    for (u32 b = 0; b < blocks_; ++b) {
        const u16 tile = row_tile(b);
        // One relay per phase: a second chain could share a colour class with the first.
        const u16 source = chain && b == blocks_ - 1 ? row_tile(0) : norm.tile;
        if (direct) {
            receive_direct(e, source, tile, norm.tensor, bytes);
        } else {
            receive(e, source, tile, norm.tensor, bytes);
        }
        const TensorId h = tensor();
        out.push_back(home(tile, h, row_bytes_, c, Area::Transient));
        add(c, command(tile, {requests_[x[b]].tensor, norm.tensor, requests_[consts_[b]].tensor},
                       {}, k, h, layer, label));
    }
    return out;
}

// m grows until every row block's groups fit the tiles: e.g. 13 row blocks, 36 column blocks and
// 64 tiles give m 9 and 4 groups, since m 8 would need 13 * 5 = 65 tiles. The loop ends because
// plan has checked blocks_ <= tiles, so m equal to the column count needs one tile per block.
std::expected<Builder::GemmBlocking, std::string> Builder::gemm_blocking(Gemm g, u32 k,
                                                                         u32 n) const {
    const auto& cfg = config_;
    const u32 width = widths_[static_cast<int>(g)];
    const u32 columns = n / width;
    GemmBlocking blocking;
    // Column blocks per compute tile: the fewest that give every (row block, group) a tile.
    auto& m = blocking.m;
    while (word{blocks_} * ceil_div(columns, m) > cfg.tiles) {
        ++m;
    }
    blocking.groups = ceil_div(columns, m);
    // Window bytes per inner column on one compute tile: the row block's rb f16 values plus one
    // column of each of its m weight blocks; e.g. 16 rows, m 9, width 64 and 8-bit weights need 32
    // + 576 = 608 bytes.
    const u32 per_k = cfg.rows_per_block * F16 + m * width * cfg.weight_bytes;
    // kc is the most whole BLOCKs of inner columns whose bytes plus TAIL fit the window, capped at
    // k and, with chosen widths, at INNER_BLOCK; it is 0 when even one BLOCK does not fit.
    blocking.kc = std::min({k, (WINDOW_BYTES - TAIL) / per_k / BLOCK * BLOCK,
                            cfg.choose_gemm_output_blocks ? INNER_BLOCK : k});
    if (blocking.kc == 0) {
        return std::unexpected(fmt::format(
            "{} GEMM step needs {} bytes of receive window per tile, the window has {}: short by "
            "{} bytes",
            GEMM_ROLES[static_cast<int>(g)], per_k * BLOCK + TAIL, WINDOW_BYTES,
            per_k * BLOCK + TAIL - WINDOW_BYTES));
    }
    return blocking;
}

// Multiplies x by the layer's weight blocks in steps over inner columns, then gathers outputs home
// in rounds. Row block b owns groups consecutive compute tiles from b * groups, each holding m
// output column blocks; these tiles ignore row_tile, so one may also hold row blocks or weights,
// and then receive skips the transfer and the tile reads its own copy.
std::expected<Builder::Rows, std::string> Builder::gemm(u32 layer, Gemm g, const Rows& x, u32 k,
                                                        u32 n) {
    const auto& cfg = config_;
    const std::string role{GEMM_ROLES[static_cast<int>(g)]};
    const std::string label = fmt::format("layers.{}.{}", layer, role);
    const auto& weights = weights_[layer].blocks[static_cast<int>(g)];
    const u32 rb = cfg.rows_per_block;
    const u32 width = widths_[static_cast<int>(g)];
    const u32 columns = n / width;
    VEK_TRY_ASSIGN(const GemmBlocking blocking, gemm_blocking(g, k, n));
    const u32 m = blocking.m;
    const u32 groups = blocking.groups;
    const u32 kc = blocking.kc;
    auto compute_tile = [&](u32 b, u32 column) {
        return static_cast<u16>(b * groups + column / m);
    };
    // One output column block: rb rows by width f16 values.
    const u32 item = rb * width * F16;
    // E.g. k 768 with kc 128 makes 6 steps; a shorter last step covers the remaining k - k0
    // columns.
    const u32 steps = ceil_div(k, kc);

    // Slices keep one tensor per row block and per column block over all steps, so that the
    // commands of the middle steps are one shared command each.
    std::vector<TensorId> a_tensors(blocks_), w_tensors(columns);
    std::generate(a_tensors.begin(), a_tensors.end(), [&] { return tensor(); });
    std::generate(w_tensors.begin(), w_tensors.end(), [&] { return tensor(); });
    std::vector<TensorId> y(word{blocks_} * columns);
    std::vector<word> y_requests(y.size());
    std::vector<std::shared_ptr<const KernelCommand>> shared(y.size());
    word last_compute = 0;
    for (u32 s = 0; s < steps; ++s) {
        const word e = exchange();
        const word c = compute();
        last_compute = c;
        const u32 k0 = s * kc;
        const u32 ks = std::min(kc, k - k0);
        const u32 a_bytes = rb * ks * F16;
        const u32 w_bytes = ks * width * cfg.weight_bytes;
        for (u32 b = 0; b < blocks_; ++b) {
            // The slice for inner columns k0..k0+ks starts rb * k0 * F16 bytes into the row block,
            // so each step's slice is one contiguous view alive for its exchange and compute.
            alias(x[b], a_tensors[b], rb * k0 * F16, a_bytes, e, e + 2);
            for (u32 j = 0; j < groups; ++j) {
                // Each group of the row block receives the activation once, with TAIL room as the
                // left operand.
                receive(e, row_tile(b), compute_tile(b, j * m), a_tensors[b], a_bytes, TAIL);
            }
        }
        for (u32 col = 0; col < columns; ++col) {
            // Weight slices are contiguous too, k0 * width * weight bytes into the block, and
            // every row block's tile for this column receives its own copy.
            alias(weights[col].request, w_tensors[col], k0 * width * cfg.weight_bytes, w_bytes, e,
                  e + 2);
            for (u32 b = 0; b < blocks_; ++b) {
                receive(e, weights[col].tile, compute_tile(b, col), w_tensors[col], w_bytes);
            }
        }
        auto abi = pace(role, {rb, ks, width}, item, a_bytes, w_bytes);
        // Only full-size steps strictly between the first and last share commands: the first
        // passes argument 0 and creates the output, later steps pass 1, and the last is never
        // shared. With 6 steps, step 1 builds each command and steps 2 to 4 reuse it.
        const bool middle = s > 0 && s + 1 < steps && ks == kc;
        for (u32 b = 0; b < blocks_; ++b) {
            for (u32 col = 0; col < columns; ++col) {
                const word i = word{b} * columns + col;
                const u16 tile = compute_tile(b, col);
                if (s == 0) {
                    y[i] = tensor();
                    // Outputs live in interleaved memory on the compute tile from the first step
                    // until their gather round ends them.
                    y_requests[i] = home(tile, y[i], item, c, Area::Interleaved);
                }
                if (middle && shared[i]) {
                    add(c, shared[i]);
                    continue;
                }
                auto cmd = command(tile, {a_tensors[b], w_tensors[col]}, {s == 0 ? 0u : 1u}, abi,
                                   y[i], layer, label);
                if (middle) {
                    shared[i] = cmd;
                }
                add(c, cmd);
            }
        }
    }
    // The last step's compute reads the inputs, so they end one phase after it.
    for (word r : x) {
        end(r, last_compute + 1);
    }

    // Output blocks return to the row tiles in rounds that fit the receive window.
    const u32 per_round = std::max(1u, WINDOW_BYTES / item);
    auto copy = key("copy_f16", {rb, width}, "gather", KernelAbi::generic());
    Rows out(blocks_);
    for (u32 first = 0; first < columns; first += per_round) {
        const u32 last = std::min(columns, first + per_round);
        const word e = exchange();
        const word c = compute();
        for (u32 b = 0; b < blocks_; ++b) {
            if (first == 0) {
                // The full-width output is allocated at the first round's compute phase on the row
                // tile; whichever operation reads it next sets its end.
                out[b] = home(row_tile(b), tensor(), rb * n * F16, c, Area::Transient);
            }
            for (u32 col = first; col < last; ++col) {
                const word i = word{b} * columns + col;
                receive(e, compute_tile(b, col), row_tile(b), y[i], item);
                // Each output block is freed after the compute phase of the round that copies it.
                end(y_requests[i], e + 2);
            }
            // Copies take at most GATHER_INPUTS blocks each, written into a view at col * item;
            // e.g. a round of 10 blocks becomes one copy of 6 and one of 4.
            for (u32 col = first; col < last; col += GATHER_INPUTS) {
                const u32 count = std::min<u32>(GATHER_INPUTS, last - col);
                const TensorId slice = tensor();
                alias(out[b], slice, col * item, count * item, c, c + 1);
                CommandInputs inputs(y.begin() + word{b} * columns + col,
                                     y.begin() + word{b} * columns + col + count);
                add(c, command(row_tile(b), std::move(inputs), {}, copy, slice, layer,
                               label + ".gather"));
            }
        }
    }
    return out;
}

// Runs each (head, row block) pair in two exchange/compute pairs: e sends q, k and v head slices
// from the row tile, c computes scores, softmax and weighted values, r returns each head's output,
// and g copies the heads into the block's output.
Builder::Rows Builder::attention(u32 layer, const Rows& qkv) {
    const auto& cfg = config_;
    const u32 rb = cfg.rows_per_block;
    const u32 head_bytes = rb * head_dim_ * F16;
    // Scores are rb by rb f16 values rounded up to a whole word, e.g. 13 rows give 338 bytes,
    // stored as 340.
    const u32 score_bytes = round_up(rb * rb * F16, 4);
    const std::string label = fmt::format("layers.{}.attention", layer);
    auto scores =
        pace("attention_scores", {rb, head_dim_, rb}, score_bytes, head_bytes, head_bytes);
    auto softmax = key("softmax_f16", {rb, rb}, "attention", KernelAbi::generic());
    auto values =
        pace("attention_values", {rb, rb, head_dim_}, head_bytes, score_bytes, head_bytes);
    auto copy = key("copy_f16", {rb, head_dim_}, "gather", KernelAbi::generic());

    const word e = exchange();
    const word c = compute();
    const word r = exchange();
    const word g = compute();
    Rows out(blocks_);
    for (u32 b = 0; b < blocks_; ++b) {
        const u16 row = row_tile(b);
        out[b] = home(row, tensor(), row_bytes_, g, Area::Transient);
        std::vector<TensorId> heads;
        for (u32 h = 0; h < cfg.heads; ++h) {
            // Pair (h, b) goes to tile (h * blocks_ + b) % tiles; e.g. 13 blocks on 64 tiles put
            // head 5 of block 0 on tile 1. When heads times blocks exceeds the tiles, several
            // pairs share a tile and its memory.
            const auto tile = static_cast<u16>((word{h} * blocks_ + b) % cfg.tiles);
            // Per-head views of the block's q, k and v.
            std::array<TensorId, 3> qkv_head;
            for (u32 part = 0; part < 3; ++part) {
                qkv_head[part] = tensor();
                // Part p of head h starts (p * heads + h) * head_bytes into the qkv block: all q
                // heads, then all k heads, then all v heads, so with 12 heads v of head 3 starts
                // 27 head slices in.
                alias(qkv[b], qkv_head[part], (part * cfg.heads + h) * head_bytes, head_bytes, e,
                      e + 2);
                // Only q, the left operand of the scores, needs TAIL room.
                receive(e, row, tile, qkv_head[part], head_bytes, part == 0 ? TAIL : 0);
            }
            const TensorId s = tensor();
            const TensorId p = tensor();
            const TensorId o = tensor();
            // Scores and probabilities are needed only during c; the head output lives through the
            // return exchange r and the gather compute g.
            end(home(tile, s, score_bytes, c, Area::Interleaved), c + 1);
            end(home(tile, p, score_bytes, c, Area::Transient), c + 1);
            end(home(tile, o, head_bytes, c, Area::Interleaved), r + 2);
            add(c, command(tile, {qkv_head[0], qkv_head[1]}, {}, scores, s, layer, label));
            add(c, command(tile, {s}, {}, softmax, p, layer, label));
            add(c, command(tile, {p, qkv_head[2]}, {}, values, o, layer, label));
            receive(r, tile, row, o, head_bytes);
            heads.push_back(o);
        }
        // Heads are copied home in groups of at most GATHER_INPUTS, each into the view at h *
        // head_bytes of the block's output.
        for (u32 h = 0; h < cfg.heads; h += GATHER_INPUTS) {
            const u32 count = std::min<u32>(GATHER_INPUTS, cfg.heads - h);
            const TensorId slice = tensor();
            alias(out[b], slice, h * head_bytes, count * head_bytes, g, g + 1);
            add(g, command(row, {heads.begin() + h, heads.begin() + h + count}, {}, copy, slice,
                           layer, label + ".gather"));
        }
        // The qkv block ends with its views, after c.
        end(qkv[b], e + 2);
    }
    return out;
}

// Both operands already sit on the block's row tile, so a single compute phase adds them into a
// new transient output and ends both after it.
Builder::Rows Builder::residual(u32 layer, int which, const Rows& a, const Rows& b) {
    const word c = compute();
    auto k =
        key("add_f16", {config_.rows_per_block, config_.hidden}, "residual", KernelAbi::generic());
    Rows out;
    for (u32 i = 0; i < blocks_; ++i) {
        const TensorId t = tensor();
        out.push_back(home(row_tile(i), t, row_bytes_, c, Area::Transient));
        add(c, command(row_tile(i), {requests_[a[i]].tensor, requests_[b[i]].tensor}, {}, k, t,
                       layer, fmt::format("layers.{}.residual{}", layer, which)));
        end(a[i], c + 1);
        end(b[i], c + 1);
    }
    return out;
}

// The second residual add written in place into `a` and held back at once, for the next layer's
// first LayerNorm to absorb.
std::expected<Builder::Rows, std::string> Builder::deferred_residual(u32 layer, const Rows& a,
                                                                     const Rows& b) {
    // The exchange appended here gets no transfers. The add writes b into a's own tensor;
    // defer_terminal_residual_add must then find it deferrable, and what it returns is kept with
    // b's rows for the next layer's first LayerNorm or materialize_residual.
    exchange();
    const word c = compute();
    auto k =
        key("add_f16", {config_.rows_per_block, config_.hidden}, "residual", KernelAbi::generic());
    for (u32 i = 0; i < blocks_; ++i) {
        const TensorId t = requests_[a[i]].tensor;
        add(c, command(row_tile(i), {t, requests_[b[i]].tensor}, {}, k, t, layer,
                       fmt::format("layers.{}.residual2", layer)));
        end(b[i], c + 1);
    }
    VEK_TRY_ASSIGN(auto deferred,
                   with_text(vek_runtime::siglip::defer_terminal_residual_add(schedule())));
    VEK_INVARIANT(deferred.has_value(), "siglip residual add tail is deferrable");
    deferred_ = std::move(*deferred);
    // These sources must stay live until the held-back add runs, which fuse_residual or
    // materialize_residual arrange.
    deferred_sources_ = b;
    // a itself is returned, since after the add it holds the layer output.
    return a;
}

// The LayerNorm phase just built reads the held-back sources; the schedule's allocations must
// show them live there.
std::expected<void, std::string> Builder::fuse_residual(word layer_norm_start) {
    // layer calls this right after layer_norm, so the LayerNorm's compute phase is the last phase;
    // the held-back sources are ended after it and the allocations refreshed from the requests
    // before the runtime fuses the add into the phases from layer_norm_start.
    const word layer_norm = schedule().phases.size() - 1;
    for (word r : deferred_sources_) {
        end(r, layer_norm + 1);
    }
    mirror_allocations();
    DeferredResidualAdd deferred = std::move(*deferred_);
    deferred_.reset();
    return with_text(vek_runtime::siglip::fuse_deferred_residual_into_layer_norm(
        schedule(), layer_norm_start, std::move(deferred)));
}

// Puts the last held-back add back and takes over the lifetimes it stretched.
std::expected<void, std::string> Builder::materialize_residual() {
    // Without a held-back add, as when residual adds are not fused, nothing changes.
    if (!deferred_) {
        return {};
    }
    mirror_allocations();
    DeferredResidualAdd deferred = std::move(*deferred_);
    deferred_.reset();
    VEK_TRY(with_text(
        vek_runtime::siglip::materialize_deferred_residual_add(schedule(), std::move(deferred))));
    // Lifetimes are read back by position: allocation j came from request mirrored_[j], a pairing
    // that must still hold after the runtime call.
    const auto values = schedule().allocations.values();
    for (word j = 0; j < values.size(); ++j) {
        requests_[mirrored_[j]].until = values[j].live_until;
    }
    return {};
}

// While the schedule is built its allocations are the requests so far, unplaced; `emit`
// replaces them.
void Builder::mirror_allocations() {
    // Rewrites the allocations from every request with emit set, addresses still unplaced except
    // residents', and records each entry's request index in mirrored_ so lifetimes changed by
    // runtime passes can be copied back.
    auto& values = schedule().allocations.values_mut();
    values.clear();
    mirrored_.clear();
    for (word i = 0; i < requests_.size(); ++i) {
        const Request& r = requests_[i];
        if (r.emit) {
            values.push_back({r.tensor, r.tile, r.address, r.size, r.from, r.until, r.kind});
            mirrored_.push_back(i);
        }
    }
}

// In place: the activation is a view of the MLP-up output.
Builder::Rows Builder::gelu(u32 layer, const Rows& up) {
    // The alias covers the whole MLP-up output and has no end yet; the MLP-down GEMM ends it as
    // its input, and layer then gives up the same end.
    const word c = compute();
    auto k = key("gelu_f16", {config_.rows_per_block, mlp_}, "mlp", KernelAbi::generic());
    Rows out;
    for (u32 i = 0; i < blocks_; ++i) {
        const TensorId t = tensor();
        out.push_back(alias(up[i], t, 0, requests_[up[i]].size, c, 0));
        add(c, command(row_tile(i), {requests_[up[i]].tensor}, {}, k, t, layer,
                       fmt::format("layers.{}.gelu", layer)));
    }
    return out;
}

std::expected<Builder::Rows, std::string> Builder::layer(u32 l, Rows x) {
    // Recorded before the LayerNorm so fuse_residual knows where this layer's phases begin.
    const word start = schedule().phases.size();
    // The first LayerNorm may relay parameters from row tile 0 and uses staging allocations; the
    // second uses direct staging.
    Rows h = layer_norm(l, 0, x, true, false);
    if (deferred_) {
        VEK_TRY(fuse_residual(start));
    }
    VEK_TRY_ASSIGN(Rows qkv, gemm(l, Gemm::Qkv, h, config_.hidden, 3 * config_.hidden));
    Rows attn = attention(l, qkv);
    VEK_TRY_ASSIGN(Rows o, gemm(l, Gemm::Out, attn, config_.hidden, config_.hidden));
    Rows x2 = residual(l, 1, x, o);
    Rows h2 = layer_norm(l, 1, x2, false, true);
    VEK_TRY_ASSIGN(Rows up, gemm(l, Gemm::Up, h2, config_.hidden, mlp_));
    Rows act = gelu(l, up);
    VEK_TRY_ASSIGN(Rows down, gemm(l, Gemm::Down, act, mlp_, config_.hidden));
    // Aliases take no memory in placement, so the MLP-up output must itself live as long as its
    // GELU view.
    for (u32 i = 0; i < blocks_; ++i) {
        end(up[i], requests_[act[i]].until);
    }
    // When fused, the second add is held back and the layer returns x2, which then holds the
    // output; otherwise a new output is made and x2 ends.
    if (config_.fuse_residual_adds) {
        return deferred_residual(l, x2, down);
    }
    return residual(l, 2, x2, down);
}

// Mean pooling: every row tile pools its block, then row tile 0 adds the partial sums one
// exchange at a time with one shared command.
void Builder::pool_and_run(const Rows& x) {
    // Block 0 pools straight into pooled; the other blocks write partials that share one tensor id
    // but are separate requests. One exchange/compute pair per other block then sends its partial
    // to row tile 0, where the same sum command adds it into pooled; 13 blocks make 12 pairs,
    // whose range goes into compact_run_phases.
    const u32 bytes = config_.hidden * F16;
    const word c = compute();
    auto pool = key("mean_pool_f16", {config_.rows_per_block, config_.hidden}, "pool",
                    KernelAbi::generic());
    const TensorId partial = tensor();
    const TensorId pooled = tensor();
    const u16 root = row_tile(0);
    pooled_ = home(root, pooled, bytes, c, Area::Transient);
    // The pooled vector and the last hidden state are outputs, so they live to the end and
    // placement puts them only in the high arena.
    end(pooled_, ALL_ONES);
    std::vector<word> partials(blocks_);
    for (u32 b = 0; b < blocks_; ++b) {
        const TensorId out = b == 0 ? pooled : partial;
        if (b > 0) {
            partials[b] = home(row_tile(b), partial, bytes, c, Area::Transient);
        }
        add(c, command(row_tile(b), {requests_[x[b]].tensor}, {}, pool, out, ALL_ONES32, "pool"));
    }
    auto sum = command(root, {pooled, partial}, {},
                       key("add_f16", {config_.hidden}, "pool", KernelAbi::generic()), pooled,
                       ALL_ONES32, "pool.sum");
    model_.compact_run_phases.start = schedule().phases.size();
    for (u32 b = 1; b < blocks_; ++b) {
        const word e = exchange();
        const word s = compute();
        receive(e, row_tile(b), root, partial, bytes);
        end(partials[b], e + 1);
        add(s, sum);
    }
    model_.compact_run_phases.end = schedule().phases.size();

    const auto& topo = model_.topology.logical_to_physical;
    // Output slices start with zero tile addresses, and the hidden state's with zero sizes; build
    // fills both after placement.
    model_.graph.outputs.push_back(
        {"pooled", "f16", {config_.hidden}, {{topo[root], 0, 0, bytes}}});
    vek_package::Binding hidden{"last_hidden_state", "f16", {config_.tokens, config_.hidden}, {}};
    for (u32 b = 0; b < blocks_; ++b) {
        end(x[b], ALL_ONES);
        hidden.slices.push_back({topo[row_tile(b)], 0, u64{b} * row_bytes_, 0});
    }
    model_.graph.outputs.push_back(std::move(hidden));
}

// Synthetic eight-bit weights: per block of values one F143 scale, the spread varying from
// block to block so that the scales differ.
void Builder::weight_data() {
    // Only with F143 weight data. Each resident GEMM block, LayerNorm parameters excluded, gets an
    // initial buffer of its bytes, and one F143 scale per F143_BLOCK_VALUES values goes into
    // weight_block_scales in the same block order; the generator is seeded from the block's tensor
    // id.
    if (!config_.f143_weight_data) {
        return;
    }
    std::array<float, F143_BLOCK_VALUES> values{};
    std::array<u8, F143_BLOCK_VALUES> bytes{};
    for (const auto& layer : weights_) {
        for (const auto& blocks : layer.blocks) {
            for (const Weight& w : blocks) {
                const Request& r = requests_[w.request];
                u32 state = static_cast<u32>(r.tensor.value) * 2654435761u + 1;
                InitialBuffer buffer{r.tile, r.address, std::vector<u32>(r.size / 4, 0)};
                std::vector<i8> scales;
                for (u32 first = 0; first < r.size; first += F143_BLOCK_VALUES) {
                    const u32 count = std::min(F143_BLOCK_VALUES, r.size - first);
                    // Spread halves every 512 values and wraps after nine steps: values from 0 get
                    // 1, from 512 get 0.5, from 4096 get 2^-8 and from 4608 get 1 again.
                    const float spread = std::ldexp(1.0f, -static_cast<int>(first / 512 % 9));
                    for (u32 i = 0; i < count; ++i) {
                        state = state * 1664525u + 1013904223u;
                        // A linear congruential step; its top 24 bits divided by 8388608 lie in
                        // [0, 2), so values lie in [-spread, spread).
                        values[i] = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * spread;
                    }
                    const i8 scale = blocked_data::f143_scale(std::span(values.data(), count));
                    for (u32 i = 0; i < count; ++i) {
                        bytes[i] = blocked_data::f143_from_f32(values[i], scale);
                    }
                    for (u32 i = 0; i < count; ++i) {
                        // Bytes pack low end first: value first + i goes to word (first + i) / 4
                        // at bit 8 * ((first + i) % 4), so byte 6 fills bits 16 to 23 of word 1.
                        buffer.words[(first + i) / 4] |= u32{bytes[i]} << (8 * ((first + i) % 4));
                    }
                    scales.push_back(scale);
                }
                model_.graph.initial_buffers.push_back(std::move(buffer));
                model_.weight_block_scales.push_back(std::move(scales));
            }
        }
    }
}

// First fit per tile and area over the requests in order of their first phase; an interval that
// ended before the current first phase can never conflict again and is dropped.
std::optional<Builder::Failure> Builder::place_tile(std::vector<word>& order) {
    // Sorted on copied keys: comparing through the scattered requests missed the cache at every
    // step. Requests come in index order, so (first phase, index) is the stable order.
    const std::span<const Request> requests(requests_);
    std::vector<std::pair<word, word>> keys;
    keys.reserve(order.size());
    for (word k = 0; k < order.size(); ++k) {
        vek::prefetch_ahead(requests, std::span<const word>(order), k);
        keys.emplace_back(requests_[order[k]].from, order[k]);
    }
    std::ranges::sort(keys);
    for (word k = 0; k < keys.size(); ++k) {
        order[k] = keys[k].second;
    }
    struct Interval {
        u32 start, end;
        word from, until;
    };
    // One list of busy intervals per area; both ordinary arenas share the Transient list, their
    // address ranges being apart.
    std::array<std::vector<Interval>, 4> busy;
    std::vector<std::pair<u32, u32>> taken;
    for (word k = 0; k < order.size(); ++k) {
        vek::prefetch_ahead(requests, std::span<const word>(order), k);
        const word i = order[k];
        Request& r = requests_[i];
        auto& list = busy[static_cast<int>(r.area)];
        std::erase_if(list, [&](const Interval& v) { return v.until <= r.from; });
        taken.clear();
        // Of the remaining intervals, only those beginning before this request ends overlap it in
        // time; their address ranges are what first fit must avoid.
        for (const auto& v : list) {
            if (v.from < r.until) {
                taken.emplace_back(v.start, v.end);
            }
        }
        std::sort(taken.begin(), taken.end());
        std::vector<std::pair<u32, u32>> arenas;
        switch (r.area) {
            case Area::Window:
                arenas = {{WINDOW_BASE, WINDOW_LIMIT}};
                break;
            case Area::Interleaved:
                arenas = {{vek_package::VEK21_INTERLEAVED_MEMORY_BASE,
                           vek_package::VEK21_INTERLEAVED_MEMORY_LIMIT}};
                break;
            default:
                // Tails of left operands must stay inside the region. Outputs live to the end;
                // they go high, with the residents, so that low memory stays free for the
                // static area and code to grow into.
                arenas = {
                    {ORDINARY_LOW_BASE, vek_package::VEK21_INTERLEAVED_MEMORY_BASE - TAIL},
                    {round_up(RESIDENT_BASE + resident_used_[r.tile], 16), DATA_LIMIT - TAIL}};
                if (r.until == ALL_ONES) {
                    arenas.erase(arenas.begin());
                }
        }
        // The tail is reserved with the request, so no neighbour occupies bytes a kernel may read
        // past the end.
        const u32 need = r.size + r.tail;
        std::optional<u32> found;
        u32 largest = 0;
        // First fit in address order. E.g. arena [1000, 5000), taken [1000, 1100) and [1200,
        // 1300), need 128: the cursor moves to round_up(1100, 16) = 1104, the gap up to 1200 holds
        // only 96, so the cursor moves to 1312, and 1312 + 128 fits, giving address 1312.
        for (auto [base, limit] : arenas) {
            u32 cursor = base;
            for (auto [start, stop] : taken) {
                if (stop <= cursor) {
                    continue;
                }
                // Taken ranges are sorted by start, so the first one beginning beyond the request
                // or the arena ends the walk.
                if (start >= cursor + need || start >= limit) {
                    break;
                }
                if (start > cursor) {
                    // largest feeds only the failure message.
                    largest = std::max(largest, std::min(start, limit) - cursor);
                }
                cursor = round_up(stop, 16);
            }
            if (cursor < limit && cursor >= base) {
                largest = std::max(largest, limit - cursor);
            }
            if (cursor + need <= limit) {
                found = cursor;
                break;
            }
        }
        // Both arenas failing reports the tile, area, shortfall against the largest gap and the
        // lifetime; place picks which tile's failure to show.
        if (!found) {
            return Failure{
                r.from, i,
                fmt::format(
                    "tile {} {} memory is short by {} bytes: tensor {} needs {} bytes at phases "
                    "{}..{}, the largest free range has {}",
                    r.tile, area_name(r.area), need - largest, r.tensor.value, need, r.from,
                    r.until, largest)};
        }
        r.address = *found;
        // The busy interval covers size and tail.
        list.push_back({r.address, r.address + need, r.from, r.until});
    }
    return std::nullopt;
}

// Each place_tile call writes only its own tile's requests and reads resident_used_, which no
// longer changes here.
std::expected<void, std::string> Builder::place() {
    // A request only meets the requests of its own tile: each tile places its own, in order of
    // first phase (ties in request order), on the task pool. Of the tiles that fail, the one whose
    // failing request comes first in that order over all tiles is reported.
    std::vector<std::vector<word>> by_tile(config_.tiles);
    for (word i = 0; i < requests_.size(); ++i) {
        const Request& r = requests_[i];
        // Residents keep their fixed addresses and aliases take no memory, so neither is placed.
        if (r.area != Area::Resident && r.kind.alias() == nullptr) {
            VEK_INVARIANT(r.until > r.from, "siglip transient request without a lifetime");
            by_tile[r.tile].push_back(i);
        }
    }
    const auto failures =
        vek::parallel_map(config_.tiles, threads_,
                          [&](std::size_t t) -> std::expected<std::optional<Failure>, std::string> {
                              return place_tile(by_tile[t]);
                          });
    // The lambda returns only values, never an error.
    VEK_INVARIANT(failures.has_value(), "siglip tile placement reports failures as values");
    const Failure* first = nullptr;
    for (const auto& failure : *failures) {
        // The smallest (first phase, request index) wins, so the message does not depend on the
        // thread count or on which tile finished first.
        if (failure && (!first || std::pair(failure->from, failure->request) <
                                      std::pair(first->from, first->request))) {
            first = &*failure;
        }
    }
    if (first) {
        return std::unexpected(first->message);
    }
    // alias() always takes an existing request, so a source has a lower index than its alias; one
    // pass in index order therefore also resolves aliases of aliases, such as MLP-down input
    // slices of the GELU view.
    for (Request& r : requests_) {
        if (r.source != ALL_ONES) {
            VEK_INVARIANT(r.until > r.from, "siglip alias without a lifetime");
            r.address = requests_[r.source].address + r.offset;
        }
    }
    return {};
}

// Replaces the mirrored allocations with the placed requests, leaving out direct staging
// reservations, and writes each reservation's placed address into its transfer.
void Builder::emit() {
    auto& allocations = schedule().allocations.values_mut();
    allocations.clear();
    allocations.reserve(requests_.size());
    for (const Request& r : requests_) {
        if (r.emit) {
            allocations.push_back({r.tensor, r.tile, r.address, r.size, r.from, r.until, r.kind});
        }
    }
    for (const Patch& p : direct_patches_) {
        std::get<ExchangePhase>(schedule().phases[p.phase]).transfers[p.transfer].staging_address =
            requests_[p.request].address;
    }
}

// Runs every check that needs no schedule and returns the first failure. It also creates the
// resident weight requests, so one builder runs it once; check_siglip_fit uses a builder of its
// own.
std::expected<void, std::string> Builder::plan() {
    VEK_TRY(check_config());
    const auto& c = config_;
    // row_tile needs a distinct tile per row block: 13 blocks on 8 tiles fail, short by 5.
    if (blocks_ > c.tiles) {
        return std::unexpected(
            fmt::format("{} activation row blocks need a tile each but the schedule has {} tiles: "
                        "short by {} tiles",
                        blocks_, c.tiles, blocks_ - c.tiles));
    }
    VEK_TRY(choose_widths());
    VEK_TRY(plan_weights());
    const u32 h = c.hidden;
    for (auto [g, k, n] : {std::tuple{Gemm::Qkv, h, 3 * h}, std::tuple{Gemm::Out, h, h},
                           std::tuple{Gemm::Up, h, mlp_}, std::tuple{Gemm::Down, mlp_, h}}) {
        VEK_TRY(gemm_blocking(g, k, n));
    }
    return {};
}

std::expected<SiglipModel, std::string> Builder::build() {
    VEK_TRY(plan());
    const auto& c = config_;
    // The full tile count uses Topology::k740(), smaller counts a prefix of it.
    model_.topology = c.tiles == vek_exchange::K740_TILE_COUNT
                          ? vek_exchange::Topology::k740()
                          : vek_exchange::Topology::k740_prefix(c.tiles);
    schedule().tile_count = c.tiles;

    const auto& topo = model_.topology.logical_to_physical;
    Rows x;
    vek_package::Binding input{"embeddings", "f16", {c.tokens, c.hidden}, {}};
    for (u32 b = 0; b < blocks_; ++b) {
        // Live forever, so it sits with the residents: storage in the transient arenas is
        // expected to end and would pin the memory the static area grows into.
        const u16 tile = row_tile(b);
        // The 16 bytes are four words, filled after placement with the LayerNorm epsilon, the
        // attention scale and two zeros.
        const word r =
            request({tensor(), tile, Area::Resident, true, 16, 0, 0,
                     RESIDENT_BASE + resident_used_[tile], 0, ALL_ONES, AllocationKind::home()});
        resident_used_[tile] += 16;
        consts_.push_back(r);
        x.push_back(home(row_tile(b), tensor(), row_bytes_, 0, Area::Transient));
        inputs_.push_back(x.back());
        // The last block may be partial: 196 tokens in 16-row blocks leave 4 rows in block 12, so
        // its host slice has 4 * hidden * 2 bytes while the device block keeps row_bytes_.
        const u32 rows = std::min(c.rows_per_block, c.tokens - b * c.rows_per_block);
        input.slices.push_back(
            {topo[row_tile(b)], 0, u64{b} * row_bytes_, u64{rows} * c.hidden * F16});
    }
    for (u32 l = 0; l < c.layers; ++l) {
        const word start = schedule().phases.size();
        const word requests_before = requests_.size();
        VEK_TRY_ASSIGN(x, layer(l, std::move(x)));
        model_.layer_phases.push_back({start, schedule().phases.size()});
        if (l == 0) {
            // Layers repeat: room for the others at once, instead of copying millions of
            // requests into ever larger blocks as they come.
            requests_.reserve(requests_.size() +
                              (requests_.size() - requests_before) * (c.layers - 1));
        }
    }
    // The last layer's held-back add is put back before that layer's range is closed, so its
    // phases fall in the range.
    VEK_TRY(materialize_residual());
    model_.layer_phases.back().end = schedule().phases.size();
    pool_and_run(x);
    // Placement needs every lifetime, so it runs only after pooling has ended the outputs.
    VEK_TRY(place());
    emit();

    // Host views, now that addresses are known.
    auto& g = model_.graph;
    for (u32 b = 0; b < blocks_; ++b) {
        const Request& k = requests_[consts_[b]];
        // Layer-norm epsilon and the attention scale, as f32 bits.
        g.initial_buffers.push_back(InitialBuffer{
            k.tile,
            k.address,
            {std::bit_cast<u32>(1e-6f),
             std::bit_cast<u32>(1.0f / std::sqrt(static_cast<float>(head_dim_))), 0, 0}});
    }
    g.host_inputs.push_back(std::move(input));
    weight_data();
    // Host slices get their placed addresses, and the hidden-state output takes the input slices'
    // sizes, so a partial last block reports only its real rows.
    for (u32 b = 0; b < blocks_; ++b) {
        g.host_inputs[0].slices[b].tile_address = requests_[inputs_[b]].address;
        g.outputs[1].slices[b].tile_address = requests_[x[b]].address;
        g.outputs[1].slices[b].size = g.host_inputs[0].slices[b].size;
    }
    g.outputs[0].slices[0].tile_address = requests_[pooled_].address;
    // Copied only after the addresses are patched.
    g.host_outputs = g.outputs;
    const std::string dtype = c.weight_bytes == 1 ? "f8" : "f16";
    for (u32 l = 0; l < c.layers; ++l) {
        for (int gi = 0; gi < 4; ++gi) {
            const auto& blocks = weights_[l].blocks[gi];
            // All blocks of one GEMM share one size, k * width * weight bytes, so the binding is k
            // by blocks * width, e.g. 768 by 2304 for QKV at hidden 768, with block j at j * size
            // in the host tensor.
            const u32 size = requests_[blocks[0].request].size;
            vek_package::Binding w{fmt::format("layers.{}.{}.weight", l, GEMM_ROLES[gi]),
                                   dtype,
                                   {size / (widths_[gi] * c.weight_bytes),
                                    static_cast<u32>(blocks.size()) * widths_[gi]},
                                   {}};
            for (word j = 0; j < blocks.size(); ++j) {
                w.slices.push_back({topo[blocks[j].tile], requests_[blocks[j].request].address,
                                    u64{j} * size, size});
            }
            g.host_weights.push_back(std::move(w));
        }
        for (int n = 0; n < 2; ++n) {
            const Weight& w = weights_[l].norms[n];
            const u32 size = requests_[w.request].size;
            g.host_weights.push_back({fmt::format("layers.{}.ln{}", l, n + 1),
                                      "f16",
                                      {2, c.hidden},
                                      {{topo[w.tile], requests_[w.request].address, 0, size}}});
        }
    }
    // Residents are declared in ordinary high memory only, transients in high and low, both
    // bounded by ORDINARY_LOW_BASE and DATA_LIMIT.
    const std::array<Vek21MemoryRegion, 1> resident{Vek21MemoryRegion::OrdinaryHigh};
    const std::array<Vek21MemoryRegion, 2> transient{Vek21MemoryRegion::OrdinaryHigh,
                                                     Vek21MemoryRegion::OrdinaryLow};
    auto policy = MemoryPolicy::vek21(ORDINARY_LOW_BASE, DATA_LIMIT, resident, transient);
    VEK_INVARIANT(policy.has_value(), "siglip memory policy is valid");
    g.memory_policy = std::move(*policy);

    // Phases grew one entry at a time; the slack of their lists would stay for the whole compile.
    auto& phases = schedule().phases;
    for (const auto& phase : phases) {
        if (const auto* e = std::get_if<ExchangePhase>(&phase)) {
            ++model_.exchange_phases;
            model_.transfers += e->transfers.size();
        } else {
            model_.commands += std::get<ComputePhase>(phase).commands.size();
        }
    }
    vek::parallel_for(phases.size(), threads_, [&](std::size_t p) {
        std::visit(
            [](auto& phase) {
                if constexpr (std::is_same_v<std::decay_t<decltype(phase)>, ExchangePhase>) {
                    phase.transfers.shrink_to_fit();
                } else {
                    phase.commands.shrink_to_fit();
                }
            },
            phases[p]);
    });
    // Peaks come from the emitted allocations, so they reflect placed lifetimes including direct
    // staging exclusions.
    auto peaks = peak_tile_memory(schedule(), threads_);
    for (u16 t = 0; t < c.tiles; ++t) {
        schedule().peak_sram[t] = peaks[t];
    }
    return std::move(model_);
}

}  // namespace

// A fresh builder per call, so no state carries between builds.
std::expected<SiglipModel, std::string> build_siglip_model(const SiglipConfig& config,
                                                           std::size_t threads) {
    return Builder(config, threads).build();
}

// Builds no phases, so fitting can call it for many candidates.
std::expected<void, std::string> check_siglip_fit(const SiglipConfig& config) {
    return Builder(config, 1).plan();
}

namespace {

// The default model's hidden size is this many 64-column blocks; smaller sizes step down by one.
constexpr u32 FIT_STEPS = 18;

// The most heads up to the default head size's share that divide `hidden` into whole-word rows.
u32 fitted_heads(u32 hidden, u32 rows_per_block) {
    // Starts from hidden over the default head size, rounded to nearest, and steps down to the
    // first count dividing hidden with whole-word per-head slices, else 1. Were the default head
    // size 64, hidden 704 would start at (704 + 32) / 64 = 11, and 704 % 11 == 0 gives 11 heads.
    const SiglipConfig defaults;
    const u32 head_dim = defaults.hidden / defaults.heads;
    for (u32 heads = std::max<u32>(1, (hidden + head_dim / 2) / head_dim); heads > 1; --heads) {
        if (hidden % heads == 0 && rows_per_block * (hidden / heads) * F16 % 4 == 0) {
            return heads;
        }
    }
    return 1;
}

// Hidden and MLP scale linearly with step unless held fixed, step FIT_STEPS giving the defaults;
// heads follow the hidden size, and tokens keep the default share of row blocks per tile.
SiglipConfig fit_candidate(const SiglipConfig& requested, FixedSizes fixed, u32 step) {
    const SiglipConfig defaults;
    SiglipConfig c = requested;
    if (!fixed.hidden) {
        c.hidden = step * defaults.hidden / FIT_STEPS;
    }
    if (!fixed.mlp) {
        c.mlp = step * defaults.mlp / FIT_STEPS;
    }
    if (!fixed.heads) {
        c.heads = fitted_heads(c.hidden, c.rows_per_block);
    }
    if (!fixed.tokens) {
        // Row tiles keep the default model's share of the card.
        const u32 default_blocks = ceil_div(defaults.tokens, defaults.rows_per_block);
        // E.g. 13 default row blocks on half the default tiles give ceil(6.5) = 7 blocks, capped
        // later at the default token count.
        const u32 blocks = ceil_div(u32{c.tiles} * default_blocks, defaults.tiles);
        c.tokens = std::min(defaults.tokens, blocks * c.rows_per_block);
    }
    return c;
}

// The first candidate that fits, from the largest down; else the smallest one's failure.
std::expected<SiglipConfig, std::string> derive(const SiglipConfig& requested, FixedSizes fixed) {
    // Tries steps from FIT_STEPS down to 1 and returns the first candidate passing
    // check_siglip_fit; when none does, the error is that of step 1, the smallest candidate.
    std::string failure;
    for (u32 step = FIT_STEPS; step >= 1; --step) {
        const SiglipConfig c = fit_candidate(requested, fixed, step);
        auto fits = check_siglip_fit(c);
        if (fits) {
            return c;
        }
        failure = std::move(fits.error());
    }
    return std::unexpected(std::move(failure));
}

// The largest value below `start` on the way down that `fits`, assuming fitting is monotone.
std::optional<u32> largest_fitting(u32 lowest, u32 start, u32 step,
                                   const std::function<bool(u32)>& fits) {
    if (start < lowest) {
        return std::nullopt;
    }
    // Index i stands for start - i * step; find the first fitting index.
    u32 lo = 0;
    // E.g. lowest 1, start 11, step 1 give hi 11 for candidates 11 down to 1; if 7 and below fit,
    // the search ends at index 4 and returns 7.
    u32 hi = (start - lowest) / step + 1;  // one past the last candidate
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (fits(start - mid * step)) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    // lo past the last candidate's index means no candidate fits.
    if (lo > (start - lowest) / step) {
        return std::nullopt;
    }
    return start - lo * step;
}

// Lists the held sizes besides the one being reported, layers always among them, e.g. " with 12
// layers, hidden 768"; with nothing to list it returns an empty string.
std::string fixed_sizes_text(const SiglipConfig& c, FixedSizes fixed, std::string_view skip) {
    std::vector<std::string> parts;
    if (skip != "layers") {
        parts.push_back(fmt::format("{} layer{}", c.layers, c.layers == 1 ? "" : "s"));
    }
    if (fixed.hidden && skip != "hidden") {
        parts.push_back(fmt::format("hidden {}", c.hidden));
    }
    if (fixed.mlp && skip != "mlp") {
        parts.push_back(fmt::format("MLP {}", c.mlp));
    }
    if (fixed.tokens && skip != "tokens") {
        parts.push_back(fmt::format("{} tokens", c.tokens));
    }
    if (fixed.heads && skip != "heads") {
        parts.push_back(fmt::format("{} heads", c.heads));
    }
    return parts.empty() ? "" : fmt::format(" with {}", fmt::join(parts, ", "));
}

// "at most ..." for the first held value that can shrink to fit, or nothing.
std::string fit_hint(const SiglipConfig& requested, FixedSizes fixed) {
    // First tries fewer layers by binary search, then each fixed size by a downward scan; sizes
    // not held are skipped, as derive already shrinks them. Every probe runs derive, which may try
    // up to FIT_STEPS candidates.
    const u16 tiles = requested.tiles;
    auto derives = [&](auto change) {
        return [&, change](u32 value) {
            SiglipConfig c = requested;
            change(c, value);
            return derive(c, fixed).has_value();
        };
    };
    if (requested.layers > 1) {
        if (auto layers = largest_fitting(1, requested.layers - 1, 1,
                                          derives([](SiglipConfig& c, u32 v) { c.layers = v; }))) {
            return fmt::format("at most {} layer{} fit{} {} tiles{}", *layers,
                               *layers == 1 ? "" : "s", *layers == 1 ? "s" : "", tiles,
                               fixed_sizes_text(requested, fixed, "layers"));
        }
    }
    // Sizes beyond these fit no card; scanning from them keeps the search short.
    constexpr u32 SIZE_LIMIT = 1u << 16;
    struct Size {
        bool fixed;
        std::string_view name;
        u32 value;
        u32 step;
        void (*set)(SiglipConfig&, u32);
        std::string_view format;
    };
    const u32 rb = requested.rows_per_block;
    // MLP and tokens start from their rounded-up values, e.g. 196 tokens in 16-row blocks start at
    // 208.
    const Size sizes[] = {
        {fixed.hidden, "hidden", requested.hidden, BLOCK,
         [](SiglipConfig& c, u32 v) { c.hidden = v; }, "at most hidden {} fits {} tiles{}"},
        {fixed.mlp, "mlp", round_up(requested.mlp, BLOCK), BLOCK,
         [](SiglipConfig& c, u32 v) { c.mlp = v; }, "at most MLP {} fits {} tiles{}"},
        {fixed.tokens, "tokens", ceil_div(requested.tokens, rb) * rb, rb,
         [](SiglipConfig& c, u32 v) { c.tokens = v; }, "at most {} tokens fit {} tiles{}"},
        {fixed.heads, "heads", requested.heads, 1, [](SiglipConfig& c, u32 v) { c.heads = v; },
         "at most {} heads fit {} tiles{}"},
    };
    for (const Size& size : sizes) {
        // A size at or below its step has nothing smaller to offer.
        if (!size.fixed || size.value <= size.step) {
            continue;
        }
        // Divisibility makes fitting not monotone in these sizes: scan down.
        const u32 start = std::min(size.value, SIZE_LIMIT) - size.step;
        auto fits = derives(size.set);
        for (u32 v = start / size.step * size.step; v >= size.step; v -= size.step) {
            if (fits(v)) {
                return fmt::format(fmt::runtime(size.format), v, tiles,
                                   fixed_sizes_text(requested, fixed, size.name));
            }
        }
    }
    return "";
}

}  // namespace

// Returns the derived configuration when one fits; otherwise derive's error, joined with a hint
// after "; " when fit_hint finds one.
std::expected<SiglipConfig, std::string> fit_siglip_config(const SiglipConfig& requested,
                                                           FixedSizes fixed) {
    auto derived = derive(requested, fixed);
    if (derived) {
        return derived;
    }
    const std::string hint = fit_hint(requested, fixed);
    if (hint.empty()) {
        return derived;
    }
    return std::unexpected(fmt::format("{}; {}", derived.error(), hint));
}

// E.g. up to 31 tiles give scale 1: 64 tokens in four 16-row blocks, hidden 256, MLP 500 (built as
// 512) and four heads of 64; 64 tiles give scale 4 and four times each size.
SiglipConfig small_config(u16 tiles, u32 layers) {
    // Four row blocks of 16 tokens; the widths grow with the tile count so that each tile keeps
    // a few weight blocks.
    const u32 scale = std::max<u32>(1, tiles / 16);
    SiglipConfig c;
    c.layers = layers;
    c.tiles = tiles;
    c.rows_per_block = 16;
    c.tokens = 64 * scale;
    c.hidden = 256 * scale;
    c.mlp = 500 * scale;
    c.heads = 4 * scale;
    return c;
}

// Aliases, zero-size allocations, empty lifetimes and tiles beyond the count get the key ALL_ONES
// instead of a tile number; each tile's peak is then found in parallel.
std::vector<u32> peak_tile_memory(const vek_compiler::Schedule& schedule, std::size_t threads) {
    const word tile_count = schedule.tile_count;
    const auto allocations = schedule.allocations.values();
    const auto by_tile = vek_compiler::group_allocations(
        allocations, tile_count, threads,
        [tile_count](word, const vek_compiler::Allocation& a) {
            return a.kind.alias() != nullptr || a.size == 0 || a.live_from >= a.live_until ||
                           a.tile >= tile_count
                       ? ALL_ONES
                       : word{a.tile};
        },
        [](word i, const vek_compiler::Allocation&, word) { return i; });
    // Within a phase, frees count before allocations, so the live bytes peak at the end of a
    // phase: the peak is the largest running total of the phases' net changes. Phases are
    // counted in a table when their numbers are dense, else sorted.
    return *vek::parallel_map(tile_count, threads, [&](std::size_t t) -> std::expected<u32, bool> {
        std::vector<std::pair<word, i64>> events;
        events.reserve(2 * by_tile.of(t).size());
        word last = 0;
        const auto positions = by_tile.of(t);
        for (word k = 0; k < positions.size(); ++k) {
            vek::prefetch_ahead(allocations, positions, k);
            const auto& a = allocations[positions[k]];
            // Each allocation adds its size at live_from and, unless it lives forever, removes it
            // at live_until.
            events.emplace_back(a.live_from, i64{a.size});
            last = std::max(last, a.live_from);
            if (!a.live_forever()) {
                events.emplace_back(a.live_until, -i64{a.size});
                last = std::max(last, a.live_until);
            }
        }
        // Dense when the highest phase is small beside the event count: 1000 events with a highest
        // phase of 3000 use a table of 3001 net changes, which also nets a phase's frees and
        // allocations together.
        if (last <= 2 * events.size() + 4096) {
            std::vector<i64> net(last + 1, 0);
            for (const auto& [phase, delta] : events) {
                net[phase] += delta;
            }
            events.clear();
            for (word phase = 0; phase < net.size(); ++phase) {
                events.emplace_back(phase, net[phase]);
            }
        } else {
            // Sorted pairs put negative deltas before positive ones within a phase, so frees still
            // count first.
            std::ranges::sort(events);
        }
        i64 live = 0;
        i64 peak = 0;
        // E.g. A of 100 bytes over [2, 5) and B of 60 over [5, 7): phase 5 nets -40, so the
        // running totals 100 and 60 give a peak of 100, not 160.
        for (auto [phase, delta] : events) {
            live += delta;
            peak = std::max(peak, live);
        }
        return static_cast<u32>(peak);
    });
}

// One instance per layer under the name "layer", each that layer's phase range; the last range
// includes the restored residual add.
vek_runtime::static_codegen::StaticTemplateRegion layer_template_region(const SiglipModel& model) {
    vek_runtime::static_codegen::StaticTemplateRegion region{"layer", {}};
    for (const PhaseRange& layer : model.layer_phases) {
        region.phase_instances.push_back({layer.start, layer.end});
    }
    return region;
}

}  // namespace vek_models
