#pragma once
// The Ajm audio-decoder library without decoders: the game decodes its own audio, so contexts
// and codec registrations are kept but a decoder instance ends the process.
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kAjmContextCount = 8;
inline constexpr uint32_t kAjmCodecCount = 24;

inline constexpr int32_t kAjmErrorInvalidContext = static_cast<int32_t>(0x80930002);
inline constexpr int32_t kAjmErrorInvalidInstance = static_cast<int32_t>(0x80930003);
inline constexpr int32_t kAjmErrorInvalidBatch = static_cast<int32_t>(0x80930004);
inline constexpr int32_t kAjmErrorInvalidParameter = static_cast<int32_t>(0x80930005);
inline constexpr int32_t kAjmErrorOutOfResources = static_cast<int32_t>(0x80930007);
inline constexpr int32_t kAjmErrorCodecAlreadyRegistered = static_cast<int32_t>(0x80930009);
inline constexpr int32_t kAjmErrorCodecNotRegistered = static_cast<int32_t>(0x8093000A);

// Guest natives.
int32_t sceAjmBatchErrorDump();
int32_t sceAjmInitialize(uint64_t reserved, uint32_t* context);
int32_t sceAjmFinalize(uint32_t context);
int32_t sceAjmModuleRegister(uint32_t context, uint32_t codec, uint64_t reserved);
int32_t sceAjmModuleUnregister(uint32_t context, uint32_t codec);
// Prints its STOP line and ends the process with code 21.
int32_t sceAjmInstanceCreate(uint32_t context, uint32_t codec, uint64_t flags, uint32_t* instance);
int32_t sceAjmInstanceDestroy();
// Both batch-job builders: nothing to build without decoders.
int32_t sceAjmBatchJob();
int32_t sceAjmBatchStartBuffer(uint32_t context);
int32_t sceAjmBatchWait(uint32_t context);

struct LibraryTableRow;
void* lookup_ajm_natives(const char* import_name);
const LibraryTableRow* ajm_native_table(size_t* count);

// Tests: every context free.
void ajm_reset_for_test();
