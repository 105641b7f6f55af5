/*
 * Turns each kernel specialisation's Pace memory ABI into placement rules and resolves them,
 * command by command, against the allocations live on each tile. memory_constraints and
 * operand_access_bytes read only the key. resolve_command_operand picks a command's tensor and
 * address, and resolve_operand maps these to an owning allocation through alias chains.
 * resolve_memory_constraints walks the tile programs in parallel, deduplicates per tile in hash
 * sets, then merges, sorts and deduplicates all tiles' lists.
 */
#include "vek/compiler/kernel_memory_constraints.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>

#include "vek/support/hex.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/try.hpp"

namespace vek_compiler {

namespace {

// Longest alias chain followed before it is taken for a cycle.
constexpr word MAX_ALIAS_DEPTH = 16;

// Wraps a message as a graph CompileError in std::unexpected, so any function returning
// std::expected can return it directly.
std::unexpected<CompileError> graph_error(std::string message) {
    return std::unexpected(CompileError::graph(std::move(message)));
}

// Sorting first makes equal entries adjacent, so std::unique then removes every repeat.
template <class T>
std::vector<T> sorted_unique(std::vector<T> values, std::size_t threads = 1) {
    vek::parallel_sort(values.begin(), values.end(), threads);
    values.erase(std::unique(values.begin(), values.end()), values.end());
    // Every tile's lists are held until they are merged: without their slack they take less than
    // half the memory.
    values.shrink_to_fit();
    return values;
}

// Kernels repeat their operands millions of times over a few thousand distinct ones per tile:
// each tile keeps the distinct ones as they come and sorts only those.
struct ResolvedHash {
    // Hashes exactly the fields the defaulted comparison compares, so equal operands always land
    // in the same bucket.
    std::size_t operator()(const ResolvedMemoryOperand& o) const {
        return absl::HashOf(o.allocation, o.tile, o.address, o.bytes);
    }
    std::size_t operator()(const ResolvedMemoryClassConstraint& c) const {
        return absl::HashOf((*this)(c.operand), static_cast<u8>(c.memory_class));
    }
    std::size_t operator()(const ResolvedMemorySeparation& s) const {
        return absl::HashOf((*this)(s.first), (*this)(s.second));
    }
};
template <class T>
using DistinctSet = absl::flat_hash_set<T, ResolvedHash>;

// A set's entries are already distinct, so a plain sort is enough here.
template <class T>
std::vector<T> sorted(const DistinctSet<T>& distinct) {
    std::vector<T> values(distinct.begin(), distinct.end());
    std::ranges::sort(values);
    return values;
}

}  // namespace

// Without a Pace ABI a kernel gets no rules. With one, the output must be interleaved, the right
// input too when interleaved_right is set, and output and left input must use different elements;
// interleaved_right = true thus yields three rules.
std::vector<KernelMemoryConstraint> memory_constraints(const SpecializationKey& key) {
    using C = KernelMemoryConstraint;
    const KernelAbi::Pace* pace = key.abi.pace_abi();
    if (pace == nullptr) {
        return {};
    }
    std::vector<C> constraints;
    constraints.push_back(
        {C::InClass{KernelOperand::output(), KernelMemoryClass::Vek21Interleaved}});
    if (pace->interleaved_right) {
        constraints.push_back(
            {C::InClass{KernelOperand::input(1), KernelMemoryClass::Vek21Interleaved}});
    }
    constraints.push_back(
        {C::DistinctEffectiveElements{{KernelOperand::output(), KernelOperand::input(0)}}});
    return constraints;
}

// The output is slot 0 and input p is slot p + 1, so the right input, input(1), reads slot 2 of
// the Pace arrays.
std::expected<u32, CompileError> operand_access_bytes(const SpecializationKey& key,
                                                      KernelOperand operand) {
    word slot = 0;
    if (const auto* input = std::get_if<KernelOperand::Input>(&operand.value)) {
        slot = input->position + 1;
    }
    const KernelAbi::Pace* pace = key.abi.pace_abi();
    // Kernels without a Pace ABI, and inputs past the right one (slot 3 and up), are counted as
    // touching one byte.
    if (pace == nullptr || slot > 2) {
        return 1;
    }
    const u32 bytes = pace->operand_bytes[slot];
    // Every operand asked about must have a non-zero Pace size; zero is a graph error.
    if (bytes == 0) {
        return graph_error(
            fmt::format("kernel {} has a zero-sized memory ABI operand", key.operation));
    }
    const u32 tail = pace->access_tail_bytes[slot];
    // Comparing against max minus tail keeps the check itself from wrapping; e.g. 64 operand bytes
    // with a 16-byte tail give 80.
    if (bytes > std::numeric_limits<u32>::max() - tail) {
        return graph_error(
            fmt::format("kernel {} memory ABI operand access overflows", key.operation));
    }
    return bytes + tail;
}

// Defaults to the output tensor and address; an input operand switches to input i, with inputs and
// input_addresses bounds-checked separately since either may be shorter.
std::expected<ResolvedMemoryOperand, CompileError> resolve_command_operand(
    std::span<const Allocation> allocations, const AllocationIndex& index,
    const LoweredComputeCommand& command, KernelOperand operand) {
    const SpecializationKey& key = command.specialization();
    TensorId tensor = command.output();
    u32 address = command.output_address;
    if (const auto* input = std::get_if<KernelOperand::Input>(&operand.value)) {
        const word i = input->position;
        if (i >= command.inputs().size()) {
            return graph_error(
                fmt::format("kernel {} memory ABI refers to missing input {}", key.operation, i));
        }
        tensor = command.inputs()[i];
        if (i >= command.input_addresses.size()) {
            return graph_error(
                fmt::format("lowered kernel {} has no address for input {}", key.operation, i));
        }
        address = command.input_addresses[i];
    }
    VEK_TRY_ASSIGN(const u32 bytes, operand_access_bytes(key, operand));
    return resolve_operand(allocations, index, tensor, command.tile(), command.phase, address,
                           bytes, 0);
}

std::expected<ResolvedMemoryOperand, CompileError> resolve_operand(
    std::span<const Allocation> allocations, const AllocationIndex& index, TensorId tensor,
    u16 tile, word phase, u32 address, u32 bytes, word alias_depth) {
    // Depths 0 through MAX_ALIAS_DEPTH are allowed, so at most 17 tensors are visited before the
    // chain is called cyclic.
    if (alias_depth > MAX_ALIAS_DEPTH) {
        return graph_error(fmt::format(
            "allocation alias chain for tensor {} is cyclic or unreasonably deep", tensor));
    }
    std::optional<word> owner;
    std::optional<TensorId> alias_source;
    bool has_candidate = false;
    bool ambiguous_aliases = false;
    auto candidates = index.at(tensor, tile);
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        // Only allocations live at the command's phase can hold the operand.
        if (!it.is_live_at(phase)) {
            continue;
        }
        const word i = it.index();
        const Allocation& a = allocations[i];
        // Only the start address is tested against [address, saturating_end); the access's byte
        // count plays no part in choosing the owner.
        if (address < a.address || address >= a.saturating_end()) {
            continue;
        }
        has_candidate = true;
        // An alias is remembered, not returned: a real owner later in the list still wins, and
        // aliases naming different sources mark the lookup ambiguous.
        if (const auto* alias = a.kind.alias()) {
            if (alias_source && *alias_source != alias->source) {
                ambiguous_aliases = true;
            }
            alias_source = alias->source;
            continue;
        }
        // Two non-alias allocations covering one address at one phase is an error, even when
        // aliases also match.
        if (owner) {
            return graph_error(fmt::format(
                "kernel operand tensor {} on tile {} at phase {} and {} has multiple owning "
                "allocations",
                tensor, tile, phase, vek::hex(address)));
        }
        owner = i;
    }
    // Precedence: a single owner, then no match at all (address treated as fixed), then the
    // ambiguity error, and only then the alias source at one level deeper.
    if (owner) {
        return ResolvedMemoryOperand{owner, tile, address, bytes};
    }
    if (!has_candidate) {
        return ResolvedMemoryOperand{std::nullopt, tile, address, bytes};
    }
    if (ambiguous_aliases) {
        return graph_error(
            fmt::format("kernel operand tensor {} on tile {} at phase {} has ambiguous aliases",
                        tensor, tile, phase));
    }
    return resolve_operand(allocations, index, *alias_source, tile, phase, address, bytes,
                           alias_depth + 1);
}

