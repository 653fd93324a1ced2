/*
 * Keeps two small dialog state machines, message and commerce, and steps them from none through
 * initialised to finished without drawing anything. A game initialises a dialog, opens it, polls
 * its status, reads the result once finished and terminates it; shared helpers refuse calls that
 * come out of order. The common initialisation is a separate one-shot flag that neither dialog
 * checks. Only a message progress bar enters the running state, so it is the one case where a
 * close succeeds.
 */
#include "runtime/services/dialogs/common_dialogs.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "gpu/shim/gpu_bridge.h"

namespace {

constexpr size_t kMessageModeOffset = 56;
constexpr int32_t kMessageModeProgressBar = 2;

struct SimpleDialog {
    bool initialized = false;
    int32_t status = kDialogStatusNone;
    int32_t button = 0;
};

std::atomic<bool> g_common_initialized{false};
SimpleDialog g_message;
SimpleDialog g_commerce;

int32_t initialize(SimpleDialog& dialog) {
    if (dialog.initialized) {
        return kCommonDialogErrorAlreadyInitialized;
    }
    dialog.initialized = true;
    dialog.status = kDialogStatusInitialized;
    return 0;
}

int32_t close(SimpleDialog& dialog) {
    if (dialog.status != kDialogStatusRunning) {
        return kCommonDialogErrorNotRunning;
    }
    dialog.status = kDialogStatusFinished;
    return 0;
}

int32_t terminate(SimpleDialog& dialog) {
    if (!dialog.initialized) {
        return kCommonDialogErrorNotInitialized;
    }
    // Assigning a fresh value also clears the status and button, so a later initialise starts from
    // nothing left over.
    dialog = SimpleDialog{};
    return 0;
}

// Sets only the status. The message dialog adds its own button value afterwards, because the
// commerce result does not use one.
void finished_at_once(SimpleDialog& dialog, const char* name) {
    std::printf("Runtime: %s opened; completed immediately (no dialog UI yet)\n", name);
    dialog.status = kDialogStatusFinished;
}

} // namespace

int32_t sceCommonDialogInitialize() {
    // The exchange sets the flag and reads its old value in one step, so if two threads make the
    // first call together, only one reaches the GPU initialisation.
    if (g_common_initialized.exchange(true)) {
        return kCommonDialogErrorBusy;
    }
    duskrend_gpu_common_dialog_init();
    return 0;
}

int32_t sceMsgDialogInitialize() {
    return initialize(g_message);
}

int32_t sceMsgDialogOpen(const uint8_t* param) {
    if (param == nullptr) {
        return kCommonDialogErrorArgument;
    }
    if (!g_message.initialized) {
        return kCommonDialogErrorNotInitialized;
    }
    int32_t mode = 0;
    // The record is raw bytes, so the field is copied out and needs no particular alignment.
    std::memcpy(&mode, param + kMessageModeOffset, sizeof(mode));
    if (mode == kMessageModeProgressBar) {
        std::printf("Runtime: %s progress bar opened (runs until closed)\n", "MsgDialog");
        g_message.status = kDialogStatusRunning;
        g_message.button = 0;
    } else {
        finished_at_once(g_message, "MsgDialog");
        g_message.button = 1;
    }
    return 0;
}

int32_t sceMsgDialogUpdateStatus() {
    return g_message.status;
}

int32_t sceMsgDialogClose() {
    return close(g_message);
}

int32_t sceMsgDialogGetResult(uint8_t* result) {
    if (g_message.status != kDialogStatusFinished) {
        return kCommonDialogErrorNotFinished;
    }
    if (result == nullptr) {
        return kCommonDialogErrorArgument;
    }
    // Writes eight bytes: a zero, then the button, which is 1 after an immediate finish and 0
    // after a closed progress bar. The rest of the caller's record is left as it was.
    const int32_t values[2] = {0, g_message.button};
    std::memcpy(result, values, sizeof(values));
    return 0;
}

int32_t sceMsgDialogTerminate() {
    return terminate(g_message);
}

int32_t sceNpCommerceDialogInitialize() {
    return initialize(g_commerce);
}

int32_t sceNpCommerceDialogOpen(const void* param) {
    if (!g_commerce.initialized) {
        return kCommonDialogErrorNotInitialized;
    }
    finished_at_once(g_commerce, "NpCommerceDialog");
    return 0;
}

int32_t sceNpCommerceDialogUpdateStatus() {
    return g_commerce.status;
}

int32_t sceNpCommerceDialogClose() {
    return close(g_commerce);
}

int32_t sceNpCommerceDialogGetResult(uint8_t* result) {
    if (g_commerce.status != kDialogStatusFinished) {
        return kCommonDialogErrorNotFinished;
    }
    if (result == nullptr) {
        return kCommonDialogErrorArgument;
    }
    const int32_t values[2] = {1, 0};
    std::memcpy(result, values, sizeof(values));
    return 0;
}

int32_t sceNpCommerceDialogTerminate() {
    return terminate(g_commerce);
}

void reset_common_dialogs_for_test() {
    g_common_initialized.store(false);
    g_message = SimpleDialog{};
    g_commerce = SimpleDialog{};
}
