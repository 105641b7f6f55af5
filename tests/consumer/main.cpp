#include <cstdio>

#include "vek/compiler/allocation_index.hpp"

// Smoke test for AllocationIndex. A single home allocation at 0x5000, live from phase 0 to
// ALL_ONES, must be found for tensor 1. The test prints a message and exits with status 1 when it
// is not.
int main() {
    using namespace vek_compiler;
    const Allocation values[] = {
        {TensorId{1}, 0, 0x5000, 16, 0, vek::ALL_ONES, AllocationKind::home()}};
    AllocationIndex index(values);
    auto address = index.home_address_at(TensorId{1}, 0, 3);
    if (!address || *address != 0x5000) {
        std::puts("consumer: unexpected home address");
        return 1;
    }
    std::puts("consumer: ok");
    return 0;
}
