#pragma once

#include <compare>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "vek/compiler/allocation_index.hpp"
#include "vek/compiler/allocation_store.hpp"
#include "vek/compiler/compile_error.hpp"
#include "vek/compiler/kernel.hpp"
#include "vek/compiler/lowered_program.hpp"
#include "vek/compiler/schedule.hpp"

namespace vek_compiler {

// A memory operand of a kernel: its output, or input `position` (0 = left, 1 = right).
struct KernelOperand {
    struct Output {
        friend bool operator==(const Output&, const Output&) = default;
    };
    struct Input {
        word position = 0;
        friend bool operator==(const Input&, const Input&) = default;
    };

    std::variant<Output, Input> value;

    static KernelOperand output() { return {Output{}}; }
    static KernelOperand input(word position) { return {Input{position}}; }
    friend bool operator==(const KernelOperand&, const KernelOperand&) = default;
};

enum class KernelMemoryClass : u8 {
    // [VEK21_INTERLEAVED_MEMORY_BASE, VEK21_INTERLEAVED_MEMORY_LIMIT)
    Vek21Interleaved = 0,
};

// A static placement rule of one kernel specialisation.
struct KernelMemoryConstraint {
    struct InClass {
        KernelOperand operand;
        KernelMemoryClass memory_class = KernelMemoryClass::Vek21Interleaved;
        friend bool operator==(const InClass&, const InClass&) = default;
    };
    // Every two listed operands are touched in the same cycle and so need different elements.
    struct DistinctEffectiveElements {
        std::vector<KernelOperand> operands;
        friend bool operator==(const DistinctEffectiveElements&,
                               const DistinctEffectiveElements&) = default;
    };

    std::variant<InClass, DistinctEffectiveElements> value;
    friend bool operator==(const KernelMemoryConstraint&, const KernelMemoryConstraint&) = default;
};

std::vector<KernelMemoryConstraint> memory_constraints(const SpecializationKey& key);

// Bytes the kernel touches for `operand`: operand bytes plus access tail (1 without a memory ABI).
std::expected<u32, CompileError> operand_access_bytes(const SpecializationKey& key,
                                                      KernelOperand operand);

// One concrete operand access of one lowered command. Without `allocation` the address lies in
// no live allocation and is treated as fixed.
struct ResolvedMemoryOperand {
    std::optional<word> allocation;
    u16 tile = 0;
    u32 address = 0;
    u32 bytes = 0;
    friend auto operator<=>(const ResolvedMemoryOperand&, const ResolvedMemoryOperand&) = default;
};

struct ResolvedMemoryClassConstraint {
    ResolvedMemoryOperand operand;
    KernelMemoryClass memory_class = KernelMemoryClass::Vek21Interleaved;
    friend auto operator<=>(const ResolvedMemoryClassConstraint&,
                            const ResolvedMemoryClassConstraint&) = default;
};

// Two spans that must lie in different effective memory elements; `first` <= `second`.
struct ResolvedMemorySeparation {
    ResolvedMemoryOperand first;
    ResolvedMemoryOperand second;
    friend auto operator<=>(const ResolvedMemorySeparation&,
                            const ResolvedMemorySeparation&) = default;
};

// Each list holds distinct entries in ascending order.
struct ResolvedKernelMemoryConstraints {
    std::vector<ResolvedMemoryOperand> accesses;
    std::vector<ResolvedMemoryClassConstraint> classes;
    std::vector<ResolvedMemorySeparation> separations;
    friend bool operator==(const ResolvedKernelMemoryConstraints&,
                           const ResolvedKernelMemoryConstraints&) = default;
};

std::expected<ResolvedMemoryOperand, CompileError> resolve_command_operand(
    std::span<const Allocation> allocations, const AllocationIndex& index,
    const LoweredComputeCommand& command, KernelOperand operand);

// Finds the allocation owning `address` of `tensor` at `phase`, following aliases to their
// source tensors.
std::expected<ResolvedMemoryOperand, CompileError> resolve_operand(
    std::span<const Allocation> allocations, const AllocationIndex& index, TensorId tensor,
    u16 tile, word phase, u32 address, u32 bytes, word alias_depth);

// Resolves the constraints of every Pace command of `programs` (the schedule's lowered tile
// programs), tiles in parallel on at most `threads` threads (0: all cores); the first failing
// command in program order is reported.
std::expected<ResolvedKernelMemoryConstraints, CompileError> resolve_memory_constraints(
    const Schedule& schedule, std::span<const LoweredTileProgram> programs,
    std::size_t threads = 0);
// The same over an index of the allocations the programs were lowered from.
std::expected<ResolvedKernelMemoryConstraints, CompileError> resolve_memory_constraints(
    const AllocationIndex& index, std::span<const LoweredTileProgram> programs,
    std::size_t threads = 0);

}  // namespace vek_compiler

template <>
struct std::hash<vek_compiler::ResolvedMemoryOperand> {
    std::size_t operator()(const vek_compiler::ResolvedMemoryOperand& o) const noexcept;
};

template <>
struct std::hash<vek_compiler::ResolvedMemoryClassConstraint> {
    std::size_t operator()(const vek_compiler::ResolvedMemoryClassConstraint& c) const noexcept;
};

template <>
struct std::hash<vek_compiler::ResolvedMemorySeparation> {
    std::size_t operator()(const vek_compiler::ResolvedMemorySeparation& s) const noexcept;
};
