#pragma once

#include <string_view>

namespace vek {

[[noreturn]] void invariant_failed(std::string_view message, const char* file, int line);

}  // namespace vek

// Always on, in every build type: a broken invariant means a wrong caller, never bad input.
#define VEK_INVARIANT(condition, message)                           \
    do {                                                            \
        if (!(condition)) [[unlikely]] {                            \
            ::vek::invariant_failed((message), __FILE__, __LINE__); \
        }                                                           \
    } while (0)
