#include "summary.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vekc {

std::string min_median_max(std::vector<vek::u64> values) {
    if (values.empty()) {
        return "-";
    }
    std::ranges::sort(values);
    return fmt::format("{} / {} / {}", values.front(), values[values.size() / 2], values.back());
}

}  // namespace vekc
