#pragma once
// The run-time side of the linked modules: starting a deferred module by name, looking up a
// module's symbol by name, the unwind information the game's exception handling asks for,
// the throw trace, the guest caller chain of traces and the module statistics line.
#include <cstddef>
#include <cstdint>

#include "runtime/loader/boot_image.h"

// The size of the console's unwind-information record.
constexpr uint64_t kModuleUnwindInfoSize = 304;

// Hands over the image base, the module table (in file order; used in place, so the start-up's
// running marks are seen) with the export records, and registers the statistics printer.
void set_linked_modules(uint8_t* image_base, LinkedModule* modules, uint64_t count,
                        const ModuleExport* exports, uint64_t export_count);
// The main executable as a pseudo-module (named "eboot.bin" in version-7 images, else empty).
void set_eboot_module(const LinkedModule& eboot);
// With DUSKREND_THROW_TRACE starting with '1': points every data slot that holds the game's
// __cxa_throw at the throw hook, which prints each throw with its caller chain.
void install_throw_trace();

// "Runtime: modules linked=..., running=..., run-time starts=..., dlsym=..." on stdout.
void print_module_statistics();

// Writes the calling thread's guest call chain as "module+0xoffset" entries separated by
// blanks, at most `limit` frames; an empty text when nothing is found or no image is set.
void format_guest_callers(char* buffer, size_t size, uint32_t limit);

namespace libkernel {

int32_t sceKernelLoadStartModule(const char* path, uint64_t argument_size, const void* argument,
                                 uint32_t flags, const void* options, int32_t* result);
int32_t sceKernelDlsym(int32_t handle, const char* symbol, uint64_t* address);
int32_t sceKernelGetModuleInfoForUnwind(uint64_t address, uint32_t flags, void* info);

} // namespace libkernel

// The binder's lookup of the module services.
void* lookup_module_natives(const char* import_name);

// Forgets the image and the counters (tests only).
void module_services_reset_for_test();
