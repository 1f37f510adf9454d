/*
 * Runs indexed jobs on threads that pull indexes from a shared atomic counter, and counts usable
 * CPUs.
 */
#include "cli/WorkQueue.h"

#include <algorithm>
#include <thread>
#include <vector>

#include <sched.h>

void runWorkQueue(std::size_t count, int workers, const std::function<void(std::size_t)>& work,
                  const std::atomic<bool>& stop)
{
    std::atomic<std::size_t> next{0};
    const auto drain = [&] {
        while (!stop)
        {
            const std::size_t i = next++;
            if (i >= count)
                return;
            work(i);
        }
    };
    const auto threads = static_cast<std::size_t>(std::max(1, workers));
    std::vector<std::thread> pool;
    // The calling thread is one of the workers, so only min(threads, count) - 1 threads are
    // spawned; zero inputs spawn none.
    for (std::size_t t = 1; t < std::min(threads, count); ++t)
        pool.emplace_back(drain);
    drain();
    for (auto& thread : pool)
        thread.join();
}

int availableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    // hardware_concurrency may return 0, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}
