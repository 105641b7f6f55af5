#pragma once
// memory.html: the allocator memory profile as one self-contained page, a tile at a time.
#include <string>
#include <string_view>
#include <vector>

#include "vek/package/memory_profile.hpp"
#include "vek/runtime/placement/address_space.hpp"
#include "vek/runtime/placement_road.hpp"
#include "vek/support/int.hpp"

namespace vekc {

// What the page draws besides the regions and the fixed layout (launch header, receive window,
// interleaved memory, the tail never placed into). A graph compiled without placement has none.
struct MemoryMapBands {
    struct Tile {
        // The static area runs from 0x58000 to here; 0 when it was not laid out.
        vek::u32 static_area_end = 0;
        std::vector<vek_runtime::AddressRange> generated_code;
        std::vector<vek_runtime::AddressRange> support_code;
    };
    // Indexed by logical tile; tiles past the end have no bands.
    std::vector<Tile> tiles;
    // Every tile keeps [0x58000, runtime_end) for static areas; 0 when unknown.
    vek::u32 runtime_end = 0;
};

MemoryMapBands memory_map_bands(const vek_runtime::PlacedProgram& placed);

// A failure drawn over one tile: the request and its blockers outlined, the memory it had to fit
// in shaded, and a caption above the map.
struct MemoryMapMarks {
    // An index into the profile's tiles.
    vek::word tile = 0;
    std::string caption;
    // Indices into that tile's regions.
    std::vector<vek::word> request;
    std::vector<vek::word> blockers;
    std::vector<vek_runtime::AddressRange> arenas;
};

// The page: an overview strip of every tile's peak bytes, a tile picker, and the picked tile's
// regions over phases and addresses with details on hover. Tile data is packed per tile and
// unpacked when the tile is picked, so the page of the full card stays small and quick. The URL
// fragment "#tile=N" picks logical tile N on load. When drawing is done the element #status
// carries data-status="ok" (or the script error), data-tile and data-regions, and the table
// #regions lists the drawn regions. With `marks`, rows of marked regions carry data-mark
// ("request" or "blocker"), #status carries data-marked (the number of marked regions of the
// open tile) and #failure shows the caption.
std::string memory_html(const vek_package::memory_profile::MemoryProfile& profile,
                        const MemoryMapBands& bands, std::string_view title,
                        const MemoryMapMarks* marks = nullptr);

}  // namespace vekc
