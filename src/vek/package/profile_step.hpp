#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vek/support/int.hpp"

namespace vek_package {

using namespace vek;

enum class ProfileStepKind : u8 { Exchange = 0, Compute = 1, Synchronization = 2, Idle = 3 };

// One key/value annotation of a profiled step; values are stored as text.
struct ProfileMetadata {
    std::string name;
    std::string value;
    friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

// Numbers render in decimal, flags as "true"/"false", text as itself.
template <class Value>
ProfileMetadata profile_metadata(std::string name, const Value& value) {
    return ProfileMetadata{std::move(name), fmt::format("{}", value)};
}

// One profiled step of a tile, in execution order.
struct ProfileStep {
    std::string operation;
    // Kernel operation name of compute steps; empty otherwise.
    std::string kernel;
    std::vector<ProfileMetadata> metadata;
    u32 local_index = 0;
    u32 phase = 0;
    // Exchange epoch within the phase; 0 for compute and idle steps.
    u32 epoch = 0;
    ProfileStepKind kind = ProfileStepKind::Exchange;
    friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// Where one lowered step takes its cycle samples.
struct ProfileBoundary {
    // Right after the synchronisation that opens this exchange step.
    bool after_sync = false;
    // When the step ends.
    bool after_step = false;
    friend bool operator==(const ProfileBoundary&, const ProfileBoundary&) = default;
};

enum class ProfileGranularity : u8 { Graph = 0, Region = 1, Phase = 2, Step = 3 };

// A named run of phases for coarse profiles.
struct StaticProfileRegion {
    // Half-open range [start, end) of phase indices.
    struct Phases {
        word start = 0;
        word end = 0;
        friend bool operator==(const Phases&, const Phases&) = default;
    };

    std::string name;
    Phases phases;
    friend bool operator==(const StaticProfileRegion&, const StaticProfileRegion&) = default;
};

}  // namespace vek_package
