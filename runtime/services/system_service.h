#pragma once

// libSceSystemService: the console's settings as an offline PS4 with one user reports them.

#include <cstdint>

constexpr int32_t kSystemServiceErrorArgument = static_cast<int32_t>(0x80A10003);
constexpr int32_t kSystemServiceErrorNoEvent = static_cast<int32_t>(0x80A10004);

int32_t sceSystemServiceParamGetInt(int32_t id, int32_t* value);
int32_t sceSystemServiceGetStatus(uint8_t* status);
int32_t sceSystemServiceReceiveEvent(void* event);
int32_t sceSystemServiceHideSplashScreen();
int32_t sceSystemServiceGetDisplaySafeAreaInfo(float* info);
