#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vek::log {

enum class Level { Debug = 0, Info = 1 };

std::string_view level_name(Level level);

struct Field {
    std::string key;
    std::string value;
    friend bool operator==(const Field&, const Field&) = default;
};

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of the first field named `key`, or nullptr.
    const std::string* field(std::string_view key) const;
};

using Sink = std::function<void(const Event&)>;

namespace detail {
// Lowest level that reaches the sink; above every level while no sink is installed.
extern std::atomic<int> minimum_level;
void emit(Event event);
}  // namespace detail

// Process-wide: installs `sink` for events at `minimum` and above. An empty sink silences logging.
void set_sink(Sink sink, Level minimum = Level::Debug);

inline bool enabled(Level level) {
    return static_cast<int>(level) >= detail::minimum_level.load(std::memory_order_relaxed);
}

// Formats a field value as its display form; ranges print as "[a, b]".
template <class T>
Field field(std::string key, const T& value) {
    return Field{std::move(key), fmt::format("{}", value)};
}

template <class... Fields>
void emit(Level level, std::string_view target, std::string_view message, Fields&&... fields) {
    detail::emit(Event{level, std::string(target), std::string(message),
                       std::vector<Field>{std::forward<Fields>(fields)...}});
}

// A stderr sink for the command-line tools: "LEVEL target: message key=value ...".
Sink stderr_sink();

// Installs a capturing sink for the lifetime of the object and restores silence afterwards.
class CaptureSink {
  public:
    explicit CaptureSink(Level minimum = Level::Debug);
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    std::vector<Event> events() const;
    std::vector<Event> events_with(std::string_view message) const;

  private:
    struct State {
        mutable std::mutex mutex;
        std::vector<Event> events;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vek::log

// Disabled events cost one relaxed load and a branch: fields are built only when enabled.
#define VEK_LOG(level, target, message, ...)                                     \
    do {                                                                         \
        if (::vek::log::enabled(level)) [[unlikely]] {                           \
            ::vek::log::emit(level, target, message __VA_OPT__(, ) __VA_ARGS__); \
        }                                                                        \
    } while (0)

#define VEK_DEBUG(target, message, ...) \
    VEK_LOG(::vek::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VEK_INFO(target, message, ...) \
    VEK_LOG(::vek::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
