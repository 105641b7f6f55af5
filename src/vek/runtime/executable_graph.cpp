/*
 * Fails the build unless ExecutableGraph can be copy-constructed.
 */
#include "vek/runtime/executable_graph.hpp"

namespace vek_runtime {

static_assert(std::is_copy_constructible_v<ExecutableGraph>);

}  // namespace vek_runtime
