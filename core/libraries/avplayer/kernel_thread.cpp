/*
 * Runs one function at a time on a host thread and lets its owner stop, join or restart it.
 * Wrapper and thread share a State: the thread stores its id there, by which IsCurrentThread
 * recognises a call from the thread itself, and marks its end there. Join and the destructor rely
 * on that check to avoid a self-join.
 */
#include "core/libraries/avplayer/kernel_thread.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include <sys/syscall.h>
#include <unistd.h>

#include "common/assert.h"
#include "runtime/kernel/threads/guest_thread.h"

namespace Libraries::Kernel {

namespace {

uint32_t host_thread_id() {
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

} // namespace

Thread::~Thread() {
    if (IsCurrentThread()) {
        // Destroying a std::thread that is still joinable ends the process, so it has to be
        // detached first.
        if (thread_.joinable()) {
            thread_.detach();
        }
    } else {
        RequestStop();
        Join();
    }
    state_.reset();
}

void Thread::Run(std::function<void(std::stop_token)> function) {
    if (state_ != nullptr) {
        RequestStop();
        Join();
    }
    auto state = std::make_shared<State>();
    // Under the join lock: another thread may be joining this wrapper meanwhile.
    std::lock_guard lock(join_lock_);
    state_ = state;
    try {
        // The lambda holds the State itself and not the wrapper, so a detached thread can still
        // finish after the wrapper is gone.
        thread_ = std::thread([state, function = std::move(function)] {
            state->thread_id.store(host_thread_id());
            name_host_thread("duskrend:hle");
            function(state->stop.get_token());
            {
                // Set under the mutex, so a waiter cannot test the flag, miss the notification and
                // then sleep.
                std::lock_guard finish(state->finish_mutex);
                state->finished.store(true);
            }
            state->finished_cv.notify_all();
        });
    } catch (const std::system_error& error) {
        ASSERT_MSG(false, "Could not create an HLE thread: {}", error.what());
    }
}

bool Thread::IsCurrentThread() const {
    return state_ != nullptr && state_->thread_id.load() == host_thread_id();
}

void Thread::RequestStop() {
    if (state_ != nullptr) {
        state_->stop.request_stop();
    }
}

bool Thread::IsJoinable() {
    std::lock_guard lock(join_lock_);
    return thread_.joinable();
}

void Thread::Join() {
    if (IsCurrentThread()) {
        return;
    }
    // Of two callers joining at once, the second waits here and then finds nothing joinable.
    std::lock_guard lock(join_lock_);
    if (!thread_.joinable()) {
        return;
    }
    try {
        thread_.join();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "HLE thread: join failed (%s); waiting for it to finish\n",
                     error.what());
        if (state_ != nullptr) {
            std::unique_lock finish(state_->finish_mutex);
            state_->finished_cv.wait_for(finish, std::chrono::seconds(5),
                                         [this] { return state_->finished.load(); });
        }
        if (thread_.joinable()) {
            thread_.detach();
        }
    }
}

} // namespace Libraries::Kernel
