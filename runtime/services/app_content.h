#pragma once

// Application content: the content profile of the prepared game, the installed add-ons, the
// temporary-data folder, and the system-module reference counts that gate them.

#include <cstddef>
#include <cstdint>

constexpr uint32_t kAppContentModule = 0x00B4;
constexpr size_t kContentProfileRecordSize = 20;
constexpr size_t kMaxAddons = 64;

constexpr int32_t kAppContentErrorArgument = static_cast<int32_t>(0x80D90002);
constexpr int32_t kAppContentErrorInitialized = static_cast<int32_t>(0x80D90003);
constexpr int32_t kAppContentErrorNotInstalled = static_cast<int32_t>(0x80D90007);
constexpr int32_t kSysmoduleErrorZero = static_cast<int32_t>(0x805A1000);
constexpr int32_t kSysmoduleErrorNotLoaded = static_cast<int32_t>(0x805A1001);

// The 20 bytes after the profile's magic. A late profile or a parameter 0 other than 1 or 3
// ends the start with "ERROR: invalid or late content profile" and exit code 1.
void set_content_profile(const uint8_t* record);
// The add-on folder of --dlc; with a title id, its sub-folder of that name when it exists.
// An empty folder clears it.
void set_extra_dlc_folder(const char* folder, const char* title_id);
const char* extra_dlc_folder();

void print_app_content_statistics();
void* lookup_app_content_natives(const char* import_name);

// The sysmodule side: reference counts by module number (low 16 bits). App content reads the
// app-content module's count there and is told when it falls to zero.
uint32_t sysmodule_reference_count(uint32_t number);
bool app_content_profile_present();
void app_content_module_released();
void reset_sysmodule_for_test();

// Guest natives.
int32_t sceSysmoduleLoadModule(uint32_t number);
int32_t sceSysmoduleIsLoaded(uint32_t number);
int32_t sceSysmoduleUnloadModule(uint32_t number);
int32_t sceAppContentInitialize(const uint8_t* init, uint8_t* boot);
int32_t sceAppContentAppParamGetInt(uint32_t id, int32_t* value);
int32_t sceAppContentGetAddcontInfo(uint32_t service_label, const char* entitlement, uint8_t* info);
int32_t sceAppContentTemporaryDataMount2(uint32_t option, char* mount_point);

// Tests: back to the state at start (no profile, no references, no add-on list, no temp0).
void reset_app_content_for_test();
// Tests: the count of one module set directly (the overflow limit).
void set_sysmodule_reference_count_for_test(uint32_t number, uint32_t count);
