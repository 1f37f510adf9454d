#include "engine/RunScheduler.h"

#include <algorithm>
#include <thread>

namespace
{
// A stopping engine must not wait long for a turn it no longer needs.
constexpr auto stopCheckInterval = std::chrono::milliseconds(2);
} // namespace

RunScheduler::Turn::~Turn()
{
    if (owner != nullptr)
        owner->finishTurn();
}

RunScheduler::RunScheduler(std::size_t concurrentRuns, std::chrono::milliseconds settleTime)
    : settleTime(settleTime), limit(concurrentRuns)
{
}

bool RunScheduler::mayGo(Waiting::const_iterator ticket) const
{
    return limit == 0 || (running < limit && ticket == waiting.begin());
}

RunScheduler::Turn RunScheduler::waitForTurn(Clock::time_point due, const std::atomic<bool>& stop)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto asked = Clock::now();
    const auto settled = due - asked > relaxedSlack ? asked + settleTime : asked;
    const auto ticket = waiting.emplace(due, nextTicket++);
    while (!(mayGo(ticket) && Clock::now() >= settled) && !stop.load(std::memory_order_acquire))
        turnFreed.wait_for(lock, stopCheckInterval);
    waiting.erase(ticket);
    ++running;
    lock.unlock();
    // The next in line may be free to go too (more than one turn, or a stopping run that jumped the queue).
    turnFreed.notify_all();
    return Turn(this);
}

void RunScheduler::finishTurn()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        --running;
    }
    turnFreed.notify_all();
}

void RunScheduler::setConcurrentRuns(std::size_t runs)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        limit = runs;
    }
    turnFreed.notify_all();
}

std::size_t RunScheduler::concurrentRuns() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return limit;
}

std::size_t RunScheduler::waitingRuns() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return waiting.size();
}

std::size_t defaultConcurrentRuns(unsigned cores)
{
    return std::max(1u, cores);
}

std::shared_ptr<RunScheduler> processRunScheduler()
{
    static const auto scheduler = std::make_shared<RunScheduler>(defaultConcurrentRuns(std::thread::hardware_concurrency()));
    return scheduler;
}
