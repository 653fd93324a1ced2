#pragma once
// The common-dialog library's initialisation, the message dialog and the commerce dialog.
// Neither shows anything: the message dialog finishes at once, except a progress bar, which
// runs until the game closes it; the commerce dialog finishes at once.
#include <cstdint>

inline constexpr int32_t kDialogStatusNone = 0;
inline constexpr int32_t kDialogStatusInitialized = 1;
inline constexpr int32_t kDialogStatusRunning = 2;
inline constexpr int32_t kDialogStatusFinished = 3;

inline constexpr int32_t kCommonDialogErrorBusy = static_cast<int32_t>(0x80B80002);
inline constexpr int32_t kCommonDialogErrorNotInitialized = static_cast<int32_t>(0x80B80003);
inline constexpr int32_t kCommonDialogErrorAlreadyInitialized = static_cast<int32_t>(0x80B80004);
inline constexpr int32_t kCommonDialogErrorNotFinished = static_cast<int32_t>(0x80B80005);
inline constexpr int32_t kCommonDialogErrorNotRunning = static_cast<int32_t>(0x80B8000B);
inline constexpr int32_t kCommonDialogErrorArgument = static_cast<int32_t>(0x80B8000D);

int32_t sceCommonDialogInitialize();

int32_t sceMsgDialogInitialize();
int32_t sceMsgDialogOpen(const uint8_t* param);
int32_t sceMsgDialogUpdateStatus();
int32_t sceMsgDialogClose();
int32_t sceMsgDialogGetResult(uint8_t* result);
int32_t sceMsgDialogTerminate();

int32_t sceNpCommerceDialogInitialize();
int32_t sceNpCommerceDialogOpen(const void* param);
int32_t sceNpCommerceDialogUpdateStatus();
int32_t sceNpCommerceDialogClose();
int32_t sceNpCommerceDialogGetResult(uint8_t* result);
int32_t sceNpCommerceDialogTerminate();

// Tests: the three dialogs and the common flag as at start.
void reset_common_dialogs_for_test();
