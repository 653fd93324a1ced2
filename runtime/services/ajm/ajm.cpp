#include "runtime/services/ajm/ajm.h"

#include <cstdio>
#include <iterator>
#include <mutex>

#include "runtime/binder/library_table.h"
#include "runtime/services/service_stop.h"

namespace {

struct AjmContext {
    int32_t in_use = 0;
    int32_t codecs[kAjmCodecCount] = {};
};

std::mutex g_ajm_mutex;
AjmContext g_contexts[kAjmContextCount];

// The context of a handle (1 to 8) that is in use, else null; the caller holds the mutex.
AjmContext* live_context(uint32_t handle) {
    if (handle < 1 || handle > kAjmContextCount || g_contexts[handle - 1].in_use == 0) {
        return nullptr;
    }
    return &g_contexts[handle - 1];
}

const LibraryTableRow kAjmNatives[] = {
#define AJM_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/ajm/ajm_natives.inc"
#undef AJM_NATIVE
};

} // namespace

int32_t sceAjmBatchErrorDump() {
    return 0;
}

int32_t sceAjmInitialize(uint64_t reserved, uint32_t* context) {
    if (reserved != 0 || context == nullptr) {
        return kAjmErrorInvalidParameter;
    }
    std::lock_guard lock(g_ajm_mutex);
    for (uint32_t i = 0; i < kAjmContextCount; ++i) {
        if (g_contexts[i].in_use == 0) {
            g_contexts[i].in_use = 1;
            *context = i + 1;
            std::printf("Runtime: Ajm context initialized (no decoders: DuskRend's audio is Wwise ADPCM and "
                        "Vorbis)\n");
            return 0;
        }
    }
    return kAjmErrorOutOfResources;
}

int32_t sceAjmFinalize(uint32_t context) {
    std::lock_guard lock(g_ajm_mutex);
    AjmContext* live = live_context(context);
    if (live == nullptr) {
        return kAjmErrorInvalidContext;
    }
    *live = AjmContext{};
    return 0;
}

int32_t sceAjmModuleRegister(uint32_t context, uint32_t codec, uint64_t reserved) {
    if (reserved != 0 || codec >= kAjmCodecCount) {
        return kAjmErrorInvalidParameter;
    }
    std::lock_guard lock(g_ajm_mutex);
    AjmContext* live = live_context(context);
    if (live == nullptr) {
        return kAjmErrorInvalidContext;
    }
    if (live->codecs[codec] != 0) {
        return kAjmErrorCodecAlreadyRegistered;
    }
    live->codecs[codec] = 1;
    return 0;
}

int32_t sceAjmModuleUnregister(uint32_t context, uint32_t codec) {
    std::lock_guard lock(g_ajm_mutex);
    AjmContext* live = live_context(context);
    if (live == nullptr) {
        return kAjmErrorInvalidContext;
    }
    if (codec >= kAjmCodecCount) {
        return kAjmErrorInvalidParameter;
    }
    if (live->codecs[codec] == 0) {
        return kAjmErrorCodecNotRegistered;
    }
    live->codecs[codec] = 0;
    return 0;
}

int32_t sceAjmInstanceCreate(uint32_t context, uint32_t codec, uint64_t flags, uint32_t* instance) {
    char message[192];
    std::snprintf(message, sizeof(message),
                  "STOP: Ajm decoder instance for codec %u (flags %#llx; 0=MP3, 1=ATRAC9, 2=AAC) is not "
                  "implemented\n",
                  codec, static_cast<unsigned long long>(flags));
    service_stop(message);
}

int32_t sceAjmInstanceDestroy() {
    return kAjmErrorInvalidInstance;
}

int32_t sceAjmBatchJob() {
    return 0;
}

int32_t sceAjmBatchStartBuffer(uint32_t context) {
    std::lock_guard lock(g_ajm_mutex);
    return live_context(context) == nullptr ? kAjmErrorInvalidContext : kAjmErrorInvalidInstance;
}

int32_t sceAjmBatchWait(uint32_t context) {
    std::lock_guard lock(g_ajm_mutex);
    return live_context(context) == nullptr ? kAjmErrorInvalidContext : kAjmErrorInvalidBatch;
}

void* lookup_ajm_natives(const char* import_name) {
    return find_in_library_table(kAjmNatives, std::size(kAjmNatives), import_name);
}

const LibraryTableRow* ajm_native_table(size_t* count) {
    *count = std::size(kAjmNatives);
    return kAjmNatives;
}

void ajm_reset_for_test() {
    std::lock_guard lock(g_ajm_mutex);
    for (AjmContext& context : g_contexts) {
        context = AjmContext{};
    }
}
