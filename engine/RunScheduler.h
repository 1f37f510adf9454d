#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

/**
 * Hands out turns to run the network, shared by every engine of a process: at most a few runs at a
 * time, and among the runs waiting, the one whose stems fall due first goes first (earliest deadline
 * first). Engines that run side by side in one host (six tracks, each with its own instance) then
 * neither pile more compute threads onto the cores than there are cores, nor share them out evenly
 * while one stream is about to run dry and another still has seconds of stems in hand.
 *
 * Only engine workers wait here, never an audio thread.
 */
class RunScheduler
{
public:
    using Clock = std::chrono::steady_clock;

    /** A granted turn; the next run may go once it is destroyed. */
    class Turn
    {
    public:
        explicit Turn(RunScheduler* owner) : owner(owner) {}
        Turn(Turn&& other) noexcept : owner(std::exchange(other.owner, nullptr)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        RunScheduler* owner;
    };

    /** At most concurrentRuns runs at a time; 0 lets every run go at once (nothing is ordered). */
    explicit RunScheduler(std::size_t concurrentRuns, std::chrono::milliseconds settleTime = defaultSettleTime);

    /** Waits until no more urgent run is waiting and a turn is free. A run due more than
        relaxedSlack from now first leaves a moment (settleTime) for runs that fall due in the same
        host block to queue up, so it does not take the turn an urgent one needs. A run whose engine
        is stopping (stop set) goes at once, so stopping never waits for other engines' runs. */
    Turn waitForTurn(Clock::time_point due, const std::atomic<bool>& stop);

    /** Beyond this much time to its stems' due time, a run waits settleTime before it may go: about
        two host blocks, against seconds to spare. */
    static constexpr std::chrono::milliseconds relaxedSlack{1500};
    static constexpr std::chrono::milliseconds defaultSettleTime{20};

    /** Changes the number of runs at a time (0: no limit); waiting runs see it at once. */
    void setConcurrentRuns(std::size_t runs);

    std::size_t concurrentRuns() const;

    /** Runs waiting for a turn now. */
    std::size_t waitingRuns() const;

private:
    void finishTurn();
    using Waiting = std::multiset<std::pair<Clock::time_point, std::uint64_t>>;
    bool mayGo(Waiting::const_iterator ticket) const;

    mutable std::mutex mutex;
    std::condition_variable turnFreed;
    const std::chrono::milliseconds settleTime;
    std::size_t limit;
    std::size_t running = 0;
    std::uint64_t nextTicket = 0; // ties go to the run that asked first
    Waiting waiting; // by due time, then by ticket
};

/** Runs a process lets go at once by default: one per core (each run computes on its engine's worker
    alone), at least one. */
std::size_t defaultConcurrentRuns(unsigned cores);

/** The scheduler every engine of this process shares (defaultConcurrentRuns of the machine's cores). */
std::shared_ptr<RunScheduler> processRunScheduler();
