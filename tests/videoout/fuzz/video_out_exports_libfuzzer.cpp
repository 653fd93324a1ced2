// libFuzzer target: the input is a program of calls into libSceVideoOut's registration,
// attribute, flip, status and event exports with fuzzed handles, indexes, attribute records and
// event records, over the driver with a stand-in presenter and test-driven vblanks. Every call
// must answer 0, a group index, a count, or one of the library's codes; nothing may crash.
// Pixel formats come from the library's table (an unknown one is a defined stop), and
// end-of-pipe flips are signalled only as the GPU would (label 1, a free queue slot).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/video_out.h"
#include "core/platform/interrupt_table.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/hle/hle_symbol.h"

using namespace Libraries::VideoOut;

namespace {

// Nothing here dereferences a frame, so tagged integers serve as frames. They only have to be
// non-null where the driver is to believe that a picture exists; PrepareLastFrame answers null, as
// if there were no earlier picture.
class NullPresenter final : public FramePresenter {
public:
    void RegisterDisplayBuffer(const BufferAttributeGroup&, uint64_t) override {}
    Vulkan::Frame* PrepareFrame(const BufferAttributeGroup&, uint64_t address) override {
        // The set bit keeps the pointer non-null even for address 0, which the fuzzer can
        // register. Addresses are multiples of 0x1000, so different buffers keep different frames:
        // 0x3000 becomes 0x3001.
        return reinterpret_cast<Vulkan::Frame*>(address | 1);
    }
    Vulkan::Frame* PrepareBlankFrame(bool) override {
        return reinterpret_cast<Vulkan::Frame*>(1);
    }
    Vulkan::Frame* PrepareLastFrame() override { return nullptr; }
    void Present(Vulkan::Frame*, bool, bool) override {}
    void SetHdr(bool) override {}
    bool HdrSupported() override { return true; }
    void SetGamma(float) override {}
};

// The input, read front to back; zeros once it runs out.
struct Reader {
    const uint8_t* data;
    size_t size;
    // Copies as many bytes as are left and leaves the rest of the value zero, so a short input
    // never reads past its end. With 3 bytes left, a uint32_t gets those 3 and one zero byte, and
    // size becomes 0. T must be trivially copyable.
    template <typename T>
    T Take() {
        T value{};
        const size_t n = size < sizeof(T) ? size : sizeof(T);
        std::memcpy(&value, data, n);
        data += n;
        size -= n;
        return value;
    }
};

// The callers reduce a fuzzed format modulo 5, so that number has to follow the length of this
// table.
constexpr uint32_t kFormats[] = {kPixelFormatA8R8G8B8Srgb, kPixelFormatA8B8G8R8Srgb,
                                 kPixelFormatA2R10G10B10Srgb, kPixelFormatA2R10G10B10,
                                 kPixelFormatA2R10G10B10Bt2020Pq};

const std::set<int32_t> kCodes = {kErrorInvalidValue,      kErrorInvalidAddress,
                                  kErrorInvalidPitch,      kErrorInvalidTilingMode,
                                  kErrorInvalidAspectRatio, kErrorResourceBusy,
                                  kErrorInvalidIndex,      kErrorInvalidHandle,
                                  kErrorInvalidEventQueue, kErrorInvalidEvent,
                                  kErrorNoEmptySlot,       kErrorSlotOccupied,
                                  kErrorFlipQueueFull};

// max_plain is the largest answer that is not an error: 0 for calls that only succeed or fail,
// more for those that return an index or a count. Anything else, including a negative value absent
// from kCodes, aborts, which libFuzzer reports as a crash with the input that led to it.
void Check(int32_t result, int32_t max_plain) {
    if (!(result >= 0 && result <= max_plain) && kCodes.count(result) == 0) {
        std::abort();
    }
}

// Bytes 0 to 199 give handle 1, the port under test, so most calls get past the handle check. The
// other 56 values give -10 to 45: 200 becomes -10, 210 becomes 0 and 255 becomes 45.
int32_t Handle(Reader& in) {
    const uint8_t pick = in.Take<uint8_t>();
    return pick < 200 ? 1 : static_cast<int32_t>(pick) - 210;
}

// Handle of the one event queue, made at start-up and shared by all inputs; each input empties it
// at its end.
int64_t g_queue = 0;

int64_t QueueHandle(Reader& in) {
    return in.Take<uint8_t>() < 200 ? g_queue : in.Take<int32_t>();
}

} // namespace

