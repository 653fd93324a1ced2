#include "runtime/fault/thread_dump.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "platform/guest_tls.h"
#include "platform/thread.h"
#include "platform/virtual_memory.h"
#include "runtime/fault/fault_handler.h"
#include "runtime/fault/signal_safe_text.h"

namespace {

constexpr uint64_t kStackHeadroom = 512;
constexpr uint32_t kCaptureTimeoutMs = 500;
constexpr size_t kMaxNameBytes = 63;
constexpr int kRsp = 4, kRbp = 5;

struct StackRegion {
    uint64_t start;
    uint64_t end;
    // The bytes about to be read and the byte 512 above the stack pointer lie in the region.
    bool allows(uint64_t address, uint64_t size, uint64_t sp) const {
        return address >= start && address + size <= end && address + size >= address &&
               sp + kStackHeadroom < end && sp >= start;
    }
};

bool read_word(uint64_t address, uint64_t* out) {
    return Platform::ReadMemorySafely(out, address, sizeof(*out));
}

} // namespace

int walk_thread_stack(const Platform::ThreadContext& context, uint64_t* frames) {
    int count = 0;
    frames[count++] = context.rip;
    Platform::MemoryRegion region;
    uint64_t sp = context.gpr[kRsp];
    uint64_t fp = context.gpr[kRbp];
    if (!Platform::QueryMemoryRegion(sp, &region) || !region.readable) {
        return count;
    }
    const StackRegion stack{region.start, region.end};
    uint64_t ip = context.rip;
    while (count < kMaxDumpFrames) {
        uint64_t next_ip = 0, next_sp = 0, next_fp = fp;
        const bool fp_usable = fp >= sp && stack.allows(fp, 16, sp);
        if (address_in_guest_image(ip) || fp_usable) {
            // Frame-pointer chain: the game's code, and host code built with frame pointers.
            uint64_t saved_fp = 0;
            if (!fp_usable || !read_word(fp, &saved_fp) || !read_word(fp + 8, &next_ip)) {
                break;
            }
            next_sp = fp + 16;
            next_fp = saved_fp;
        } else {
            // A leaf: the return address is on top of the stack.
            if (!stack.allows(sp, 8, sp) || !read_word(sp, &next_ip)) {
                break;
            }
            next_sp = sp + 8;
        }
        if (next_sp <= sp) {
            break;
        }
        frames[count++] = next_ip;
        ip = next_ip;
        sp = next_sp;
        fp = next_fp;
    }
    return count;
}

void format_thread_dump_line(const char* name, uint64_t system_id, double cpu_ms,
                             const uint64_t* frames, int frame_count, char* out, size_t size) {
    char head[160];
    std::snprintf(head, sizeof(head), "Hang:   '%s' (tid %lu, %.0f ms CPU):", name,
                  static_cast<unsigned long>(system_id), cpu_ms);
    SignalSafeText text(out, size);
    text.text(head);
    if (frame_count == 0) {
        text.text(" (no registers)");
    }
    for (int i = 0; i < frame_count; ++i) {
        char location[kLocationTextSize];
        describe_code_address(frames[i], location, sizeof(location));
        text.text(i == 0 ? " " : " < ").text(location);
    }
}

void dump_thread_stacks() {
    const uint64_t self = Platform::CurrentThreadSystemId();
    for (const uint64_t id : Platform::ListProcessThreads()) {
        if (id == self) {
            continue;
        }
        Platform::ThreadContext context;
        uint64_t frames[kMaxDumpFrames];
        int frame_count = 0;
        if (Platform::CaptureThreadContext(id, &context, kCaptureTimeoutMs)) {
            frame_count = walk_thread_stack(context, frames);
        }
        // A missing or empty name shows as '?'.
        std::string name = Platform::ThreadFullName(id).value_or(std::string());
        if (name.empty()) {
            name.assign(1, '?');
        }
        if (name.size() > kMaxNameBytes) {
            name.resize(kMaxNameBytes);
        }
        char line[kDumpLineSize];
        format_thread_dump_line(name.c_str(), id, Platform::ThreadCpuMilliseconds(id), frames,
                                frame_count, line, sizeof(line) - 1);
        std::fprintf(stderr, "%s\n", line);
    }
    std::fflush(stderr);
}
