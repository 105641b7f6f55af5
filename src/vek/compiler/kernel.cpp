/*
 * Implements CommandMetadata's shared, copy-on-write map and the interner that hands equal maps a
 * single shared instance.
 */
#include "vek/compiler/kernel.hpp"

namespace vek_compiler {

CommandMetadata::CommandMetadata(Map map)
    : map_(map.empty() ? nullptr : std::make_shared<Map>(std::move(map))) {}

const CommandMetadata::Map& CommandMetadata::empty_map() {
    static const Map empty;
    return empty;
}

CommandMetadata::Map& CommandMetadata::edit() {
    if (!map_) {
        map_ = std::make_shared<Map>();
    } else if (map_.use_count() > 1) {
        map_ = std::make_shared<Map>(*map_);
    }
    return *map_;
}

CommandMetadata CommandMetadataInterner::intern(CommandMetadata::Map map) {
    const auto it = known_.find(map);
    if (it != known_.end()) {
        return it->second;
    }
    CommandMetadata shared(map);
    known_.emplace(std::move(map), shared);
    return shared;
}

}  // namespace vek_compiler
