#pragma once
// A private X display for window tests, without the Vulkan harness's headers.
#include <string>

#include <sys/types.h>

namespace VulkanTest {

// An Xvfb server on a display it picks itself; DISPLAY points at it while the
// object lives. A fatal test failure when Xvfb is missing or does not come up. A server
// that has not ended `stop_timeout_ms` after SIGTERM is killed.
class XvfbDisplay {
public:
    explicit XvfbDisplay(int stop_timeout_ms = 10000);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Name() const { return name_; }
    pid_t ServerPid() const { return pid_; }

private:
    int stop_timeout_ms_;
    pid_t pid_ = -1;
    bool ready_ = false;
    std::string name_;
    std::string old_display_;
    bool had_display_ = false;
};

} // namespace VulkanTest
