#pragma once
// Scripted message boxes and an install-event queue for driving the setup window's model
// without a desktop.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "setup/window/window_model.h"

namespace setup_window_test {

using setup::window::BoxAnswer;
using setup::window::BoxKind;
using setup::window::InstallEvent;

// Answers the boxes in the order given; a box beyond the script fails the test and is
// answered as dismissed (Cancel, or OK for an error box).
struct ScriptedBoxes {
    std::deque<BoxAnswer> answers;
    std::vector<std::pair<BoxKind, std::string>> asked;

    BoxAnswer Ask(BoxKind kind, const std::string& text) {
        asked.emplace_back(kind, text);
        if (answers.empty()) {
            ADD_FAILURE() << "unexpected box: " << text;
            return kind == BoxKind::Error ? BoxAnswer::Ok : BoxAnswer::Cancel;
        }
        const BoxAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// The worker's events, handed over between threads.
class EventQueue {
public:
    void Post(InstallEvent event) {
        {
            const std::lock_guard guard(lock_);
            events_.push_back(std::move(event));
        }
        ready_.notify_one();
    }
    bool WaitPop(InstallEvent& event, std::chrono::milliseconds timeout) {
        std::unique_lock guard(lock_);
        if (!ready_.wait_for(guard, timeout, [&] { return !events_.empty(); })) {
            return false;
        }
        event = std::move(events_.front());
        events_.pop_front();
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<InstallEvent> events_;
};

} // namespace setup_window_test
