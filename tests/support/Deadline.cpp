#include "tests/support/Deadline.h"

#include <cstdio>
#include <cstdlib>

long deadlineScale()
{
    const char* text = std::getenv("MARLUNE_TEST_DEADLINE_SCALE");
    const long scale = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return scale > 1 ? scale : 1;
}

std::chrono::seconds scaledDeadline(std::chrono::seconds base)
{
    return base * deadlineScale();
}

void reportHangAndExit(const char* what, std::chrono::seconds limit)
{
    std::fprintf(stderr, "FATAL: %s did not finish within %lld s; a thread is stuck, aborting the test run\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(3);
}

Watchdog::Watchdog(const char* what, std::chrono::seconds timeout)
    : guard([this, what, limit = scaledDeadline(timeout)] {
          std::unique_lock<std::mutex> lock(mutex);
          if (!disarmed.wait_for(lock, limit, [this] { return done; }))
              reportHangAndExit(what, limit);
      })
{
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    disarmed.notify_one();
    guard.join();
}

bool pollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               const std::function<void()>& between)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (between)
            between();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}
