#include "vek/compiler/allocation.hpp"

#include <limits>

namespace vek_compiler {

std::string TensorId::debug() const {
    return fmt::format("TensorId({})", value);
}

std::string AllocationKind::debug() const {
    if (const HomeAlias* a = alias()) {
        return fmt::format("HomeAlias {{ source: {} }}", a->source.debug());
    }
    if (const ExchangeStaging* s = staging()) {
        return fmt::format("ExchangeStaging {{ phase: {} }}", s->phase);
    }
    return "Home";
}

u32 Allocation::saturating_end() const {
    const u64 end = u64{address} + size;
    return end > std::numeric_limits<u32>::max() ? std::numeric_limits<u32>::max()
                                                 : static_cast<u32>(end);
}

}  // namespace vek_compiler
