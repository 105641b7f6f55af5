#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

#if defined(__SANITIZE_THREAD__)
#define VEK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEK_TSAN 1
#endif
#endif

#ifdef VEK_TSAN
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace vek {
namespace detail {

// TBB hands tasks to its threads inside libtbb, where ThreadSanitizer cannot see it: without these
// edges, every read of data the caller prepared, and the caller's read of the results, looks like a
// race. A task acquires what the caller released before the call, and the caller acquires what
// the tasks released when the call returns. Tasks never acquire from one another, so a race
// between two tasks is still reported. Nothing outside a ThreadSanitizer build.
struct ThreadEdges {
    char start = 0;
    char end = 0;
    void before_tasks() { release(&start); }
    void task_begins() { acquire(&start); }
    void task_ends() { release(&end); }
    void after_tasks() { acquire(&end); }

  private:
#ifdef VEK_TSAN
    static void acquire(char* address) {
        __tsan_acquire(address);
    }
    static void release(char* address) {
        __tsan_release(address);
    }
#else
    static void acquire(char*) {}
    static void release(char*) {}
#endif
};

}  // namespace detail

// Runs task(i) for every i in [0, count) on at most `threads` threads (0: all cores), for work
// that cannot fail.
template <class Task>
void parallel_for(std::size_t count, std::size_t threads, Task&& task) {
    if (threads == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            task(i);
        }
        return;
    }
    detail::ThreadEdges edges;
    auto body = [&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              edges.task_begins();
                              for (std::size_t i = r.begin(); i != r.end(); ++i) {
                                  task(i);
                              }
                              edges.task_ends();
                          });
    };
    edges.before_tasks();
    if (threads == 0) {
        body();
    } else {
        tbb::task_arena arena(static_cast<int>(threads));
        arena.execute(body);
    }
    edges.after_tasks();
}

// Empties `items`, freeing each element on the pool: for per-tile results that hold millions of
// heap blocks between them.
template <class T>
void parallel_release(std::vector<T>& items, std::size_t threads) {
    parallel_for(items.size(), threads, [&](std::size_t i) { items[i] = T{}; });
    items = {};
}

// Runs task(i) for i in [0, count) on a work-stealing pool of at most `threads` threads (0: all
// cores) and returns the results in index order. `task` returns std::expected<T, E>.
//
// Fail fast, deterministically: a task is skipped only once a task of a lower index has failed, so
// every index below the lowest failure runs and the error returned is always that of the lowest
// failing index, whatever the scheduling.
template <class Task>
auto parallel_map(std::size_t count, std::size_t threads, Task&& task)
    -> std::expected<std::vector<typename std::invoke_result_t<Task&, std::size_t>::value_type>,
                     typename std::invoke_result_t<Task&, std::size_t>::error_type> {
    using Result = std::invoke_result_t<Task&, std::size_t>;
    using T = typename Result::value_type;
    using E = typename Result::error_type;

    std::vector<std::optional<T>> values(count);
    std::vector<std::optional<E>> errors(count);
    std::atomic<std::size_t> lowest_failure{count};

    auto run = [&](std::size_t i) {
        if (i > lowest_failure.load(std::memory_order_acquire)) {
            return;
        }
        Result result = task(i);
        if (result) {
            values[i].emplace(std::move(*result));
            return;
        }
        errors[i].emplace(std::move(result).error());
        std::size_t seen = lowest_failure.load(std::memory_order_acquire);
        while (i < seen && !lowest_failure.compare_exchange_weak(seen, i)) {
        }
    };

    parallel_for(count, threads, run);

    if (std::size_t failed = lowest_failure.load(); failed < count) {
        return std::unexpected(std::move(*errors[failed]));
    }
    std::vector<T> out;
    out.reserve(count);
    for (auto& v : values) {
        out.push_back(std::move(*v));
    }
    return out;
}

// Sorts [first, last) on at most `threads` threads (0: all cores); the order of equal elements is
// unspecified, as with std::sort.
template <class Iterator>
void parallel_sort(Iterator first, Iterator last, std::size_t threads) {
    if (threads == 1) {
        std::sort(first, last);
    } else if (threads == 0) {
        tbb::parallel_sort(first, last);
    } else {
        tbb::task_arena arena(static_cast<int>(threads));
        arena.execute([&] { tbb::parallel_sort(first, last); });
    }
}

}  // namespace vek
