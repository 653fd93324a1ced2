// The draw and dispatch packet builders. Each checks a null buffer, its exact size and its own
// arguments in one step, then writes header, body and trailing NOP in increasing dword order.
#include "core/libraries/gnmdriver/gnmdriver_draw.h"

#include <string_view>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/videoout_flip_port.h"
#include "runtime/hle/gpu_neo_mode.h"

namespace Libraries::GnmDriver {
namespace {

// Builds type-3 command packets for draws, dispatches and flip waits in the caller's buffer. A
// packet export tests its arguments first and refuses without writing a dword; then it stores the
// header, whose bits 16-29 hold the number of body dwords minus one, and the body. Small helpers
// derive the predicate bit, the initiator word and the user-data registers, and two writers shared
// by indirect draws expect arguments already checked. No state is kept between calls, but the
// initiator of a draw also depends on neo mode.
constexpr std::string_view kDrawLogClass = "Lib.GnmDriver";
constexpr int32_t kDrawRefused = -1;
constexpr uint32_t kNumStages = 7;
constexpr uint32_t kNumSgprOffsets = 16;
// Flags bits 1-28 have no meaning for an indexed draw; the game never sets them.
constexpr uint32_t kDrawIndexReservedFlags = 0x1FFFFFFE;
constexpr uint32_t kAutoIndexInitiator = 2;
constexpr uint32_t kIndexedStride = 20; // five dwords per indexed indirect record
constexpr uint32_t kPlainStride = 16;   // four dwords per non-indexed record

// The SH offset (from 0x2C00) of each stage's first user-data register: CS, PS, VS, GS, ES,
// HS, LS.
constexpr uint32_t kIndirectUserDataBase[kNumStages] = {0, 0, 0x4C, 0, 0xCC, 0, 0x14C};

constexpr uint32_t Predicate(uint32_t flags) {
    return flags & 1;
}

uint32_t DrawInitiator(uint32_t flags, bool auto_index) {
    // Bits 29-31 of the flags count only in neo mode. They cannot overlap the auto-index value, so
    // adding works like or-ing: flags 0x20000001 with an auto index give 0x20000002 in neo mode
    // and 2 outside it.
    const uint32_t neo_bits = duskrend_gpu_neo_mode() ? flags & 0xE0000000 : 0;
    return neo_bits + (auto_index ? kAutoIndexInitiator : 0);
}

constexpr uint32_t DispatchInitiator(uint32_t flags) {
    // Bit 0 enables the compute shader and is set whatever the flags say; of the flags only bits 3
    // and 4 pass, so 0xFF gives 0x19 and 0 gives 1.
    return (flags & 0x18) | 1;
}

// SgprArgumentsValid must have passed, since stage indexes a table of 7. An offset of 0 gives 0
// and not the stage's base: for stage 2, offset 3 gives 0x4C + 3 = 0x4F, but offset 0 gives 0.
constexpr uint32_t SgprRegister(uint32_t stage, uint32_t offset) {
    return offset == 0 ? 0 : kIndirectUserDataBase[stage] + offset;
}

constexpr bool IsVertexFrontStage(uint32_t stage) {
    return stage == 2 || stage == 4 || stage == 6; // VS, ES, LS
}

// The trailing NOP of three body dwords; only its first body dword is written.
void WriteTrailingNop(uint32_t* at) {
    // A count field of 2 means three body dwords, four with the header, and the exact sizes the
    // callers demand include all four. The last two keep what the buffer held, as the command
    // processor skips a NOP's body.
    at[0] = 0xC0021000;
    at[1] = 0;
}

bool SgprArgumentsValid(uint32_t stage, uint32_t vertex_offset, uint32_t instance_offset) {
    return stage < kNumStages && vertex_offset < kNumSgprOffsets &&
           instance_offset < kNumSgprOffsets;
}

// Fills five packet dwords and four of NOP, the 9 that both callers demand as size. The caller
// picks the opcode through the header.
int32_t WriteIndirectDraw(uint32_t* cmd, uint32_t header, uint32_t data_offset, uint32_t stage,
                          uint32_t vertex_offset, uint32_t instance_offset, uint32_t flags,
                          bool auto_index) {
    cmd[0] = header | Predicate(flags);
    cmd[1] = data_offset;
    cmd[2] = SgprRegister(stage, vertex_offset);
    cmd[3] = SgprRegister(stage, instance_offset);
    cmd[4] = DrawInitiator(flags, auto_index);
    WriteTrailingNop(cmd + 5);
    return 0;
}

// Adds the record limit and the byte stride between records to the single form, which moves the
// initiator to dword 6 and makes the total 7 + 4 = 11.
int32_t WriteIndirectMultiDraw(uint32_t* cmd, uint32_t header, uint32_t data_offset,
                               uint32_t max_count, uint32_t stage, uint32_t vertex_offset,
                               uint32_t instance_offset, uint32_t flags, uint32_t stride,
                               bool auto_index) {
    cmd[0] = header | Predicate(flags);
    cmd[1] = data_offset;
    cmd[2] = SgprRegister(stage, vertex_offset);
    cmd[3] = SgprRegister(stage, instance_offset);
    cmd[4] = max_count;
    cmd[5] = stride;
    cmd[6] = DrawInitiator(flags, auto_index);
    WriteTrailingNop(cmd + 7);
    return 0;
}

} // namespace

int32_t sceGnmDispatchDirect(uint32_t* cmd, uint32_t size, uint32_t threadGroupX,
                             uint32_t threadGroupY, uint32_t threadGroupZ, uint32_t flags) {
    LOG_TRACE(kDrawLogClass, "called");
    // Or-ing the three counts catches a set bit 31 in any of them with one test; a count of 0
    // passes.
    if (cmd == nullptr || size != 9 || ((threadGroupX | threadGroupY | threadGroupZ) >> 31) != 0) {
        return kDrawRefused;
    }
    cmd[0] = 0xC0031502 | Predicate(flags);
    cmd[1] = threadGroupX;
    cmd[2] = threadGroupY;
    cmd[3] = threadGroupZ;
    cmd[4] = DispatchInitiator(flags);
    WriteTrailingNop(cmd + 5);
    return 0;
}

int32_t sceGnmDispatchIndirect(uint32_t* cmd, uint32_t size, uint32_t dataOffset,
                               uint32_t flags) {
    LOG_TRACE(kDrawLogClass, "called");
    if (cmd == nullptr || size != 7) {
        return kDrawRefused;
    }
    cmd[0] = 0xC0011602 | Predicate(flags);
    // An offset, not an address: the command processor adds it to the indirect base set by an
    // earlier packet.
    cmd[1] = dataOffset;
    cmd[2] = DispatchInitiator(flags);
    WriteTrailingNop(cmd + 3);
    return 0;
}

int32_t sceGnmDispatchIndirectOnMec(uint32_t* cmd, uint32_t size, uint64_t argsAddress,
                                    uint32_t flags) {
    // The arguments are named by their full address here, hence one dword more than in
    // sceGnmDispatchIndirect; it must be non-zero and 4-byte aligned.
    if (cmd == nullptr || size != 8 || argsAddress == 0 || (argsAddress & 3) != 0) {
        return kDrawRefused;
    }
    cmd[0] = 0xC0021602 | Predicate(flags);
    cmd[1] = static_cast<uint32_t>(argsAddress);
    cmd[2] = static_cast<uint32_t>(argsAddress >> 32);
    cmd[3] = DispatchInitiator(flags);
    WriteTrailingNop(cmd + 4);
    return 0;
}

int32_t sceGnmDrawIndex(uint32_t* cmd, uint32_t size, uint32_t indexCount, uint64_t indexAddress,
                        uint32_t flags, uint32_t) {
    LOG_TRACE(kDrawLogClass, "called");
    // The address must be even, the alignment of 16-bit indices. After the mask only bit 0 and
    // bits 29-31 of the flags may be set.
    if (cmd == nullptr || size != 10 || indexAddress == 0 || (indexAddress & 1) != 0 ||
        (flags & kDrawIndexReservedFlags) != 0) {
        return kDrawRefused;
    }
    cmd[0] = 0xC0042700;
    // The count goes in twice: here as the size limit of the index buffer, and in dword 4 as the
    // number of indices to draw.
    cmd[1] = indexCount;
    cmd[2] = static_cast<uint32_t>(indexAddress);
    cmd[3] = static_cast<uint32_t>(indexAddress >> 32);
    cmd[4] = indexCount;
    cmd[5] = DrawInitiator(flags, false);
    WriteTrailingNop(cmd + 6);
    return 0;
}

int32_t sceGnmDrawIndexAuto(uint32_t* cmd, uint32_t size, uint32_t indexCount, uint32_t flags) {
    LOG_TRACE(kDrawLogClass, "called");
    if (cmd == nullptr || size != 7 || (flags & kDrawIndexReservedFlags) != 0) {
        return kDrawRefused;
    }
    cmd[0] = 0xC0012D00;
    cmd[1] = indexCount;
    cmd[2] = DrawInitiator(flags, true);
    WriteTrailingNop(cmd + 3);
    return 0;
}

int32_t sceGnmDrawIndexOffset(uint32_t* cmd, uint32_t size, uint32_t indexOffset,
                              uint32_t indexCount, uint32_t flags) {
    LOG_TRACE(kDrawLogClass, "called");
    if (cmd == nullptr || size != 9) {
        return kDrawRefused;
    }
    // The packet holds no index address: the draw reads the index buffer set earlier, starting
    // indexOffset indices into it. Flag bits without a use are not refused here; the helpers mask
    // them out.
    cmd[0] = 0xC0033500 | Predicate(flags);
    cmd[1] = indexCount;
    cmd[2] = indexOffset;
    cmd[3] = indexCount;
    cmd[4] = DrawInitiator(flags, false);
    WriteTrailingNop(cmd + 5);
    return 0;
}

int32_t sceGnmDrawIndexIndirect(uint32_t* cmd, uint32_t size, uint32_t dataOffset, uint32_t stage,
                                uint32_t vertexSgprOffset, uint32_t instanceSgprOffset,
                                uint32_t flags) {
    LOG_TRACE(kDrawLogClass, "called");
    if (cmd == nullptr || size != 9 ||
        !SgprArgumentsValid(stage, vertexSgprOffset, instanceSgprOffset)) {
        return kDrawRefused;
    }
    return WriteIndirectDraw(cmd, 0xC0032500, dataOffset, stage, vertexSgprOffset,
                             instanceSgprOffset, flags, false);
}

int32_t sceGnmDrawIndirect(uint32_t* cmd, uint32_t size, uint32_t dataOffset, uint32_t stage,
                           uint32_t vertexSgprOffset, uint32_t instanceSgprOffset,
                           uint32_t flags) {
    LOG_TRACE(kDrawLogClass, "called");
    if (cmd == nullptr || size != 9 ||
        !SgprArgumentsValid(stage, vertexSgprOffset, instanceSgprOffset)) {
        return kDrawRefused;
    }
    return WriteIndirectDraw(cmd, 0xC0032400, dataOffset, stage, vertexSgprOffset,
                             instanceSgprOffset, flags, true);
}

int32_t sceGnmDrawIndexIndirectMulti(uint32_t* cmd, uint32_t size, uint32_t dataOffset,
                                     uint32_t maxCount, uint32_t stage, uint32_t vertexSgprOffset,
                                     uint32_t instanceSgprOffset, uint32_t flags) {
    LOG_TRACE(kDrawLogClass, "called");
    // The stages let through are just those with a non-zero base in the register table.
    if (cmd == nullptr || size != 11 || !IsVertexFrontStage(stage) ||
        !SgprArgumentsValid(stage, vertexSgprOffset, instanceSgprOffset)) {
        return kDrawRefused;
    }
    return WriteIndirectMultiDraw(cmd, 0xC0053800, dataOffset, maxCount, stage, vertexSgprOffset,
                                  instanceSgprOffset, flags, kIndexedStride, false);
}

int32_t sceGnmDrawIndirectMulti(uint32_t* cmd, uint32_t size, uint32_t dataOffset,
                                uint32_t maxCount, uint32_t stage, uint32_t vertexSgprOffset,
                                uint32_t instanceSgprOffset, uint32_t flags) {
    LOG_TRACE(kDrawLogClass, "called");
    if (cmd == nullptr || size != 11 ||
        !SgprArgumentsValid(stage, vertexSgprOffset, instanceSgprOffset)) {
        return kDrawRefused;
    }
    return WriteIndirectMultiDraw(cmd, 0xC0052C00, dataOffset, maxCount, stage, vertexSgprOffset,
                                  instanceSgprOffset, flags, kPlainStride, true);
}

int32_t sceGnmDrawIndexIndirectCountMulti(uint32_t* cmd, uint32_t size, uint32_t dataOffset,
                                          uint32_t maxCount, uint64_t countAddress,
                                          uint32_t stage, uint32_t vertexSgprOffset,
                                          uint32_t instanceSgprOffset, uint32_t flags) {
    LOG_TRACE(kDrawLogClass, "called");
    // The 16 dwords are a 3-dword NOP, a 10-dword packet from cmd[3] on and another 3-dword NOP;
    // cmd[2] and cmd[15] are NOP body and stay unwritten.
    if (cmd == nullptr || size != 16 || !IsVertexFrontStage(stage) ||
        !SgprArgumentsValid(stage, vertexSgprOffset, instanceSgprOffset)) {
        return kDrawRefused;
    }
    // A leading two-dword-body NOP of which only the first body dword is written.
    cmd[0] = 0xC0011000;
    cmd[1] = 0;
    cmd[3] = 0xC0089D00 | Predicate(flags);
    cmd[4] = dataOffset;
    cmd[5] = SgprRegister(stage, vertexSgprOffset);
    cmd[6] = SgprRegister(stage, instanceSgprOffset);
    // Bit 30 is set only when there is a count address. With address 0 this dword and both address
    // dwords are 0, which leaves maxCount as the only count in the packet.
    cmd[7] = countAddress != 0 ? 0x40000000 : 0;
    cmd[8] = maxCount;
    cmd[9] = static_cast<uint32_t>(countAddress);
    cmd[10] = static_cast<uint32_t>(countAddress >> 32);
    cmd[11] = kIndexedStride;
    cmd[12] = DrawInitiator(flags, false);
    cmd[13] = 0xC0011000;
    cmd[14] = 0;
    return 0;
}

int32_t sceGnmInsertWaitFlipDone(uint32_t* cmd, uint32_t size, uint32_t videoOutHandle,
                                 uint32_t displayBufferIndex) {
    LOG_TRACE(kDrawLogClass, "called");
    if (cmd == nullptr || size != 7) {
        return kDrawRefused;
    }
    uint64_t label_array = 0;
    ASSERT_MSG(VideoOutGetBufferLabelAddress(videoOutHandle, &label_array) == 16,
               "sceVideoOutGetBufferLabelAddress call failed");
    // Labels are 8 bytes apart, so buffer 3 has its label 24 bytes into the array. The index is
    // widened first, as the product could overflow 32 bits, and the low two bits are cleared
    // because the packet takes a dword address.
    const uint64_t label = (label_array + uint64_t{displayBufferIndex} * 8) & ~uint64_t{3};
    cmd[0] = 0xC0053C00; // IT_WAIT_REG_MEM
    cmd[1] = 0x13;       // equal, memory, micro engine
    cmd[2] = static_cast<uint32_t>(label);
    cmd[3] = static_cast<uint32_t>(label >> 32);
    // Reference 0 under a full mask: the wait ends once the label's low 32 bits read 0. The last
    // dword is the poll interval. The packet fills all 7 dwords, so no NOP follows.
    cmd[4] = 0;
    cmd[5] = 0xFFFFFFFF;
    cmd[6] = 10;
    return 0;
}

int32_t sceGnmDrawIndexMultiInstanced() {
    LOG_ERROR(kDrawLogClass, "(STUBBED) called");
    UNREACHABLE();
}

int32_t sceGnmDrawIndirectCountMulti() {
    LOG_ERROR(kDrawLogClass, "(STUBBED) called");
    UNREACHABLE();
}

void sceGnmFlushGarlic() {
    // No packet is written and nothing is flushed; the call only logs.
    LOG_TRACE(kDrawLogClass, "(STUBBED) called");
}

uint64_t sceGnmGetGpuCoreClockFrequency() {
    LOG_TRACE(kDrawLogClass, "called");
    // In hertz, and chosen anew on each call: 911 MHz in neo mode, 800 MHz otherwise.
    return duskrend_gpu_neo_mode() ? 911000000 : 800000000;
}

} // namespace Libraries::GnmDriver
