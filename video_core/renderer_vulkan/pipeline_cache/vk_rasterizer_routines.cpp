/*
 * Holds the decisions and small data steps behind drawing: which depth and stencil work the
 * registers call for, how user data and buffer offsets enter the push data, whether two
 * render-target keys match, and which switches the environment turns on. The switches depend on
 * processor counts that the caller reads first and passes in. The last part tracks mapped address
 * ranges and implements a reader-writer lock on one atomic word, which holds either the number of
 * reading threads or the writer mark. A per-thread table lets a thread nest its reads while being
 * counted once.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_rasterizer_routines.h"

#include <bit>
#include <cstdlib>
#include <sched.h>
#include <thread>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/env.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_regs.h"

namespace Vulkan {

namespace {

constexpr uint32_t DB_DEPTH_CONTROL = 0xA200;
constexpr uint32_t DB_RENDER_CONTROL = 0xA000;
constexpr uint32_t DB_STENCIL_CONTROL = 0xA10B;
constexpr uint32_t DB_STENCILREFMASK = 0xA10C;
constexpr uint32_t DB_STENCILREFMASK_BF = 0xA10D;
// The lowest and highest values of the three-bit compare fields: a test that never passes and one
// that always does.
constexpr uint32_t kCompareNever = 0;
constexpr uint32_t kCompareAlways = 7;

bool Bit(uint32_t value, uint32_t bit) {
    return ((value >> bit) & 1) != 0;
}

} // namespace

// Works out from the registers whether a draw needs the depth-stencil attachment and which tests
// to enable. A surface counts as present only with a nonzero read address and a format that is not
// zero, so enable bits left on without a surface have no effect.
DepthStencilUsage GetDepthStencilUsage(const AmdGpu::Liverpool::Regs& regs) {
    using PipelineRegs::Bits;
    using namespace PipelineRegs;
    const bool depth_present = regs[DB_Z_READ_BASE] != 0 && Bits(regs[DB_Z_INFO], 0, 2) != 0;
    const bool stencil_present = regs[DB_STENCIL_READ_BASE] != 0 && Bit(regs[DB_STENCIL_INFO], 0);
    const uint32_t c = regs[DB_DEPTH_CONTROL];
    const uint32_t over = regs[DB_RENDER_OVERRIDE];

    const bool depth_on = depth_present && Bit(c, 1);
    const bool depth_write = depth_on && Bit(c, 2);
    const uint32_t zfunc = Bits(c, 4, 3);
    // An enabled test that always passes and writes nothing does not need the surface. With a
    // depth surface, `c` = 0x72 has bit 1 set and zfunc 7, giving false; 0x76 adds the write bit
    // and gives true.
    bool depth_needed = depth_on && ((zfunc != kCompareAlways && !Bit(c, 30)) ||
                                     (Bit(c, 31) && zfunc != kCompareNever) || depth_write);
    const bool depth_bounds = depth_present && Bit(c, 3);

    bool stencil_needed = false;
    if (stencil_present && Bit(c, 0)) {
        const uint32_t ops = regs[DB_STENCIL_CONTROL];
        // Front writes need a nonzero write mask and at least one nonzero operation among the
        // three four-bit fields.
        const bool front_writes = Bits(regs[DB_STENCILREFMASK], 16, 8) != 0 &&
                                  (Bits(ops, 0, 4) | Bits(ops, 4, 4) | Bits(ops, 8, 4)) != 0;
        // The back face counts only when bit 7 is set; its three operation fields are tested
        // together as twelve bits.
        const bool back_used =
            Bit(c, 7) && (Bits(c, 20, 3) != kCompareAlways ||
                          (Bits(regs[DB_STENCILREFMASK_BF], 16, 8) != 0 && Bits(ops, 12, 12) != 0));
        stencil_needed = front_writes || Bits(c, 8, 3) != kCompareAlways || back_used;
    }

    // These overrides can only raise `depth_needed`, never clear it, and they do nothing unless
    // bit 29 is set.
    if (depth_present && Bit(over, 29)) {
        if (Bit(over, 27) || Bit(regs[DB_RENDER_CONTROL], 4) || Bits(over, 19, 2) != 0) {
            depth_needed = true;
        }
    }
    // Bit 28 can keep the attachment for stencil, but `stencil_test` below still follows
    // `stencil_needed` alone.
    const bool stencil_kept =
        stencil_present && Bit(over, 30) ? stencil_needed || Bit(over, 28) : stencil_needed;

    DepthStencilUsage usage;
    usage.attachment_used = depth_needed || stencil_kept || depth_bounds;
    // An enabled depth test stays on when stencil or depth bounds is the only reason the
    // attachment is used.
    usage.depth_test = depth_on && usage.attachment_used;
    usage.depth_write = depth_write;
    usage.depth_bounds_test = depth_bounds;
    usage.stencil_test = stencil_needed && usage.attachment_used;
    return usage;
}

void PushUd(const Shader::Info& info, Shader::Backend::Bindings& bindings,
            Shader::PushData& push_data) {
    PushUd(info, info.user_data, bindings, push_data);
}

// Packs the registers named in `ud_mask` into consecutive push slots, lowest register first. Slots
// continue from `bindings.user_data`, so calls that share the bindings append to one another: mask
// 0x12 with 3 slots used puts register 1 in slot 3 and register 4 in slot 4, leaving the count at
// 5.
void PushUd(const Shader::Info& info, std::span<const uint32_t> user_data,
            Shader::Backend::Bindings& bindings, Shader::PushData& push_data) {
    for (uint32_t mask = info.ud_mask; mask != 0; mask &= mask - 1) {
        const uint32_t i = static_cast<uint32_t>(std::countr_zero(mask));
        ASSERT_MSG(i < 16 && bindings.user_data < 16,
                   "PushUd: user-data register {} does not fit the 16 push slots ({} used)", i,
                   bindings.user_data);
        // A register beyond the supplied data still takes a slot, filled with zero, so the
        // registers after it keep their positions.
        push_data.ud_regs[bindings.user_data++] = i < user_data.size() ? user_data[i] : 0;
    }
}

void AddOffset(Shader::PushData& push_data, uint32_t binding, uint32_t offset) {
    ASSERT_MSG(binding < 40 && offset < 256,
               "AddOffset: buffer {} offset {} outside 40 bindings and 256 bytes", binding, offset);
    push_data.buf_offsets[binding] = static_cast<uint8_t>(offset);
}

bool RenderTargetKeyEqual(const RenderTargetKey& a, const RenderTargetKey& b) {
    // Every draw compares a key that nearly always matches: the fields' differences are
    // gathered without a branch or a library call per field.
    uint64_t differ = 0;
    for (size_t i = 0; i < a.image_ids.size(); ++i) {
        // XOR is zero only for equal values and OR keeps any set bit, so one difference anywhere
        // survives to the final test. A field affects the match only if it is folded in here.
        differ |= a.image_ids[i] ^ b.image_ids[i];
        differ |= a.view_descriptions[i] ^ b.view_descriptions[i];
        differ |= a.written[i] ^ b.written[i];
    }
    for (size_t i = 0; i < a.sample_counts.size(); ++i) {
        differ |= a.sample_counts[i] ^ b.sample_counts[i];
    }
    differ |= a.color_mask ^ b.color_mask;
    differ |= a.pipeline_flags ^ b.pipeline_flags;
    differ |= a.registration_generation ^ b.registration_generation;
    differ |= a.db_depth_control ^ b.db_depth_control;
    differ |= a.depth_present ^ b.depth_present;
    differ |= a.stencil_present ^ b.stencil_present;
    return differ == 0;
}

// Builds one line such as "state samples c4,4 d4 r4 equal shading 0 | stencil t1 w0 c0 | zclear
// none | ds - | fb 0 | area 1920x1080". Verdicts and clear sources are range-checked before they
// index the name tables; no color targets print as "c0".
std::string DescribePassState(const PassRecord& pass) {
    static constexpr const char* kVerdicts[] = {"equal", "mixed-amd", "mixed-nv", "forced-equal"};
    static constexpr const char* kClears[] = {"none", "register", "htile"};
    const auto digit = [](uint8_t flag) { return static_cast<char>('0' + flag); };
    std::string text = "state samples c";
    if (pass.color_samples.empty()) {
        text += '0';
    }
    for (size_t i = 0; i < pass.color_samples.size(); ++i) {
        text += fmt::format("{}{}", i ? "," : "", pass.color_samples[i]);
    }
    fmt::format_to(std::back_inserter(text), " d{} r{} {} shading {}", pass.depth_samples,
                   pass.pipeline_samples,
                   pass.sample_verdict < 4 ? kVerdicts[pass.sample_verdict] : "?",
                   digit(pass.per_sample_shading));
    fmt::format_to(std::back_inserter(text), " | stencil t{} w{} c{}", digit(pass.stencil_test),
                   digit(pass.stencil_write), digit(pass.stencil_clear));
    text += " | zclear ";
    text += pass.depth_clear_source < 3 ? kClears[pass.depth_clear_source] : "none";
    text += " | ds ";
    text += pass.depth_layout.empty() ? std::string("-") : pass.depth_layout;
    fmt::format_to(std::back_inserter(text), " | fb {} | area {}x{}", digit(pass.feedback_loop),
                   pass.render_width, pass.render_height);
    // The depth size is added only when it is known and differs from the render area.
    if (pass.depth_width != 0 &&
        (pass.depth_width != pass.render_width || pass.depth_height != pass.render_height)) {
        fmt::format_to(std::back_inserter(text), " (depth {}x{})", pass.depth_width,
                       pass.depth_height);
    }
    return text;
}

ProcessorCounts ReadProcessorCounts() {
    ProcessorCounts counts;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 means the calling thread, so the count honours its CPU mask. On failure the
    // field keeps its initial value.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        counts.affinity = static_cast<uint32_t>(CPU_COUNT(&set));
    }
    counts.hardware = std::thread::hardware_concurrency();
    return counts;
}

// A nonempty setting wins, and only a leading '1' turns the pipe on. Otherwise a known affinity
// count outranks the hardware count: 16 processors with an affinity of 8 leave it off.
bool DecideDrawPipe(const char* value, const ProcessorCounts& counts) {
    if (value != nullptr && value[0] != '\0') {
        return value[0] == '1';
    }
    // The pipe adds the hand-off's work to every draw and one more busy thread: it pays only
    // with processors to spare beside the game's threads and the driver's. With 8 a frame of
    // changing draws was slower with it than without.
    constexpr uint32_t kPipeProcessors = 12;
    if (counts.affinity != 0) {
        return counts.affinity >= kPipeProcessors;
    }
    return std::max(counts.hardware, 1u) >= kPipeProcessors;
}

bool DecideTextureHelper(const char* value) {
    return value != nullptr && value[0] == '1';
}

RasterizerSwitches ReadRasterizerSwitches(const ProcessorCounts& counts) {
    RasterizerSwitches switches;
    static const bool markers = EnvFlag("DUSKREND_VK_MARKERS", false); // once per process
    switches.markers = markers;
    switches.texture_helper = DecideTextureHelper(std::getenv("DUSKREND_TEXTURE_HELPER"));
    switches.null_gpu = EnvFlag("DUSKREND_NULL_GPU", false);
    switches.draw_pipe = DecideDrawPipe(std::getenv("DUSKREND_DRAW_PIPE"), counts);
    return switches;
}

// ---- Mapped ranges and their lock.

void MappedRanges::Add(uint64_t address, uint64_t size) {
    // False for a zero size and for an end that wraps past 64 bits, either of which would make an
    // invalid interval.
    if (address + size > address) {
        set.add(boost::icl::interval<uint64_t>::right_open(address, address + size));
    }
}

void MappedRanges::Remove(uint64_t address, uint64_t size) {
    if (address + size > address) {
        set.subtract(boost::icl::interval<uint64_t>::right_open(address, address + size));
    }
}

bool MappedRanges::Contains(uint64_t address, uint64_t size) const {
    if (address + size <= address) {
        return false;
    }
    const auto it = set.find(address);
    // The whole range must lie in the one interval that holds its start. After removing [0x2000,
    // 0x3000) from [0x1000, 0x4000), a query for 0x2000 bytes at 0x1000 finds an upper bound of
    // 0x2000, below 0x3000, and fails.
    return it != set.end() && it->upper() >= address + size;
}

namespace {

// The thread's recursion count per lock it reads under; a thread nests at most a few locks.
struct RecursionSlot {
    const void* lock = nullptr;
    uint32_t depth = 0;
};
thread_local std::array<RecursionSlot, 4> recursion_slots{};

uint32_t& RecursionDepth(const void* lock) {
    RecursionSlot* empty = nullptr;
    for (RecursionSlot& slot : recursion_slots) {
        if (slot.lock == lock) {
            return slot.depth;
        }
        // The free slot is only remembered, because a later slot may already belong to this lock.
        // A slot at depth zero may be taken over by another lock.
        if (empty == nullptr && slot.depth == 0) {
            empty = &slot;
        }
    }
    ASSERT_MSG(empty != nullptr, "Mapped-range lock: a thread reads under too many locks");
    empty->lock = lock;
    return empty->depth;
}

} // namespace

// Drops what the guard held, then enters the lock. Only a thread's outermost read adds one to
// `state`; nested reads just raise the thread's own depth. That depth is thread-local, so a guard
// has to be released on the thread that acquired it, and nested guards before the outer one.
void MappedRangesLock::ReadGuard::Acquire(MappedRangesLock& lock) {
    Release();
    held = &lock;
    uint32_t& depth = RecursionDepth(&lock);
    counted = depth++ == 0;
    if (!counted) {
        return;
    }
    uint32_t seen = lock.state.load();
    for (;;) {
        if (seen & kWriter) {
            lock.state.wait(seen);
            seen = lock.state.load();
        } else if (lock.state.compare_exchange_weak(seen, seen + 1)) {
            return;
        }
    }
}

void MappedRangesLock::ReadGuard::Release() {
    if (held == nullptr) {
        return;
    }
    --RecursionDepth(held);
    // A previous value of 1 means the last reader left. Writers announce themselves before testing
    // `state`, so either this load sees one and wakes it, or the writer finds the state already
    // zero.
    if (counted && held->state.fetch_sub(1) == 1 && held->waiting_writers.load() != 0) {
        held->state.notify_all();
    }
    held = nullptr;
    counted = false;
}

MappedRangesLock::WriteGuard::WriteGuard(MappedRangesLock& lock) : lock(lock) {
    lock.waiting_writers.fetch_add(1);
    uint32_t seen = 0;
    while (!lock.state.compare_exchange_weak(seen, kWriter)) {
        // A weak exchange may fail even though the state was zero; waiting is right only when a
        // holder was seen.
        if (seen != 0) {
            lock.state.wait(seen);
        }
        // The exchange overwrote `seen` with the current state. Left that way, the next try could
        // match a reader count and put the writer mark over active readers.
        seen = 0;
    }
    lock.waiting_writers.fetch_sub(1);
}

MappedRangesLock::WriteGuard::~WriteGuard() {
    // No reader can add itself while the writer mark is set, so a plain store loses no count. Both
    // readers and writers may be asleep on the state, so all are woken.
    lock.state.store(0);
    lock.state.notify_all();
}

} // namespace Vulkan
