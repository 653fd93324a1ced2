/*
 * Runs commands one at a time, in the order they were pushed, on a single worker thread.
 * SendOnDriverQueue creates the queue on its first call and moves each command into it; Push then
 * wakes the worker, which takes from the front under the shared mutex.
 */
#include "core/libraries/videoout/driver_command_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/gpu_log.h"
#include "common/thread.h"

namespace Libraries::VideoOut {

namespace {

// Ordinary flips run here, in submission order, until the command processor's thread exists.
class CommandQueue {
public:
    CommandQueue()
        : thread([this](std::stop_token stop) {
              NameCurrentThread("duskrend:VoCmdQueue");
              for (;;) {
                  Common::UniqueFunction<void> command;
                  {
                      std::unique_lock lock{mutex};
                      // Also wakes on a stop request, but returns with an empty queue only once
                      // the commands still waiting have run.
                      ready.wait(lock, stop, [this] { return !commands.empty(); });
                      if (commands.empty()) {
                          return;
                      }
                      command = std::move(commands.front());
                      commands.pop_front();
                  }
                  // Called with the mutex released, so a command may itself push another.
                  command();
              }
          }) {}
    void Push(Common::UniqueFunction<void> command) {
        {
            std::scoped_lock lock{mutex};
            commands.push_back(std::move(command));
        }
        ready.notify_one();
    }

private:
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<Common::UniqueFunction<void>> commands;
    // Declared last, so the members it uses exist before it starts and outlive its join.
    std::jthread thread;
};

} // namespace

void SendOnDriverQueue(Common::UniqueFunction<void> command) {
    static std::once_flag once;
    std::call_once(once, [] {
        LOG_WARNING("Lib.VideoOut", "No command processor attached: flips run in order on a "
                                    "queue thread of their own");
    });
    static auto* queue = new CommandQueue;  // kept: flips may be queued until the end
    queue->Push(std::move(command));
}


} // namespace Libraries::VideoOut
