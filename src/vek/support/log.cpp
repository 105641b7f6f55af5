/*
 * Keeps one process-wide sink behind a mutex, plus an atomic minimum level read without the lock
 * by enabled(). set_sink replaces both under the lock, and emit checks both again under the lock
 * before calling the sink. CaptureSink installs a sink that appends to its own shared state, and
 * silences logging when destroyed.
 */
#include "vek/support/log.hpp"

#include <cstdio>

namespace vek::log {

namespace {

// Above every Level value, so nothing passes while no sink is installed.
constexpr int SILENT = 1 << 20;

std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

Sink& current_sink() {
    static Sink sink;
    return sink;
}

}  // namespace

namespace detail {

std::atomic<int> minimum_level{SILENT};

void emit(Event event) {
    std::lock_guard lock(sink_mutex());
    // Checked again under the lock: the sink may have been emptied or its level raised since the
    // caller's enabled() check.
    if (current_sink() && static_cast<int>(event.level) >= minimum_level.load()) {
        current_sink()(event);
    }
}

}  // namespace detail

std::string_view level_name(Level level) {
    return level == Level::Debug ? "DEBUG" : "INFO";
}

const std::string* Event::field(std::string_view key) const {
    for (const Field& f : fields) {
        if (f.key == key) {
            return &f.value;
        }
    }
    return nullptr;
}

void set_sink(Sink sink, Level minimum) {
    std::lock_guard lock(sink_mutex());
    const bool active = static_cast<bool>(sink);
    current_sink() = std::move(sink);
    // An empty sink resets the level to SILENT, so enabled() turns false and VEK_LOG builds no
    // fields.
    detail::minimum_level.store(active ? static_cast<int>(minimum) : SILENT);
}

Sink stderr_sink() {
    return [](const Event& event) {
        std::string line =
            fmt::format("{} {}: {}", level_name(event.level), event.target, event.message);
        for (const Field& f : event.fields) {
            line += fmt::format(" {}={}", f.key, f.value);
        }
        line += '\n';
        std::fputs(line.c_str(), stderr);
    };
}

CaptureSink::CaptureSink(Level minimum) : state_(std::make_shared<State>()) {
    set_sink(
        [state = state_](const Event& event) {
            std::lock_guard lock(state->mutex);
            state->events.push_back(event);
        },
        minimum);
}

CaptureSink::~CaptureSink() {
    // Clears whatever sink is installed, not just this one.
    set_sink(nullptr);
}

std::vector<Event> CaptureSink::events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
}

std::vector<Event> CaptureSink::events_with(std::string_view message) const {
    std::vector<Event> out;
    // events() returns a copy, so moving events out of it leaves the captured list intact.
    for (Event& e : events()) {
        if (e.message == message) {
            out.push_back(std::move(e));
        }
    }
    return out;
}

}  // namespace vek::log
