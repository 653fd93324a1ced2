// The small packet blocks: debug markers, the ding-dong placeholder, the wait on an address of a
// compute command buffer, and the primitive-grouping register; and three exports that write no
// packet. Each writer demands the exact size of its block and writes nothing when it refuses.
#include <cstring>

#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "runtime/hle/gpu_neo_mode.h"

namespace Libraries::GnmDriver {
namespace {

constexpr const char* kLogClass = "Lib.GnmDriver";
constexpr int32_t kRefused = -1;

constexpr uint32_t kMarkerPush = 0x68750001;
constexpr uint32_t kMarkerPop = 0x68750002;
constexpr uint32_t kMarkerSet = 0x68750003;
constexpr uint32_t kMarkerPushColor = 0x6875000E;

constexpr uint32_t NopHeader(uint32_t count) {
    return 0xC0001000 | count << 16;
}

// A push or set marker: the text with its NUL from byte 8, zero to the end of the block.
int32_t WriteTextMarker(uint32_t* cmd, uint32_t size, const char* text, uint32_t kind) {
    if (cmd == nullptr || text == nullptr) {
        return kRefused;
    }
    const size_t length = std::strlen(text);
    const size_t count = ((length + 8) >> 2) + 2 * ((length + 12) >> 3);
    if (size != count + 2) {
        return kRefused;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(cmd);
    cmd[0] = NopHeader(static_cast<uint32_t>(count));
    cmd[1] = kind;
    std::memcpy(bytes + 8, text, length + 1);
    std::memset(bytes + 9 + length, 0, 4 * size_t{size} - (9 + length));
    return 0;
}

// The IA_MULTI_VGT_PARAM block: the context form, or in Neo mode the user-configuration one.
void WriteVgtControl(uint32_t* cmd, bool neo, uint32_t value) {
    cmd[0] = neo ? 0xC0017900 : 0xC0016900;
    cmd[1] = neo ? 0x40000258 : 0x2AA;
    cmd[2] = value;
}

} // namespace

int32_t sceGnmInsertPushMarker(uint32_t* cmd, uint32_t size, const char* text) {
    LOG_TRACE(kLogClass, "called");
    return WriteTextMarker(cmd, size, text, kMarkerPush);
}

int32_t sceGnmInsertSetMarker(uint32_t* cmd, uint32_t size, const char* text) {
    LOG_TRACE(kLogClass, "called");
    return WriteTextMarker(cmd, size, text, kMarkerSet);
}

int32_t sceGnmInsertPushColorMarker(uint32_t* cmd, uint32_t size, const char* text,
                                    uint32_t color) {
    LOG_TRACE(kLogClass, "called");
    if (cmd == nullptr || text == nullptr) {
        return kRefused;
    }
    const size_t length = std::strlen(text);
    const size_t count = ((length + 12) >> 2) + 2 * ((length + 16) >> 3);
    if (size != count + 2) {
        return kRefused;
    }
    auto* bytes = reinterpret_cast<uint8_t*>(cmd);
    cmd[0] = NopHeader(static_cast<uint32_t>(count));
    cmd[1] = kMarkerPushColor;
    std::memcpy(bytes + 8, text, length + 1);
    // Bytes 9 + L to 16 + L are left as they were.
    std::memcpy(bytes + 17 + length, &color, sizeof(color));
    std::memset(bytes + 21 + length, 0, 4 * size_t{size} - (21 + length));
    return 0;
}

int32_t sceGnmInsertPopMarker(uint32_t* cmd, uint32_t size) {
    LOG_TRACE(kLogClass, "called");
    if (cmd == nullptr || size != 6) {
        return kRefused;
    }
    cmd[0] = NopHeader(4);
    cmd[1] = kMarkerPop;
    std::memset(cmd + 2, 0, 4 * sizeof(uint32_t));
    return 0;
}

int32_t sceGnmInsertDingDongMarker(uint32_t* cmd, uint32_t size) {
    LOG_TRACE(kLogClass, "called");
    if (cmd == nullptr || size != 4) {
        return kRefused;
    }
    cmd[0] = NopHeader(2);
    cmd[1] = 0;
    cmd[2] = 0;
    cmd[3] = 0;
    return 0;
}

int32_t sceGnmComputeWaitOnAddress(uint32_t* cmd, uint32_t size, uint64_t address, uint32_t mask,
                                   uint32_t compare_function, uint32_t reference) {
    LOG_TRACE(kLogClass, "called");
    if (cmd == nullptr || size != 14) {
        return kRefused;
    }
    // Below 0x10000 the address is a register offset; above, memory, whose low two bits go.
    const bool memory = address >= 0x10000;
    cmd[0] = NopHeader(2);
    cmd[1] = 0;
    cmd[4] = 0xC0053C00; // IT_WAIT_REG_MEM
    cmd[5] = (memory ? 0x10u : 0u) | (compare_function & 7);
    cmd[6] = memory ? static_cast<uint32_t>(address) & 0xFFFFFFFC
                    : static_cast<uint32_t>(address) & 0xFFFF;
    cmd[7] = static_cast<uint32_t>(address >> 32);
    cmd[8] = reference;
    cmd[9] = mask;
    cmd[10] = 10; // poll interval
    cmd[11] = NopHeader(1);
    cmd[12] = 0;
    return 0;
}

int32_t sceGnmSetVgtControl(uint32_t* cmd, uint32_t size, uint32_t primitive_group_size_minus_one,
                            uint32_t partial_vs_wave_mode, uint32_t wd_switch_only_on_eop_mode) {
    LOG_TRACE(kLogClass, "called");
    if (cmd == nullptr || size != 3 || primitive_group_size_minus_one >= 256 ||
        partial_vs_wave_mode >= 2 || wd_switch_only_on_eop_mode >= 2) {
        return kRefused;
    }
    if (!duskrend_gpu_neo_mode()) {
        WriteVgtControl(cmd, false, partial_vs_wave_mode << 16 | primitive_group_size_minus_one);
    } else if (wd_switch_only_on_eop_mode == 0) {
        WriteVgtControl(cmd, true, 0x006D0000 | primitive_group_size_minus_one);
    } else {
        WriteVgtControl(cmd, true,
                        0x00740000 | partial_vs_wave_mode << 16 | primitive_group_size_minus_one);
    }
    return 0;
}

int32_t sceGnmResetVgtControl(uint32_t* cmd, uint32_t size) {
    LOG_TRACE(kLogClass, "called");
    if (cmd == nullptr || size != 3) {
        return kRefused;
    }
    const bool neo = duskrend_gpu_neo_mode();
    WriteVgtControl(cmd, neo, neo ? 0x006D007F : 0xFF);
    return 0;
}

uint64_t sceGnmGetTheTessellationFactorRingBufferBaseAddress() {
    LOG_TRACE(kLogClass, "called");
    return 0x7F0000000;
}

int32_t sceGnmCreateWorkloadStream(void* name, uint32_t* workload_stream) {
    if (name == nullptr || workload_stream == nullptr) {
        return 3;
    }
    *workload_stream = 1;
    return 0;
}

int32_t sceGnmComputeWaitSemaphore() {
    LOG_ERROR(kLogClass, "(STUBBED) called");
    return 0;
}

} // namespace Libraries::GnmDriver