// libFuzzer calls this once, before the first input. The environment variable is set before the
// library is registered, so that it is in place whenever the driver reads it. The presenter is
// static because the driver goes on using it after this function returns.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("DUSKREND_PRESENT_THREAD", "0", 1);
    static NullPresenter presenter;
    RegisterLib(nullptr, presenter, nullptr, nullptr);
    g_queue = Libraries::Kernel::CreateEventQueue("fuzz")->Handle();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    VideoOutDriver* driver = Driver();
    VideoOutPort* port = driver->GetPort(1);
    // The driver and its port outlive each input, so a port left open by the last one is closed
    // first. The result is not checked, since the port may well be closed already.
    sceVideoOutClose(1);
    // The step limit bounds the time of one input. An input that runs out in the middle of a step
    // still finishes that call with zeros, then the loop ends.
    for (int step = 0; step < 64 && in.size > 0; ++step) {
        switch (in.Take<uint8_t>() % 16) {
        case 0:
            Check(sceVideoOutOpen(0, 0, in.Take<uint8_t>() % 2, nullptr), 1);
            break;
        case 1: {
            uint64_t addresses[20];
            for (uint64_t& address : addresses) {
                // The ull suffix makes the product 64 bits wide, so the top bits of the 32-bit
                // page number are kept.
                address = in.Take<uint32_t>() * 0x1000ull;
            }
            BufferAttribute attribute = in.Take<BufferAttribute>();
            attribute.pixel_format = kFormats[attribute.pixel_format % 5];
            const int32_t start = in.Take<int8_t>();
            // The remainder keeps the sign of the byte, so count runs from -20 to 20: negative and
            // zero counts are tried, and no count exceeds the 20 addresses.
            const int32_t count = in.Take<int8_t>() % 21;
            Check(sceVideoOutRegisterBuffers(Handle(in), start, addresses, count, &attribute),
                  3);
            break;
        }
        case 2:
            Check(sceVideoOutUnregisterBuffers(Handle(in), in.Take<int8_t>()), 0);
            break;
        case 3: {
            BufferAttribute attribute = in.Take<BufferAttribute>();
            attribute.pixel_format = kFormats[attribute.pixel_format % 5];
            Check(ChangeGroupAttribute(Handle(in), in.Take<int8_t>(), &attribute), 0);
            break;
        }
        case 4:
            Check(sceVideoOutSubmitFlip(Handle(in), in.Take<int8_t>(), in.Take<int8_t>(),
                                        in.Take<int64_t>()),
                  0);
            break;
        case 5: {
            // About half of the picks stay within 0 to 16, just past the last labelled buffer, 15;
            // the rest use any 32-bit value, including -1 once converted.
            const uint32_t index = in.Take<uint8_t>() < 128 ? in.Take<uint8_t>() % 17
                                                            : in.Take<uint32_t>();
            int32_t pending;
            {
                // The count is copied out under the lock, which is released at the end of this
                // block, before the submit call.
                std::scoped_lock lock{port->flip_mutex};
                pending = port->flip_status.flip_pending_num;
            }
            // A full queue at the interrupt is a stop by design: the GPU's flips wait for
            // room, so the fuzzer submits none then.
            if (pending >= 17) {
                break;
            }
            const int32_t result =
                sceVideoOutSubmitEopFlip(Handle(in), index, 1, in.Take<int64_t>(), nullptr);
            Check(result, 0);
            // Only an accepted flip is completed; a refused one has no interrupt to wait for.
            if (result == 0) {
                // The GPU wrote the label before it raised the interrupt.
                if (index < 16) {
                    // The label is set before the signal below, in the order the GPU would do it.
                    // Accepted indexes from 16 up have no label to write.
                    std::scoped_lock lock{port->label_mutex};
                    port->buffer_labels[index] = 1;
                }
                Platform::InterruptTable::Instance().Signal(Platform::InterruptId::GfxFlip);
            }
            break;
        }
        case 6:
            driver->VblankStep(in.Take<uint8_t>() & 1);
            break;
        case 7: {
            FlipStatus flip;
            VblankStatus vblank;
            ResolutionStatus resolution;
            // Read once, so that the three status calls are asked about the same handle.
            const int32_t handle = Handle(in);
            Check(sceVideoOutGetFlipStatus(handle, &flip), 0);
            Check(sceVideoOutGetVblankStatus(handle, &vblank), 0);
            Check(sceVideoOutGetResolutionStatus(handle, &resolution), 0);
            Check(sceVideoOutIsFlipPending(1), 64);
            break;
        }
        case 8:
            Check(sceVideoOutAddFlipEvent(QueueHandle(in), Handle(in), nullptr), 0);
            break;
        case 9:
            Check(sceVideoOutAddVblankEvent(QueueHandle(in), Handle(in), nullptr), 0);
            break;
        case 10:
            Check(RemoveFlipEvent(QueueHandle(in), Handle(in)), 0);
            break;
        case 11:
            Check(RemoveVblankEvent(QueueHandle(in), Handle(in)), 0);
            break;
        case 12: {
            const Libraries::Kernel::GuestEventRecord event =
                in.Take<Libraries::Kernel::GuestEventRecord>();
            int64_t out = 0;
            Check(VideoOutEventId(&event), 12);
            Check(VideoOutEventData(&event, &out), 0);
            Check(VideoOutEventCount(&event), 0);
            break;
        }
        case 13: {
            uint8_t mode[16];
            const auto record = in.Take<uint64_t>();
            // Eight input bytes are used twice to fill the 16-byte mode, which keeps the input
            // short.
            std::memcpy(mode, &record, 8);
            std::memcpy(mode + 8, &record, 8);
            Check(sceVideoOutConfigureOutputMode_(Handle(in), in.Take<uint8_t>() % 2, mode,
                                                  nullptr),
                  0);
            break;
        }
        case 14: {
            float settings = 0;
            // The float is made of raw input bits, so NaN, infinities and negative values are
            // tried too.
            Check(sceVideoOutColorSettingsSetGamma_(&settings, in.Take<float>()), 0);
            uint64_t capability;
            Check(sceVideoOutGetDeviceCapabilityInfo_(1, &capability), 0);
            uintptr_t labels;
            Check(sceVideoOutGetBufferLabelAddress(Handle(in), &labels), 16);
            break;
        }
        default:
            // Closing in the middle of a program makes later steps meet a closed port, until case
            // 0 opens it again.
            sceVideoOutClose(1);
            break;
        }
    }
    // Drain what was queued, so that the next input starts from an idle display.
    for (int i = 0; i < 200 && driver->QueuedRequests() > 0; ++i) {
        driver->VblankStep(false);
    }
    Libraries::Kernel::GuestEventRecord events[8];
    // Takes up to eight pending events off the shared queue, so that they do not carry over into
    // the next input.
    if (auto queue = Libraries::Kernel::FindEventQueue(static_cast<int32_t>(g_queue))) {
        queue->WaitForEvents(events, 8, 0);
    }
    return 0;
}
