#pragma once
// Counts how often a waiter looks at what it waits for (through a hook or its predicate), so that
// a test's signalling side can hold off until the waiter has looked a given number of times: a
// waiter that sleeps until it is woken looks once, one that polls looks again and again.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace TestSupport {

class CountedLooks {
public:
    void Look() {
        {
            std::scoped_lock lock{mutex};
            ++looks;
        }
        changed.notify_all();
    }
    // True once `count` looks were made; false after `bound` without them.
    bool WaitFor(int count, std::chrono::milliseconds bound) {
        std::unique_lock lock{mutex};
        return changed.wait_for(lock, bound, [&] { return looks >= count; });
    }
    int Looks() {
        std::scoped_lock lock{mutex};
        return looks;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int looks = 0;
};

// How long the signalling side gives a polling waiter to show itself by a second look.
inline constexpr std::chrono::milliseconds kPollShowsWithin{200};

} // namespace TestSupport
