/*
 * Builds the debug strings of tensor ids and allocation kinds. For a kind, the alias case is
 * tested first, then staging, and anything else prints as Home.
 */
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

}  // namespace vek_compiler
