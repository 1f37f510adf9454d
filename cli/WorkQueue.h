#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

/**
 * Calls work(i) for i = 0 .. count-1, each index exactly once, on `workers` threads that each take
 * the next index as soon as they are free (1 worker: on the calling thread, in order). No new index
 * is started once `stop` is true. Returns when every started call has returned; `work` must not throw.
 */
void runWorkQueue(std::size_t count, int workers, const std::function<void(std::size_t)>& work,
                  const std::atomic<bool>& stop);

/** CPUs this process may run on (its affinity mask, as a batch scheduler sets it), at least 1. */
int availableCores();
