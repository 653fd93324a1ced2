#pragma once
// Generated code that calls host code from the middle of guest code: every general register,
// the flags and the whole extended state (x87, SSE, AVX upper halves, MXCSR) are saved before
// the call and restored after it, so the interrupted guest code sees none of what the host
// call changed. The rewrite stubs and the game-patch hooks that call host code share it.
#include <cstddef>
#include <cstdint>

namespace Xbyak {
class CodeGenerator;
}

struct IsaRegisterBlock;

// The host routine the frame calls (System V): `argument` as given to the frame, the block of
// the interrupted registers (its rsp word holds the interrupted stack pointer) and the xsave
// area of the interrupted extended state. Changes to the block's general registers and flags,
// and to the area, are what the interrupted code sees afterwards.
using HostFrameTarget = void (*)(uint64_t argument, IsaRegisterBlock* block, uint8_t* xsave_area);

// Offsets inside the xsave area: the 16-byte xmm slots of the legacy region, and the state
// bitmap whose bit 1 makes xrstor take the xmm registers from the area.
inline constexpr size_t kXsaveXmmOffset = 160;
inline constexpr size_t kXsaveStateBitmapOffset = 512;
inline constexpr uint64_t kXsaveSseBit = 2;

struct HostCallFrame {
    uint64_t argument = 0;
    uint64_t target = 0;         // a HostFrameTarget, or a routine taking a prefix of its arguments
    uint64_t* counter = nullptr; // incremented on every pass when not null
    uint32_t xsave_size = 0;     // host_xsave_area_size()
};

// Bytes xsave needs for every state component the system has enabled.
uint32_t host_xsave_area_size();

// Emits the frame at the generator's current position; the code after it runs with every
// register as the interrupted code had it (or as the host routine changed it in the block and
// the area). Throws Xbyak::Error when the generator's buffer is too small.
void emit_host_call_frame(Xbyak::CodeGenerator& code, const HostCallFrame& frame);
