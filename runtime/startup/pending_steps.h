#pragma once

// Start-up steps whose modules are not built yet. Each one is a seam with the final name and
// signature: the module that implements it removes the function from pending_steps.cpp. None of
// them pretends to work: steps that would leave the game running on something missing stop
// with a clear message; steps that are only absent say so on standard output (CPU check,
// content profile, watchdog) or, like the fault handler, do nothing.

#include <cstddef>
#include <cstdint>
#include <string>

struct BootImage;
struct RuntimeOptions;
struct duskrend_gpu_start_params;

// Diagnostic modes and the launcher: print "ERROR: <mode> is not built yet" and answer 1.
int run_vulkan_self_test();
int run_cpu_features_mode();
int run_gamepad_report();
// false: the launcher showed its message and the start-up ends with 1. true: argc/argv now name
// the prepared boot image and its options.
bool run_launcher(int* argc, const char* const** argv);

// Step 2: the thread-environment TLS slot for guest TCB reads.
void allocate_guest_tls_slot();
// Step 4: exits 20 when a required set is missing; returns the mask of missing optional sets.
uint64_t run_cpu_check();
// Names of the sets in a missing mask, for the STOP and ISA lines.
std::string cpu_missing_set_names(uint64_t mask);
// Step 6: the 20 bytes of the content profile after its magic.
void app_content_set_profile(const uint8_t* bytes);
// Step 7: game folder, update, user folder, mounts, param.sfo, build identification, add-ons.
void apply_game_folder(const RuntimeOptions& options);
// Step 10: vectored fault handler and unhandled-exception filter.
void install_fault_handler();
// Step 12: the watchdog thread (only called with a non-zero timeout).
void start_watchdog(uint32_t timeout_seconds);
// Steps 14, 15, 21: the instruction-set rewrite table.
bool isa_rewrite_load_table(const char* path);
uint64_t isa_rewrite_stub_area_size();
bool isa_rewrite_table_matches(const BootImage& image);
void isa_rewrite_apply(BootImage* image, uint8_t* stub_area, uint64_t mode);
// Step 16: title, title id and attribute from param.sfo into the GPU start record.
void read_param_sfo_for_gpu(const RuntimeOptions& options, duskrend_gpu_start_params* params);
void start_hang_watch();
// PS4 Pro mode wanted by the settings; the start-up then calls set_neo_mode(true).
bool settings_wants_neo_mode();
// Step 20: the pseudo-TEB offset of the slot that holds each guest thread's TCB (guest threads
// own the slot). 0 while there is none: guest TCB loads are then left as they are.
uint64_t guest_tcb_slot_offset();
// Steps 22, 23, 28: game patches. The aspect check runs only for a width other than 3840.
uint32_t get_aspect_width();
bool check_aspect_patch_sites(const BootImage& image);
void set_aspect_width(uint32_t width);
void apply_game_patches(BootImage* image, uint8_t* patch_page);
void apply_runtime_game_patches(uint8_t* image_base);
// Step 27: guest run-time set-up before the module initialisers.
void register_module_tls(const BootImage& image, uint64_t module_index);
void set_guest_tls_template(const BootImage& image);
void setup_main_guest_thread();
