#pragma once
// The host thread on which the movie player's controller and its source's demuxer and decoders
// run. Its function gets a stop token; destruction requests stop and joins, except from the
// wrapped thread itself, which cannot join itself and detaches instead.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace Libraries::Kernel {

class Thread {
public:
    struct State {
        std::atomic<bool> finished{false};
        std::atomic<uint32_t> thread_id{0};
        std::stop_source stop;
        // The end of the function, for a join that failed and waits for it instead.
        std::mutex finish_mutex;
        std::condition_variable finished_cv;
    };

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();

    // Stops and joins a previous run first. A thread that cannot be created ends the process.
    void Run(std::function<void(std::stop_token)> function);
    void Join();
    void RequestStop();
    // True from Run until the thread has been joined (a finished thread counts until then).
    bool IsJoinable();

private:
    bool IsCurrentThread() const;

    std::thread thread_;
    std::shared_ptr<State> state_;
    std::mutex join_lock_;
};

} // namespace Libraries::Kernel
