#include "vek/support/shared_string.hpp"

#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace vek {

namespace {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
        return std::hash<std::string_view>{}(text);
    }
};

// Every interned text. Never freed: records anywhere in the process may point into it, including
// static ones destroyed after any other static.
struct Pool {
    std::mutex mutex;
    std::unordered_set<std::string, TextHash, std::equal_to<>> texts;
};

Pool& pool() {
    static Pool* const shared = new Pool;
    return *shared;
}

}  // namespace

const std::string& SharedString::intern(std::string_view text) {
    // Threads intern the same few texts millions of times; each asks the locked pool only once.
    thread_local std::unordered_map<std::string_view, const std::string*> known;
    if (const auto it = known.find(text); it != known.end()) {
        return *it->second;
    }
    Pool& shared = pool();
    const std::string* kept = nullptr;
    {
        const std::lock_guard lock(shared.mutex);
        auto it = shared.texts.find(text);
        if (it == shared.texts.end()) {
            it = shared.texts.emplace(text).first;
        }
        kept = &*it;
    }
    known.emplace(*kept, kept);
    return *kept;
}

}  // namespace vek
