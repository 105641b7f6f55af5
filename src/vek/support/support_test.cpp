/*
 * Tests the support helpers: checked_cast bounds and its message, hex formatting, the log level
 * gate and capture, parallel_map order and the lowest-failure rule, parallel_for coverage,
 * parallel_sort against std::sort, and interning of SharedString across threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "vek/support/checked_cast.hpp"
#include "vek/support/hex.hpp"
#include "vek/support/int.hpp"
#include "vek/support/log.hpp"
#include "vek/support/parallel_map.hpp"
#include "vek/support/shared_string.hpp"

namespace vek {
namespace {

TEST(CheckedCast, RejectsValuesOutsideTheTargetWithTheConversionMessage) {
    // 65535 is the largest u16, so it converts; 65536 is one above and fails, as does -1 into an
    // unsigned type.
    EXPECT_EQ(checked_cast<u16>(65535u).value(), 65535);
    EXPECT_FALSE(checked_cast<u16>(65536u).has_value());
    EXPECT_FALSE(checked_cast<u32>(-1).has_value());
    EXPECT_EQ(checked_cast<u16>(70000u).error().message(),
              "out of range integral type conversion attempted");
}

TEST(Hex, PrintsLowerCaseWithoutLeadingZeros) {
    EXPECT_EQ(hex(0), "0x0");
    EXPECT_EQ(hex(0x50001), "0x50001");
    EXPECT_EQ(hex(0xABCDEF), "0xabcdef");
}

TEST(Log, SilentByDefaultAndCapturedWhileASinkIsInstalled) {
    // Starts silent: minimum_level begins at SILENT.
    EXPECT_FALSE(log::enabled(log::Level::Info));
    {
        log::CaptureSink sink(log::Level::Info);
        // A capture at Info sets the minimum to 1, so Debug (0) is turned off and the next event
        // never reaches the sink.
        EXPECT_FALSE(log::enabled(log::Level::Debug));
        VEK_DEBUG("t", "dropped");
        VEK_INFO("t", "kept", log::field("n", 3), log::field("xs", std::vector<int>{1, 2}));
        auto events = sink.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].target, "t");
        EXPECT_EQ(events[0].message, "kept");
        EXPECT_EQ(*events[0].field("n"), "3");
        // Vectors are formatted through fmt ranges as "[1, 2]".
        EXPECT_EQ(*events[0].field("xs"), "[1, 2]");
    }
    // The destructor's empty sink brings back SILENT.
    EXPECT_FALSE(log::enabled(log::Level::Info));
}

using Result = std::expected<int, std::string>;

TEST(ParallelMap, KeepsIndexOrderForEveryThreadCount) {
    // 1 takes the plain loop, 0 the default TBB pool, and 2 and 4 a task_arena of that size.
    for (std::size_t threads : {0u, 1u, 2u, 4u}) {
        auto out = parallel_map(1000, threads,
                                [](std::size_t i) -> Result { return static_cast<int>(i * i); });
        ASSERT_TRUE(out.has_value());
        for (std::size_t i = 0; i < 1000; ++i) {
            ASSERT_EQ((*out)[i], static_cast<int>(i * i));
        }
    }
}

TEST(ParallelMap, ReportsTheLowestFailingIndexWhateverTheScheduling) {
    // Twenty rounds vary the scheduling; the result must never change.
    for (int round = 0; round < 20; ++round) {
        for (std::size_t threads : {1u, 2u, 4u}) {
            auto out = parallel_map(200, threads, [](std::size_t i) -> Result {
                if (i == 150) {
                    return std::unexpected("150");
                }
                if (i == 37) {
                    // The lower failure finishes last: it must still win.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    return std::unexpected("37");
                }
                return 0;
            });
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error(), "37");
        }
    }
}

TEST(ParallelFor, VisitsEveryIndexOnceForEveryThreadCount) {
    for (std::size_t threads : {0u, 1u, 2u, 4u}) {
        std::vector<int> visits(1000, 0);
        parallel_for(visits.size(), threads, [&](std::size_t i) { ++visits[i]; });
        EXPECT_EQ(std::ranges::count(visits, 1), 1000) << threads << " threads";
    }
    // With a count of zero the task must never be called.
    parallel_for(0, 2, [](std::size_t) { FAIL() << "no index to visit"; });
}

TEST(ParallelMap, EmptyInputGivesEmptyOutput) {
    // lowest_failure starts at count, which is 0 here, so no failure is seen and the empty vector
    // is returned.
    auto out = parallel_map(0, 2, [](std::size_t) -> Result { return 1; });
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
}

// Large enough that the parallel sort splits the range; duplicates included.
TEST(ParallelSort, SortsLikeStdSortOnEveryThreadCount) {
    std::vector<u32> values(100'000);
    u32 state = 12345;
    for (u32& v : values) {
        // Linear congruential step wrapping modulo 2^32; taking % 5000 gives 100,000 values in [0,
        // 5000), which forces many duplicates.
        state = state * 1664525 + 1013904223;
        v = state % 5000;
    }
    std::vector<u32> expected = values;
    std::sort(expected.begin(), expected.end());
    for (std::size_t threads : {0u, 1u, 2u, 4u}) {
        std::vector<u32> sorted = values;
        parallel_sort(sorted.begin(), sorted.end(), threads);
        EXPECT_EQ(sorted, expected) << threads << " threads";
    }
}

}  // namespace
}  // namespace vek

TEST(SharedString, EqualTextsAreOneObjectFromAnyThread) {
    const std::string built = std::string("exchange_") + "staging";
    const vek::SharedString a("exchange_staging");
    const vek::SharedString b(built);
    // The same address shows that both texts map to one interned string.
    EXPECT_EQ(&a.str(), &b.str());
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, "exchange_staging");
    EXPECT_NE(a, vek::SharedString("home"));
    // When the pointers differ, the order falls back to the text itself: 'e' sorts before 'h'.
    EXPECT_LT(a, vek::SharedString("home"));

    const std::string* other_thread = nullptr;
    // A new thread's thread_local cache starts empty, so its lookup goes through the locked pool
    // and must find the same string.
    std::thread([&] { other_thread = &vek::SharedString(built).str(); }).join();
    EXPECT_EQ(other_thread, &a.str());

    // Empty text is never interned: its pointer stays null, equal to a default-constructed
    // SharedString.
    const vek::SharedString empty("");
    EXPECT_EQ(empty, vek::SharedString());
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(fmt::format("{}|{}", a, empty), "exchange_staging|");
}
