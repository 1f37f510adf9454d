#include "engine/RunScheduler.h"
#include "tests/support/Deadline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace
{
const auto hangLimit = 20s;
const std::atomic<bool> running{false}; // "not stopping"

void waitUntilWaiting(const RunScheduler& scheduler, std::size_t n)
{
    runWithDeadline("runs asking for a turn", hangLimit, [&] {
        while (scheduler.waitingRuns() < n)
            std::this_thread::sleep_for(1ms);
    });
}
} // namespace

TEST(RunScheduler, TheRunDueFirstGoesFirst)
{
    RunScheduler scheduler(1);
    const auto now = RunScheduler::Clock::now();
    std::vector<int> order;
    std::mutex orderMutex;
    std::vector<std::thread> runs;
    {
        const auto held = scheduler.waitForTurn(now, running);
        // Asked in this order, due in another: 3 s, 1 s (overdue), 2 s, 1 s (asked later, so after the first 1 s).
        const std::vector<std::pair<int, RunScheduler::Clock::duration>> asks{{3, 3s}, {1, -1s}, {2, 2s}, {11, -1s}};
        for (const auto& [name, due] : asks)
        {
            runs.emplace_back([&, name = name, due = due] {
                const auto turn = scheduler.waitForTurn(now + due, running);
                const std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(name);
            });
            waitUntilWaiting(scheduler, runs.size());
        }
        EXPECT_TRUE(order.empty()) << "a run went while another held the only turn";
    }
    runWithDeadline("runs after the turn is freed", hangLimit, [&] {
        for (auto& run : runs)
            run.join();
    });
    EXPECT_EQ(order, (std::vector<int>{1, 11, 2, 3}));
}

TEST(RunScheduler, NeverMoreRunsAtOnceThanItsLimit)
{
    struct Case
    {
        std::size_t limit;
        int runs;
    };
    for (const Case c : {Case{1, 6}, Case{2, 6}, Case{3, 4}})
    {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit);
        RunScheduler scheduler(c.limit);
        std::atomic<int> inside{0};
        std::atomic<int> most{0};
        const int together = int(std::min<std::size_t>(c.limit, std::size_t(c.runs)));
        std::vector<std::thread> runs;
        for (int i = 0; i < c.runs; ++i)
            runs.emplace_back([&, i] {
                for (int k = 0; k < 3; ++k)
                {
                    const auto turn = scheduler.waitForTurn(RunScheduler::Clock::now() + std::chrono::milliseconds(i), running);
                    const int now = ++inside;
                    int seen = most.load();
                    while (now > seen && !most.compare_exchange_weak(seen, now))
                    {
                    }
                    // Held until as many runs as may go together are in (or a while passed), so a
                    // limit stricter than asked shows.
                    const auto until = std::chrono::steady_clock::now() + 200ms;
                    while (inside.load() < together && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(1ms);
                    --inside;
                }
            });
        runWithDeadline("runs", hangLimit, [&] {
            for (auto& run : runs)
                run.join();
        });
        EXPECT_LE(most.load(), int(c.limit));
        EXPECT_EQ(most.load(), together)
            << "runs that could have gone together were kept apart";
    }
}

TEST(RunScheduler, StoppingRunOrLiftedLimitDoesNotWait)
{
    RunScheduler scheduler(1);
    const auto held = scheduler.waitForTurn(RunScheduler::Clock::now(), running);

    const std::atomic<bool> stopping{true};
    runWithDeadline("a stopping run", hangLimit, [&] { scheduler.waitForTurn(RunScheduler::Clock::now(), stopping); });

    std::atomic<bool> went{false};
    std::thread waiting([&] {
        const auto turn = scheduler.waitForTurn(RunScheduler::Clock::now(), running);
        went = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(went.load()) << "went while the only turn was held";
    scheduler.setConcurrentRuns(0);
    runWithDeadline("a run once the limit is lifted", hangLimit, [&] { waiting.join(); });
    EXPECT_TRUE(went.load());
    EXPECT_EQ(scheduler.concurrentRuns(), 0u);
}

// Engines whose runs fall due in the same host block ask a moment apart; one with seconds to spare
// must not take the turn that one due soon needs.
TEST(RunScheduler, RunWithTimeToSpareLetsAnUrgentOneGoFirst)
{
    RunScheduler scheduler(1, 2000ms);
    std::vector<int> order;
    std::mutex orderMutex;
    std::thread relaxed([&] {
        const auto turn = scheduler.waitForTurn(RunScheduler::Clock::now() + 4s, running);
        const std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(2);
    });
    waitUntilWaiting(scheduler, 1);
    {
        const auto turn = runWithDeadline("an urgent run", hangLimit,
                                          [&] { return scheduler.waitForTurn(RunScheduler::Clock::now() + 200ms, running); });
        const std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(1);
    }
    runWithDeadline("the relaxed run", hangLimit, [&] { relaxed.join(); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RunScheduler, DefaultIsOneRunPerCore)
{
    const std::vector<std::pair<unsigned, std::size_t>> cases{{0, 1}, {1, 1}, {2, 2}, {8, 8}};
    for (const auto& [cores, runs] : cases)
        EXPECT_EQ(defaultConcurrentRuns(cores), runs) << cores << " cores";
    EXPECT_EQ(processRunScheduler(), processRunScheduler());
}
