#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "vek/compiler/allocation.hpp"

namespace vek_compiler {

// Bytes a Pace f16 kernel reads past the end of its left operand.
inline constexpr u32 PACE_F16_LEFT_ACCESS_TAIL_BYTES = 16;

// How a kernel addresses its memory operands; slots are 0 = output, 1 = left, 2 = right.
struct KernelAbi {
    struct Generic {
        friend bool operator==(const Generic&, const Generic&) = default;
    };
    struct Pace {
        bool interleaved_right = false;
        std::array<u32, 3> operand_bytes{};
        std::array<u32, 3> access_tail_bytes{};
        friend bool operator==(const Pace&, const Pace&) = default;
    };

    std::variant<Generic, Pace> value;

    static KernelAbi generic() { return {Generic{}}; }
    static KernelAbi pace(u32 output_bytes, u32 left_bytes, u32 right_bytes,
                          bool interleaved_right) {
        return {Pace{interleaved_right, {output_bytes, left_bytes, right_bytes}, {0, 0, 0}}};
    }
    static KernelAbi pace_with_left_access_tail(u32 output_bytes, u32 left_bytes, u32 right_bytes,
                                                u32 left_access_tail_bytes,
                                                bool interleaved_right) {
        return {Pace{interleaved_right,
                     {output_bytes, left_bytes, right_bytes},
                     {0, left_access_tail_bytes, 0}}};
    }
    const Pace* pace_abi() const { return std::get_if<Pace>(&value); }
    friend bool operator==(const KernelAbi&, const KernelAbi&) = default;
};

// Identity of one compiled kernel variant.
struct SpecializationKey {
    std::string operation;
    std::vector<word> shape;
    u8 worker_count = 0;
    std::string role;
    u32 alignment = 0;
    KernelAbi abi;
    friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;
};

// A kernel command's metadata, name to value. Millions of commands carry a few thousand distinct
// maps, so copies share one map; editing copies it first when another command shares it.
class CommandMetadata {
  public:
    using Map = std::map<std::string, std::string>;
    using const_iterator = Map::const_iterator;

    CommandMetadata() = default;
    // NOLINTNEXTLINE(google-explicit-constructor): a map is the natural way to write one.
    CommandMetadata(Map map);
    CommandMetadata(std::initializer_list<Map::value_type> entries)
        : CommandMetadata(Map(entries)) {}

    const Map& map() const { return map_ ? *map_ : empty_map(); }
    const_iterator begin() const { return map().begin(); }
    const_iterator end() const { return map().end(); }
    const_iterator find(const std::string& name) const { return map().find(name); }
    bool contains(const std::string& name) const { return map().contains(name); }
    const std::string& at(const std::string& name) const { return map().at(name); }
    word size() const { return map().size(); }
    bool empty() const { return map().empty(); }

    Map& edit();
    std::string& operator[](const std::string& name) { return edit()[name]; }
    template <class... Args>
    auto emplace(Args&&... args) {
        return edit().emplace(std::forward<Args>(args)...);
    }

    friend bool operator==(const CommandMetadata& a, const CommandMetadata& b) {
        return a.map_ == b.map_ || a.map() == b.map();
    }
    friend bool operator==(const CommandMetadata& a, const Map& b) { return a.map() == b; }

  private:
    static const Map& empty_map();
    std::shared_ptr<Map> map_;
};

// Hands out one shared CommandMetadata per distinct map.
class CommandMetadataInterner {
  public:
    CommandMetadata intern(CommandMetadata::Map map);

  private:
    std::map<CommandMetadata::Map, CommandMetadata> known_;
};

// Millions of commands read one or two tensors and take at most one argument: their lists live
// inline, in the space a vector's pointers would take, and only longer lists go to the heap.
using CommandInputs = absl::InlinedVector<TensorId, 2>;
using CommandArguments = absl::InlinedVector<u32, 4>;

// One kernel invocation on one tile. Shared immutably between phases and lowered programs.
struct KernelCommand {
    u16 tile = 0;
    CommandInputs inputs;
    CommandArguments arguments;
    std::shared_ptr<const SpecializationKey> specialization;
    TensorId output;
    CommandMetadata metadata;
};

struct GemmDataType {
    struct F16 {
        friend bool operator==(const F16&, const F16&) = default;
    };
    struct F16F8Weights {
        i8 scale = 0;
        friend bool operator==(const F16F8Weights&, const F16F8Weights&) = default;
    };
    struct F8F143 {
        i8 input_scale = 0;
        i8 weight_scale = 0;
        friend bool operator==(const F8F143&, const F8F143&) = default;
    };
    struct F32 {
        friend bool operator==(const F32&, const F32&) = default;
    };

    std::variant<F16, F16F8Weights, F8F143, F32> value;

    u32 weight_element_bytes() const {
        static constexpr u32 BYTES[] = {2, 1, 1, 4};
        return BYTES[value.index()];
    }
    friend bool operator==(const GemmDataType&, const GemmDataType&) = default;
};

}  // namespace vek_compiler
