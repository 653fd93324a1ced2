/*
 * Fills the game's command buffers with the constant default-state tables. Each draw or dispatch
 * export picks a table, in most cases by Neo mode, and copies it out; the result is the number of
 * dwords the block covers, or 0 when the buffer is refused and left untouched. Hardware state
 * accepts any buffer of at least 256 dwords, context state only one of the exact size.
 */
#include <algorithm>
#include <span>

#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/default_state_packets.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "runtime/hle/gpu_neo_mode.h"

namespace Libraries::GnmDriver {
namespace {

using AmdGpu::PM4ItOpcode;
using AmdGpu::PM4Type3Header;

constexpr uint32_t kContextState400Sdk = 0x04000000;

// The preamble, the body and one NOP covering the rest of 256 dwords; of the NOP only its first
// body dword is written, the rest of the game's buffer is left as it was.
uint32_t WriteHwState(uint32_t* cmdbuf, uint32_t size, std::span<const uint32_t> body) {
    if (cmdbuf == nullptr || size < kDefaultHwStateSize) {
        return 0;
    }
    uint32_t* out = std::copy(DefaultStatePreamble.begin(), DefaultStatePreamble.end(), cmdbuf);
    out = std::copy(body.begin(), body.end(), out);
    const uint32_t written = static_cast<uint32_t>(out - cmdbuf);
    // The NOP's count excludes its own header: 12 preamble and 115 body dwords make 127 written,
    // so the count is 256 - 127 - 1 = 128. A game that advances by the returned 256 then lands
    // right behind the NOP.
    out[0] = PM4Type3Header::Make(PM4ItOpcode::IT_NOP, kDefaultHwStateSize - written - 1).raw;
    out[1] = 0;
    return kDefaultHwStateSize;
}

// Copies the stored part of a context-state table; only a buffer of exactly `full_size` dwords
// is accepted.
uint32_t WriteContextState(uint32_t* cmdbuf, uint32_t size, uint32_t full_size,
                           std::span<const uint32_t> stored) {
    if (cmdbuf == nullptr || size != full_size) {
        return 0;
    }
    // The stored part ends in a NOP that spans the rest: the 15-dword table has its NOP header at
    // index 13 with a count of 18, and 13 + 1 + 18 = 32. The dwords after the stored part keep the
    // buffer's old content.
    std::copy(stored.begin(), stored.end(), cmdbuf);
    return full_size;
}

} // namespace

uint32_t sceGnmDrawInitDefaultHardwareState(uint32_t* cmdbuf, uint32_t size) {
    LOG_TRACE("Lib.GnmDriver", "called");
    return WriteHwState(cmdbuf, size, DefaultHwStateBody);
}

// Like the base variant, this one has a single body for both modes; the Neo choice starts with the
// 200 variant.
uint32_t sceGnmDrawInitDefaultHardwareState175(uint32_t* cmdbuf, uint32_t size) {
    LOG_TRACE("Lib.GnmDriver", "called");
    return WriteHwState(cmdbuf, size, DefaultHwStateBody175);
}

uint32_t sceGnmDrawInitDefaultHardwareState200(uint32_t* cmdbuf, uint32_t size) {
    LOG_TRACE("Lib.GnmDriver", "called");
    if (duskrend_gpu_neo_mode()) {
        return WriteHwState(cmdbuf, size, DefaultHwStateBody200Neo);
    }
    return WriteHwState(cmdbuf, size, DefaultHwStateBody200);
}

uint32_t sceGnmDrawInitDefaultHardwareState350(uint32_t* cmdbuf, uint32_t size) {
    LOG_TRACE("Lib.GnmDriver", "called");
    if (duskrend_gpu_neo_mode()) {
        return WriteHwState(cmdbuf, size, DefaultHwStateBody350Neo);
    }
    return WriteHwState(cmdbuf, size, DefaultHwStateBody350);
}

uint32_t sceGnmDispatchInitDefaultHardwareState(uint32_t* cmdbuf, uint32_t size) {
    LOG_TRACE("Lib.GnmDriver", "called");
    // Checked here because this block has no preamble and does not go through WriteHwState.
    if (cmdbuf == nullptr || size < kDefaultHwStateSize) {
        return 0;
    }
    // The two tables differ in length and so in type; the conditional needs both converted to a
    // span.
    const std::span<const uint32_t> state =
        duskrend_gpu_neo_mode() ? std::span<const uint32_t>(DispatchDefaultStateNeo)
                                : std::span<const uint32_t>(DispatchDefaultState);
    // The table closes itself with a NOP: without Neo its header is at index 16 with a count of
    // 239, and 16 + 1 + 239 = 256.
    std::copy(state.begin(), state.end(), cmdbuf);
    return kDefaultHwStateSize;
}

uint32_t sceGnmDrawInitToDefaultContextState(uint32_t* cmdbuf, uint32_t size) {
    LOG_TRACE("Lib.GnmDriver", "called");
    if (duskrend_gpu_neo_mode()) {
        return WriteContextState(cmdbuf, size, kContextStateSize, DefaultContextStateNeo);
    }
    return WriteContextState(cmdbuf, size, kContextStateSize, DefaultContextState);
}

uint32_t sceGnmDrawInitToDefaultContextState400(uint32_t* cmdbuf, uint32_t size) {
    LOG_TRACE("Lib.GnmDriver", "called");
    if (duskrend_gpu_neo_mode()) {
        return WriteContextState(cmdbuf, size, kContextState400Size, DefaultContextState400Neo);
    }
    return WriteContextState(cmdbuf, size, kContextState400Size, DefaultContextState400);
}

uint32_t sceGnmDrawInitToDefaultContextStateInternalCommand(uint32_t* cmdbuf, uint32_t size) {
    LOG_TRACE("Lib.GnmDriver", "called");
    // Must use the same version bound as sceGnmDrawInitToDefaultContextStateInternalSize. The
    // chosen function takes only its exact size, so a buffer sized by a different rule would be
    // refused with 0.
    if (game_sdk_version >= kContextState400Sdk) {
        return sceGnmDrawInitToDefaultContextState400(cmdbuf, size);
    }
    return sceGnmDrawInitToDefaultContextState(cmdbuf, size);
}

uint32_t sceGnmDrawInitToDefaultContextStateInternalSize() {
    LOG_TRACE("Lib.GnmDriver", "called");
    // The size in dwords that the InternalCommand export accepts for this game: 256 from the bound
    // on, 32 below it.
    return game_sdk_version >= kContextState400Sdk ? kContextState400Size : kContextStateSize;
}

} // namespace Libraries::GnmDriver
