#pragma once
// libSceWebBrowserDialog: no browser ever opens. The dialog's status protocol runs so that a
// game waiting for it sees it finish at its first status poll.
#include <cstdint>

#include "runtime/hle/hle_symbol.h"

namespace Libraries::WebBrowserDialog {

enum class WebBrowserDialogStatus : int32_t { None = 0, Initialized = 1, Running = 2, Finished = 3 };

inline constexpr int32_t kWebBrowserErrorNotSystemInitialized = static_cast<int32_t>(0x80B80001);
inline constexpr int32_t kWebBrowserErrorNotInitialized = static_cast<int32_t>(0x80B80003);
inline constexpr int32_t kWebBrowserErrorAlreadyInitialized = static_cast<int32_t>(0x80B80004);
inline constexpr int32_t kWebBrowserErrorInvalidState = static_cast<int32_t>(0x80B80006);
inline constexpr int32_t kWebBrowserErrorBusy = static_cast<int32_t>(0x80B80008);
inline constexpr int32_t kWebBrowserErrorNotRunning = static_cast<int32_t>(0x80B8000B);

int32_t sceWebBrowserDialogInitialize();
int32_t sceWebBrowserDialogOpen(const void* param);
int32_t sceWebBrowserDialogUpdateStatus();
int32_t sceWebBrowserDialogGetStatus();
int32_t sceWebBrowserDialogClose();
int32_t sceWebBrowserDialogTerminate();
#define WEB_BROWSER_STUB(function, symbol) int32_t function();
#include "core/libraries/web_browser_dialog/web_browser_dialog_exports.inc"
#undef WEB_BROWSER_STUB
int32_t Func_F2BE042771625F8C();

void RegisterLib(HleSymbolResolver* resolver);

// Tests: the status and the in-use flag as at start.
void ResetForTest();

} // namespace Libraries::WebBrowserDialog