std::expected<ResolvedKernelMemoryConstraints, CompileError> resolve_memory_constraints(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs, std::size_t threads) {
    const std::span<const Allocation> allocations = schedule.allocations.values();
    // One tensor's allocations on one tile, in allocation order, without walking the tensor's
    // other tiles: the per-tile chains of the lowering index.
    const AllocationIndex index(allocations);
    return resolve_memory_constraints(index, programs, threads);
}

std::expected<ResolvedKernelMemoryConstraints, CompileError> resolve_memory_constraints(
    const AllocationIndex& index, std::span<const LoweredTileProgram> programs,
    std::size_t threads) {
    const std::span<const Allocation> allocations = index.allocations();
    const auto resolve = [&](const LoweredComputeCommand& command, const KernelOperand& operand) {
        return resolve_command_operand(allocations, index, command, operand);
    };
    // Per tile in parallel; the lowest failing tile is the one a walk in order meets.
    VEK_TRY_ASSIGN(
        auto per_tile,
        vek::parallel_map(
            programs.size(), threads,
            [&](std::size_t p) -> std::expected<ResolvedKernelMemoryConstraints, CompileError> {
                // A command repeated many times adds each distinct entry once, so the final sort
                // covers only distinct entries.
                DistinctSet<ResolvedMemoryOperand> accesses;
                DistinctSet<ResolvedMemoryClassConstraint> classes;
                DistinctSet<ResolvedMemorySeparation> separations;
                // A tile runs few distinct kernels, each many times.
                std::unordered_map<const SpecializationKey*, std::vector<KernelMemoryConstraint>>
                    constraints_of;
                std::vector<ResolvedMemoryOperand> resolved;
                // Rules name the same operands the accesses do: each is resolved once per
                // command. The answer depends on the command and operand alone, so a failure is
                // met where it was met before.
                std::array<std::optional<ResolvedMemoryOperand>, 4> memo;
                // Memoises output and inputs 0 to 2 in slots 0 to 3; a failure leaves its slot
                // empty and returns the error, and higher positions are resolved every time.
                const auto resolve_once = [&](const LoweredComputeCommand& command,
                                              const KernelOperand& operand)
                    -> std::expected<ResolvedMemoryOperand, CompileError> {
                    const auto* input = std::get_if<KernelOperand::Input>(&operand.value);
                    const word slot = input != nullptr ? input->position + 1 : 0;
                    if (slot >= memo.size()) {
                        return resolve(command, operand);
                    }
                    if (!memo[slot]) {
                        VEK_TRY_ASSIGN(memo[slot], resolve(command, operand));
                    }
                    return *memo[slot];
                };
                for (const LoweredTileStep& step : programs[p].steps) {
                    const auto* command = std::get_if<LoweredComputeCommand>(&step);
                    if (command == nullptr) {
                        continue;
                    }
                    // Memo slots depend on the previous command's tensors and addresses, so they
                    // are cleared before each command.
                    memo.fill(std::nullopt);
                    const SpecializationKey& key = command->specialization();
                    // All three operands are recorded, so a Pace command with fewer than two
                    // inputs fails here with a missing-input error.
                    if (key.abi.pace_abi() != nullptr) {
                        for (const KernelOperand& operand :
                             {KernelOperand::output(), KernelOperand::input(0),
                              KernelOperand::input(1)}) {
                            VEK_TRY_ASSIGN(const auto access, resolve_once(*command, operand));
                            accesses.insert(access);
                        }
                    }
                    // Cached by the key's address: commands sharing one key object compute its
                    // rules once, and equal keys at other addresses just compute the same rules
                    // again.
                    auto known = constraints_of.find(&key);
                    if (known == constraints_of.end()) {
                        known = constraints_of.emplace(&key, memory_constraints(key)).first;
                    }
                    for (const KernelMemoryConstraint& constraint : known->second) {
                        if (const auto* in_class =
                                std::get_if<KernelMemoryConstraint::InClass>(&constraint.value)) {
                            VEK_TRY_ASSIGN(const auto operand,
                                           resolve_once(*command, in_class->operand));
                            classes.insert({operand, in_class->memory_class});
                            continue;
                        }
                        const auto& distinct =
                            std::get<KernelMemoryConstraint::DistinctEffectiveElements>(
                                constraint.value);
                        resolved.clear();
                        for (const KernelOperand& operand : distinct.operands) {
                            VEK_TRY_ASSIGN(const auto r, resolve_once(*command, operand));
                            resolved.push_back(r);
                        }
                        // Every unordered pair becomes one separation: n operands give n(n-1)/2
                        // entries, one for the output/left rule.
                        for (word i = 0; i < resolved.size(); ++i) {
                            for (word j = i + 1; j < resolved.size(); ++j) {
                                // Ordering each pair lowest first keeps first <= second and makes
                                // (a, b) and (b, a) one set entry.
                                const auto [low, high] = std::minmax(resolved[i], resolved[j]);
                                separations.insert({low, high});
                            }
                        }
                    }
                }
                return ResolvedKernelMemoryConstraints{sorted(accesses), sorted(classes),
                                                       sorted(separations)};
            }));
    ResolvedKernelMemoryConstraints all;
    word accesses = 0;
    word classes = 0;
    word separations = 0;
    for (const auto& tile : per_tile) {
        accesses += tile.accesses.size();
        classes += tile.classes.size();
        separations += tile.separations.size();
    }
    all.accesses.reserve(accesses);
    all.classes.reserve(classes);
    all.separations.reserve(separations);
    for (auto& tile : per_tile) {
        all.accesses.insert(all.accesses.end(), tile.accesses.begin(), tile.accesses.end());
        all.classes.insert(all.classes.end(), tile.classes.begin(), tile.classes.end());
        all.separations.insert(all.separations.end(), tile.separations.begin(),
                               tile.separations.end());
        // Frees each tile's lists right after copying them, so merged tiles do not stay in memory
        // beside the merged lists.
        tile = {};
    }
    // Tiles were deduplicated only internally, so the concatenation is sorted and deduplicated
    // once more.
    return ResolvedKernelMemoryConstraints{sorted_unique(std::move(all.accesses), threads),
                                           sorted_unique(std::move(all.classes), threads),
                                           sorted_unique(std::move(all.separations), threads)};
}

}  // namespace vek_compiler

namespace {

// Folds value into seed; the shifts of seed make the result depend on the order in which fields
// are folded.
std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t std::hash<vek_compiler::ResolvedMemoryOperand>::operator()(
    const vek_compiler::ResolvedMemoryOperand& o) const noexcept {
    // An absent allocation starts the hash at 0, a present one folds its index into a seed of 1,
    // before tile, address and bytes are folded in.
    std::size_t h = o.allocation ? mix(1, *o.allocation) : 0;
    h = mix(h, o.tile);
    h = mix(h, o.address);
    return mix(h, o.bytes);
}

std::size_t std::hash<vek_compiler::ResolvedMemoryClassConstraint>::operator()(
    const vek_compiler::ResolvedMemoryClassConstraint& c) const noexcept {
    return mix(std::hash<vek_compiler::ResolvedMemoryOperand>{}(c.operand),
               static_cast<std::size_t>(c.memory_class));
}

std::size_t std::hash<vek_compiler::ResolvedMemorySeparation>::operator()(
    const vek_compiler::ResolvedMemorySeparation& s) const noexcept {
    const std::hash<vek_compiler::ResolvedMemoryOperand> h;
    return mix(h(s.first), h(s.second));
}
