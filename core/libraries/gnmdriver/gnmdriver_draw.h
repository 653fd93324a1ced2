#pragma once
// Draw and dispatch packet builders: each writes its packet and a trailing NOP into exactly the
// `size` dwords the game reserved at `cmd` and returns 0, or -1 with nothing written. Also the
// wait for a displayed buffer's release and two small queries.
#include <cstdint>

namespace Libraries::GnmDriver {

int32_t sceGnmDispatchDirect(uint32_t* cmd, uint32_t size, uint32_t threadGroupX,
                             uint32_t threadGroupY, uint32_t threadGroupZ, uint32_t flags);
int32_t sceGnmDispatchIndirect(uint32_t* cmd, uint32_t size, uint32_t dataOffset, uint32_t flags);
int32_t sceGnmDispatchIndirectOnMec(uint32_t* cmd, uint32_t size, uint64_t argsAddress,
                                    uint32_t flags);
int32_t sceGnmDrawIndex(uint32_t* cmd, uint32_t size, uint32_t indexCount, uint64_t indexAddress,
                        uint32_t flags, uint32_t indexType);
int32_t sceGnmDrawIndexAuto(uint32_t* cmd, uint32_t size, uint32_t indexCount, uint32_t flags);
int32_t sceGnmDrawIndexOffset(uint32_t* cmd, uint32_t size, uint32_t indexOffset,
                              uint32_t indexCount, uint32_t flags);
// Stages: 0 CS, 1 PS, 2 VS, 3 GS, 4 ES, 5 HS, 6 LS; SGPR offsets 0 to 15 (0: none).
int32_t sceGnmDrawIndexIndirect(uint32_t* cmd, uint32_t size, uint32_t dataOffset, uint32_t stage,
                                uint32_t vertexSgprOffset, uint32_t instanceSgprOffset,
                                uint32_t flags);
int32_t sceGnmDrawIndirect(uint32_t* cmd, uint32_t size, uint32_t dataOffset, uint32_t stage,
                           uint32_t vertexSgprOffset, uint32_t instanceSgprOffset, uint32_t flags);
int32_t sceGnmDrawIndexIndirectMulti(uint32_t* cmd, uint32_t size, uint32_t dataOffset,
                                     uint32_t maxCount, uint32_t stage, uint32_t vertexSgprOffset,
                                     uint32_t instanceSgprOffset, uint32_t flags);
int32_t sceGnmDrawIndirectMulti(uint32_t* cmd, uint32_t size, uint32_t dataOffset,
                                uint32_t maxCount, uint32_t stage, uint32_t vertexSgprOffset,
                                uint32_t instanceSgprOffset, uint32_t flags);
int32_t sceGnmDrawIndexIndirectCountMulti(uint32_t* cmd, uint32_t size, uint32_t dataOffset,
                                          uint32_t maxCount, uint64_t countAddress,
                                          uint32_t stage, uint32_t vertexSgprOffset,
                                          uint32_t instanceSgprOffset, uint32_t flags);

// A wait until display buffer `displayBufferIndex` of the port is released (7 dwords).
int32_t sceGnmInsertWaitFlipDone(uint32_t* cmd, uint32_t size, uint32_t videoOutHandle,
                                 uint32_t displayBufferIndex);
// Never reached by a working game: both stop the process.
[[noreturn]] int32_t sceGnmDrawIndexMultiInstanced();
[[noreturn]] int32_t sceGnmDrawIndirectCountMulti();
void sceGnmFlushGarlic();
// 911000000 in Neo mode, else 800000000.
uint64_t sceGnmGetGpuCoreClockFrequency();

} // namespace Libraries::GnmDriver
