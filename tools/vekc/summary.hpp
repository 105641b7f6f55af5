#pragma once
// Figures of one compile, for people (stdout) and for tools (summary.json).
#include <string>
#include <vector>

#include "vek/support/int.hpp"

namespace vekc {

std::string min_median_max(std::vector<vek::u64> values);

}  // namespace vekc
