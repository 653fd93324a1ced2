// Every frame passes through the command-processor thread: it runs above the guest's threads
// (one priority level, five nice steps) where the host lets a thread raise itself, and at the
// process's own priority where it does not, never below it.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/video_core/command_processor_fixture.h"

namespace CommandProcessorTesting {
namespace {

TEST_F(CommandProcessorTest, ThreadRunsAboveTheGuestWhereTheHostAllows) {
    const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    const int raised = std::max(base - 5, -20);
    // Whether this host lets a thread raise itself: a probe thread of its own tries.
    bool allowed = false;
    std::thread([&] {
        allowed = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), raised) == 0;
    }).join();
    Liverpool& lp = Make();
    int seen = 99;
    lp.SendCommand([&seen] { seen = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); },
                   true);
    EXPECT_EQ(seen, allowed ? raised : base);
}

} // namespace
} // namespace CommandProcessorTesting
