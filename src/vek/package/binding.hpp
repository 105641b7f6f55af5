#pragma once

#include <string>
#include <vector>

#include "vek/support/int.hpp"

namespace vek_package {

using namespace vek;

// One piece of a binding's bytes and where it lives; `tile` is a physical tile number.
struct RegionSlice {
    u32 tile = 0;
    u32 tile_address = 0;
    u64 file_offset = 0;
    u64 size = 0;
    friend bool operator==(const RegionSlice&, const RegionSlice&) = default;
};

// One named host-visible tensor.
struct Binding {
    std::string name;
    std::string dtype;
    std::vector<u32> shape;
    std::vector<RegionSlice> slices;
    friend bool operator==(const Binding&, const Binding&) = default;
};

// One piece of host-side data of a host call.
struct HostSlice {
    u32 page = 0;
    u64 page_offset = 0;
    u64 file_offset = 0;
    u64 size = 0;
    friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

}  // namespace vek_package
