/*
 * Implements the video output calls that the game makes, on top of one process-wide driver and
 * presenter. RegisterLib must run first; until then no port can be found and calls that need one
 * return an error. The game then opens a port, registers its buffers and submits flips, either
 * directly or through a GPU interrupt that submits the flip later. Threads share a port's state
 * under two locks: flip_mutex guards the flip status and flip event list, label_mutex the buffer
 * labels, vblank status and vblank event list.
 */
#include "core/libraries/videoout/video_out.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/assert.h"
#include "common/env.h"
#include "core/libraries/kernel/equeue.h"
#include "core/platform/interrupt_table.h"
#include "runtime/game/game_patches.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/settings/settings_store.h"

namespace Libraries::VideoOut {

namespace {

constexpr int16_t kVideoOutFilter = -13;
// These two idents tie the event code together: AddEvent stores one in the record, ListOf picks
// the port's list by it, and VideoOutEventId translates it for the game.
constexpr uint64_t kFlipIdent = 6;
constexpr uint64_t kVblankIdent = 7;

// Leaked on purpose: the vblank and present threads run until the process ends, so no static
// destructor may take the driver from under them. A second registration replaces it.
VideoOutDriver* g_driver = nullptr;
// Borrowed from the caller of RegisterLib, which must keep it alive while calls can arrive. It is
// set before g_driver, so whoever has found a port also has a presenter.
FramePresenter* g_presenter = nullptr;
void (*g_flip_hook)() = game_patches_on_flip;

VideoOutPort* PortOf(int32_t handle) {
    return g_driver != nullptr ? g_driver->GetPort(handle) : nullptr;
}

// Adds the open check that PortOf leaves out. Buffer registration and resolution queries need an
// open port, while flips, events and status calls go through PortOf alone.
VideoOutPort* OpenPortOf(int32_t handle) {
    VideoOutPort* port = PortOf(handle);
    return port != nullptr && port->is_open ? port : nullptr;
}

// A port's flip or vblank event handles with the lock that guards them.
struct EventList {
    std::vector<uint64_t>& handles;
    std::mutex& mutex;
};

// The caller must hold the returned mutex while it touches the handles. Vblank events have no lock
// of their own and share label_mutex with the labels and the vblank status.
EventList ListOf(VideoOutPort& port, uint64_t ident) {
    if (ident == kFlipIdent) {
        return {port.flip_events, port.flip_mutex};
    }
    return {port.vblank_events, port.label_mutex};
}

int32_t AddEvent(int64_t queue_handle, int32_t handle, void* udata, uint64_t ident) {
    LOG_INFO("Lib.VideoOut", "handle = {}", handle);
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    // The queue is looked up by the low 32 bits of its handle, but the list below keeps all 64,
    // and RemoveEvent compares that full value.
    const auto queue = Kernel::FindEventQueue(static_cast<int32_t>(queue_handle));
    if (!queue) {
        return kErrorInvalidEventQueue;
    }
    Kernel::KernelEvent event;
    event.record.ident = ident;
    event.record.filter = kVideoOutFilter;
    event.record.flags = Kernel::EV_ADD;
    event.record.udata = reinterpret_cast<uint64_t>(udata);
    event.owner = port;
    queue->AddEvent(std::move(event));
    // The event is already on the queue when its handle enters the list, so a handle found there
    // refers to a queue that has been given the event.
    const EventList list = ListOf(*port, ident);
    std::scoped_lock lock{list.mutex};
    list.handles.push_back(static_cast<uint64_t>(queue_handle));
    return 0;
}

int32_t RemoveEvent(int64_t queue_handle, int32_t handle, uint64_t ident) {
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    const auto queue = Kernel::FindEventQueue(static_cast<int32_t>(queue_handle));
    if (!queue) {
        return kErrorInvalidEventQueue;
    }
    // Undoes AddEvent in the same order: first the queue's event, found by ident and filter, then
    // the port's handle. A handle that is not in the list is no error.
    queue->RemoveEvent(ident, kVideoOutFilter);
    const EventList list = ListOf(*port, ident);
    std::scoped_lock lock{list.mutex};
    const auto it =
        std::find(list.handles.begin(), list.handles.end(), static_cast<uint64_t>(queue_handle));
    if (it != list.handles.end()) {
        list.handles.erase(it);
    }
    return 0;
}

int32_t InternalSize(const char* name, int32_t fallback) {
    return EnvInt(name, fallback);
}

} // namespace

void SetFlipHookForTesting(void (*hook)()) {
    g_flip_hook = hook != nullptr ? hook : game_patches_on_flip;
}

void RegisterLib(HleSymbolResolver* resolver, FramePresenter& presenter,
                 AmdGpu::Liverpool* command_processor, const VblankSources* vblank) {
    // Being static, both sizes are settled by the first registration. A later one reuses them even
    // if the environment or the render size has changed since.
    static const int32_t width = InternalSize("DUSKREND_INTERNAL_WIDTH", GetRenderWidth());
    static const int32_t height = InternalSize("DUSKREND_INTERNAL_HEIGHT", GetRenderHeight());
    delete g_driver;
    // Cleared before the new driver is built, so that a lookup made during its construction finds
    // null and not the deleted object.
    g_driver = nullptr;
    g_presenter = &presenter;
    g_driver = new VideoOutDriver(width, height, presenter, vblank, command_processor);
// The included list expands this macro for each export, registering the function's address under
// its nid. A new export is added to that list, not here.
#define VIDEOOUT_EXPORT(function, nid)                                                             \
    LibraryRegistrar(resolver, nid, "libSceVideoOut", "libSceVideoOut", 0,                        \
                     reinterpret_cast<void*>(&function));
#include "core/libraries/videoout/video_out_exports.inc"
#undef VIDEOOUT_EXPORT
}

VideoOutDriver* Driver() {
    return g_driver;
}

uint32_t GetPSFAttributes(const GpuGameInfo& info) {
    ASSERT(info.set);
    return info.attribute;
}

int32_t sceVideoOutOpen(int32_t, int32_t bus_type, int32_t index, const void* parameter) {
    LOG_INFO("Lib.VideoOut", "called");
    ASSERT(bus_type == 0);
    if (index != 0) {
        LOG_ERROR("Lib.VideoOut", "Index != 0");
        return kErrorInvalidValue;
    }
    // A missing driver is treated like a driver without a free port: both give a negative handle
    // and the busy error.
    const int32_t handle = g_driver != nullptr ? g_driver->Open(parameter) : -1;
    if (handle < 0) {
        LOG_ERROR("Lib.VideoOut", "All available handles are open");
        return kErrorResourceBusy;
    }
    return handle;
}

// Reports success for whatever handle it is given, and also when there is no driver.
int32_t sceVideoOutClose(int32_t handle) {
    if (g_driver != nullptr) {
        g_driver->Close(handle);
    }
    return 0;
}

int32_t sceVideoOutRegisterBuffers(int32_t handle, int32_t start_index,
                                   const uint64_t* addresses, int32_t buffer_num,
                                   const BufferAttribute* attribute) {
    // The pointers are checked before the handle, so a call with both wrong gets the address
    // error. The index range is passed on without a check here and is left to the driver.
    if (addresses == nullptr || attribute == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Addresses are null");
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = OpenPortOf(handle);
    if (port == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Invalid handle = {}", handle);
        return kErrorInvalidHandle;
    }
    return g_driver->RegisterBuffers(port, start_index, addresses, buffer_num, attribute);
}

int32_t sceVideoOutUnregisterBuffers(int32_t handle, int32_t group_index) {
    VideoOutPort* port = OpenPortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    return g_driver->UnregisterBuffers(port, group_index);
}

int32_t ChangeGroupAttribute(int32_t handle, int32_t group_index,
                             const BufferAttribute* attribute) {
    // The order is the reverse of sceVideoOutRegisterBuffers: a bad handle is reported before a
    // null attribute.
    VideoOutPort* port = OpenPortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    if (attribute == nullptr) {
        return kErrorInvalidAddress;
    }
    return g_driver->ChangeBufferAttribute(port, group_index, attribute);
}

// Only fills in the caller's structure; nothing reaches a port until the structure is passed to a
// registration or change call. The option and reserved fields are zeroed, so no old contents
// remain in them.
void sceVideoOutSetBufferAttribute(BufferAttribute* attribute, uint32_t pixel_format,
                                   uint32_t tiling_mode, uint32_t aspect_ratio, uint32_t width,
                                   uint32_t height, uint32_t pitch_in_pixel) {
    LOG_INFO("Lib.VideoOut",
             "pixelFormat = {}, tilingMode = {}, aspectRatio = {}, width = {}, height = {}, "
             "pitchInPixel = {}",
             GetPixelFormatString(pixel_format), tiling_mode, aspect_ratio, width, height,
             pitch_in_pixel);
    if (attribute == nullptr) {
        return;
    }
    *attribute = BufferAttribute{.pixel_format = pixel_format,
                                 .tiling_mode = tiling_mode,
                                 .aspect_ratio = aspect_ratio,
                                 .width = width,
                                 .height = height,
                                 .pitch_in_pixel = pitch_in_pixel,
                                 .option = 0,
                                 .reserved0 = 0,
                                 .reserved1 = 0};
}

int32_t sceVideoOutGetResolutionStatus(int32_t handle, ResolutionStatus* status) {
    LOG_INFO("Lib.VideoOut", "called");
    if (status == nullptr) {
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = OpenPortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    std::memcpy(status, &port->resolution, sizeof(ResolutionStatus));
    return 0;
}

int32_t sceVideoOutGetDeviceCapabilityInfo_(int32_t, uint64_t* capability) {
    if (capability == nullptr) {
        return kErrorInvalidAddress;
    }
    *capability = 0;
    // HDR is offered only if both the display and the game support it. The game's attributes are
    // read last, so the assertion that they have been filled is reached only on an HDR display.
    if (g_presenter != nullptr && g_presenter->HdrSupported() &&
        (GetPSFAttributes(gpu_game_info()) & kPsfAttributeHdr) != 0) {
        *capability |= kCapabilityHdr;
    }
    return 0;
}

int32_t sceVideoOutConfigureOutputMode_(int32_t handle, uint32_t reserved, const void* mode,
                                        const void*) {
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    if (reserved != 0) {
        return kErrorInvalidValue;
    }
    if (mode == nullptr) {
        return kErrorInvalidAddress;
    }
    uint8_t colour_mode = 0;
    // The colour mode is the single byte at offset 6, so the structure must be at least 7 bytes
    // long. One filled by sceVideoOutModeSetAny_ with size 16 has 0xFF there and therefore selects
    // SDR.
    std::memcpy(&colour_mode, static_cast<const uint8_t*>(mode) + 6, 1);
    if (colour_mode == 0xFF) {
        port->hdr_output = false;
    } else if (colour_mode == 0x0C) {
        // A game without the HDR attribute still gets success, but the port keeps its previous
        // mode. The line printed below shows the mode in force, not the one requested.
        if ((GetPSFAttributes(gpu_game_info()) & kPsfAttributeHdr) != 0) {
            port->hdr_output = true;
        }
    } else {
        return kErrorInvalidValue;
    }
    std::printf("VideoOut: game set output mode %s\n",
                port->hdr_output ? "HDR (BT.2020 PQ)" : "SDR");
    std::fflush(stdout);
    return 0;
}

void sceVideoOutModeSetAny_(void* mode, uint32_t size) {
    if (mode == nullptr) {
        return;
    }
    std::memset(mode, 0xFF, size);
    // The first four bytes carry the structure's size over the 0xFF fill: size 16 leaves 16 in
    // bytes 0 to 3 and 0xFF in bytes 4 to 15. A smaller buffer has no room for it and keeps the
    // plain fill.
    if (size >= sizeof(uint32_t)) {
        std::memcpy(mode, &size, sizeof(size));
    }
}

int32_t sceVideoOutColorSettingsSetGamma_(float* settings, float gamma) {
    if (settings == nullptr) {
        return kErrorInvalidAddress;
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    // The value is only stored here; sceVideoOutAdjustColor_ applies it.
    if (!(gamma >= 0.1f && gamma <= 2.0f)) {
        return kErrorInvalidValue;
    }
    *settings = gamma;
    return 0;
}

int32_t sceVideoOutAdjustColor_(int32_t handle, const float* settings) {
    if (settings == nullptr) {
        return kErrorInvalidAddress;
    }
    if (PortOf(handle) == nullptr) {
        return kErrorInvalidHandle;
    }
    // The gamma belongs to the presenter, not to the port. The handle only has to be valid, and a
    // later call through another port replaces the value.
    g_presenter->SetGamma(*settings);
    return 0;
}

int32_t sceVideoOutSetWindowModeMargins(int32_t, int32_t top, int32_t bottom) {
    LOG_ERROR("Lib.VideoOut", "(STUBBED) called top = {}, bottom = {}", top, bottom);
    return 0;
}

int32_t sceVideoOutSubmitFlip(int32_t handle, int32_t index, int32_t flip_mode,
                              int64_t flip_arg) {
    // Runs before the argument checks, so the per-flip patches run even for a flip that is then
    // refused.
    g_flip_hook();
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Invalid handle = {}", handle);
        return kErrorInvalidHandle;
    }
    if (flip_mode != 1) {
        LOG_WARNING("Lib.VideoOut", "flipmode = {}", flip_mode);
    }
    // The range check must precede the slot lookup below, which uses index as an array subscript.
    // -1 is let through as a blank flip, which has no buffer.
    if (index < -1 || index >= kMaxDisplayBuffers) {
        LOG_ERROR("Lib.VideoOut", "Invalid bufferIndex = {}", index);
        return kErrorInvalidIndex;
    }
    // A negative group index marks a slot with no registered buffer, so there would be nothing to
    // show.
    if (index != -1 && port->buffer_slots[index].group_index < 0) {
        LOG_ERROR("Lib.VideoOut", "Slot in bufferIndex = {} is not registered", index);
        return kErrorInvalidIndex;
    }
    LOG_DEBUG("Lib.VideoOut", "bufferIndex = {}, flipMode = {}, flipArg = {}", index, flip_mode,
              flip_arg);
    // The last argument separates the two paths: false for a flip submitted directly by the game,
    // true for one that arrives with the GPU's interrupt. A refusal here is returned to the game
    // as a full queue.
    if (!g_driver->SubmitFlip(port, index, flip_arg, false)) {
        LOG_ERROR("Lib.VideoOut", "Flip queue is full");
        return kErrorFlipQueueFull;
    }
    return 0;
}

// Checks the arguments now and leaves the flip itself to a one-time interrupt handler, so a return
// of 0 means that the flip is arranged, not that it is queued. The per-flip hook is not run on
// this path.
int32_t sceVideoOutSubmitEopFlip(int32_t handle, uint32_t index, uint32_t, int64_t flip_arg,
                                 void**) {
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    // The handler reads the buffer's label and the driver indexes its slots with it.
    const auto signed_index = static_cast<int32_t>(index);
    // The unsigned index is checked after conversion, so 0xFFFFFFFF becomes -1 and counts as a
    // blank flip, while other values with the top bit set are refused as negative.
    if (signed_index < -1 || signed_index >= kMaxDisplayBuffers) {
        LOG_ERROR("Lib.VideoOut", "Invalid bufferIndex = {}", signed_index);
        return kErrorInvalidIndex;
    }
    // The driver and its port are looked up when the interrupt arrives: a registration in
    // between replaces them.
    Platform::InterruptTable::Instance().RegisterOnce(
        Platform::InterruptId::GfxFlip,
        [handle, signed_index, flip_arg](Platform::InterruptId id) {
            ASSERT_MSG(id == Platform::InterruptId::GfxFlip, "An unexpected IRQ occured");
            VideoOutDriver* driver = g_driver;
            VideoOutPort* flipped = driver->GetPort(handle);
            // A blank flip (-1) has no label to check.
            if (signed_index != -1) {
                uint64_t label;
                {
                    // The lock covers just the copy of the label and is released before the flip
                    // is submitted.
                    std::scoped_lock lock{flipped->label_mutex};
                    label = flipped->buffer_labels[signed_index];
                }
                ASSERT_MSG(label == 1, "Out of order flip IRQ");
            }
            const bool accepted = driver->SubmitFlip(flipped, signed_index, flip_arg, true);
            // By now the game's call has long returned, so there is nobody to give an error code
            // to and a refused flip stops the program.
            ASSERT_MSG(accepted, "EOP flip submission failed");
        });
    return 0;
}

// Success is the number of labels, not 0. The address points into the port itself, so it is valid
// only as long as that port exists, and whatever is written through it is what the flip interrupt
// checks.
int32_t sceVideoOutGetBufferLabelAddress(int32_t handle, uintptr_t* label_address) {
    if (label_address == nullptr) {
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    *label_address = reinterpret_cast<uintptr_t>(port->buffer_labels.data());
    return kMaxDisplayBuffers;
}

int32_t sceVideoOutIsFlipPending(int32_t handle) {
    LOG_TRACE("Lib.VideoOut", "called");
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    std::scoped_lock lock{port->flip_mutex};
    return port->flip_status.flip_pending_num;
}

int32_t sceVideoOutSetFlipRate(int32_t handle, int32_t rate) {
    LOG_TRACE("Lib.VideoOut", "called");
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    // Printed only on a change, so a game that repeats the same rate does not fill the output. The
    // rate counts the vblanks skipped between flips: 0 flips on each one, 1 on every second, which
    // is 30 flips a second at 60 Hz.
    if (rate != port->flip_rate) {
        std::printf("VideoOut: game set flip rate %d (a flip every %d vblank(s))\n", rate,
                    rate + 1);
        std::fflush(stdout);
    }
    port->flip_rate = rate;
    return 0;
}

int32_t sceVideoOutGetFlipStatus(int32_t handle, FlipStatus* status) {
    if (status == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Flip status is null");
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Invalid port handle = {}", handle);
        return kErrorInvalidHandle;
    }
    FlipStatus copy;
    {
        // Taking a copy under the lock gives the game fields that belong together, while the write
        // to its memory and the logging happen without holding up other users of flip_mutex.
        std::scoped_lock lock{port->flip_mutex};
        copy = port->flip_status;
    }
    std::memcpy(status, &copy, sizeof(copy));
    LOG_TRACE("Lib.VideoOut",
              "count = {}, processTime = {}, tsc = {}, submitTsc = {}, flipArg = {}, "
              "gcQueueNum = {}, flipPendingNum = {}, currentBuffer = {}",
              copy.count, copy.process_time, copy.tsc, copy.submit_tsc, copy.flip_arg,
              copy.gc_queue_num, copy.flip_pending_num, copy.current_buffer);
    return 0;
}

int32_t sceVideoOutGetVblankStatus(int32_t handle, VblankStatus* status) {
    if (status == nullptr) {
        return kErrorInvalidAddress;
    }
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        LOG_ERROR("Lib.VideoOut", "Invalid port handle = {}", handle);
        return kErrorInvalidHandle;
    }
    // The vblank status is guarded by label_mutex, not flip_mutex, and the same lock serves the
    // wait in sceVideoOutWaitVblank.
    std::scoped_lock lock{port->label_mutex};
    std::memcpy(status, &port->vblank_status, sizeof(VblankStatus));
    return 0;
}

int32_t sceVideoOutWaitVblank(int32_t handle) {
    VideoOutPort* port = PortOf(handle);
    if (port == nullptr) {
        return kErrorInvalidHandle;
    }
    std::unique_lock lock{port->label_mutex};
    const uint64_t seen = port->vblank_status.count;
    // Waits for the count to differ from the one seen on entry, so a vblank that has already
    // passed does not satisfy the call and a spurious wake-up goes back to waiting. The lock is
    // released during the wait, which lets the count be advanced.
    port->vblank_cv.wait(lock, [&] { return port->vblank_status.count != seen; });
    return 0;
}

int32_t sceVideoOutAddFlipEvent(int64_t queue_handle, int32_t handle, void* udata) {
    return AddEvent(queue_handle, handle, udata, kFlipIdent);
}

int32_t sceVideoOutAddVblankEvent(int64_t queue_handle, int32_t handle, void* udata) {
    return AddEvent(queue_handle, handle, udata, kVblankIdent);
}

int32_t RemoveFlipEvent(int64_t queue_handle, int32_t handle) {
    return RemoveEvent(queue_handle, handle, kFlipIdent);
}

int32_t RemoveVblankEvent(int64_t queue_handle, int32_t handle) {
    return RemoveEvent(queue_handle, handle, kVblankIdent);
}

int32_t VideoOutEventId(const GuestEventRecord* event) {
    if (event == nullptr) {
        return kErrorInvalidAddress;
    }
    if (event->filter != kVideoOutFilter) {
        return kErrorInvalidEvent;
    }
    // Only the low 16 bits select the event, so an ident of 0x10006 is read as 6 and gives 0.
    // Different idents may share a result, as kVblankIdent and 0x63 do with 1.
    switch (event->ident & 0xFFFF) {
    case kFlipIdent:
        return 0;
    case kVblankIdent:
        return 1;
    case 0x51:
        return 8;
    case 0x58:
        return 12;
    case 0x59:
        return 2;
    case 0x63:
        return 1;
    default:
        return kErrorInvalidEvent;
    }
}

// Returns the upper 48 bits of the record's data: 0x50003 gives 5. The shift is done unsigned, so
// a value with the top bit set is filled with zeros and the result is never negative.
int32_t VideoOutEventData(const GuestEventRecord* event, int64_t* data) {
    if (event == nullptr || data == nullptr) {
        return kErrorInvalidAddress;
    }
    if (event->filter != kVideoOutFilter) {
        return kErrorInvalidEvent;
    }
    *data = static_cast<int64_t>(static_cast<uint64_t>(event->data) >> 16);
    return 0;
}

int32_t VideoOutEventCount(const GuestEventRecord* event) {
    if (event == nullptr) {
        return kErrorInvalidAddress;
    }
    if (event->filter != kVideoOutFilter) {
        return kErrorInvalidEvent;
    }
    return 0;
}

} // namespace Libraries::VideoOut
