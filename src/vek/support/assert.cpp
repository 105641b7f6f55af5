/*
 * Reports a broken invariant on stderr with its file and line, flushes, then aborts.
 */
#include "vek/support/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace vek {

void invariant_failed(std::string_view message, const char* file, int line) {
    std::fprintf(stderr, "vek: internal invariant broken at %s:%d: %.*s\n", file, line,
                 static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    // The flush above makes sure the message is written out before abort ends the process.
    std::abort();
}

}  // namespace vek
