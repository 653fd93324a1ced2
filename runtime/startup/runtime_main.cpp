/*
 * Takes the process from its command line to the game's entry point. Modes that only print a
 * report return early; the others parse the options, check the CPU, load the boot image into one
 * memory area and modify it there. Everything that writes to the image, such as import binding,
 * the instruction rewrite and the game patches, runs while the area is still writable, and the
 * page protections follow. Only then does guest code run: first the module initialisers, if native
 * binding is on, then the entry, which is not expected to return.
 */
#include "runtime/startup/runtime_main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/alignment.h"
#include "gpu/shim/gpu_bridge.h"
#include "platform/host_info.h"
#include "runtime/binder/import_binding.h"
#include "runtime/binder/tcb_redirect.h"
#include "runtime/crt/process_natives.h"
#include "runtime/cpu/cpu_check.h"
#include "runtime/crt/runtime_statistics.h"
#include "runtime/diagnostics/cpu_features_mode.h"
#include "runtime/diagnostics/vulkan_self_test.h"
#include "runtime/fault/fault_handler.h"
#include "runtime/fault/gpu_fault_registry.h"
#include "runtime/fault/hang_watch.h"
#include "runtime/fault/watchdog.h"
#include "runtime/game/game_patches.h"
#include "runtime/gpu_services/gpu_services.h"
#include "runtime/gpu_services/memory_manager.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/hle/library_registration.h"
#include "runtime/isa_rewrite/isa_rewrite_startup.h"
#include "runtime/launcher/launcher.h"
#include "runtime/loader/boot_image.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/modules/module_services.h"
#include "runtime/services/pad/pad.h"
#include "runtime/settings/settings_store.h"
#include "runtime/startup/content_profile.h"
#include "runtime/startup/guest_entry.h"
#include "runtime/startup/game_folder.h"
#include "runtime/startup/game_param_sfo.h"
#include "runtime/startup/guest_image_area.h"
#include "runtime/services/save_data/save_data.h"
#include "runtime/kernel/threads/startup_steps.h"
#include "runtime/startup/rewrite_decision.h"
#include "runtime/startup/runtime_error.h"
#include "runtime/startup/runtime_options.h"
#include "runtime/startup/runtime_state.h"

// The guest reads this block by position, so it must have no padding: one count and 18 pointers of
// 8 bytes make 152 bytes.
static_assert(sizeof(GuestEntryArgs) == 8 * (1 + kGuestEntryArgSlots));

namespace {

constexpr uint32_t kWindowWidth = 1920;
constexpr uint32_t kWindowHeight = 1080;
constexpr uint64_t kProcParamSdkVersionOffset = 16;

// Only prints and returns the exit code; the caller must return it to end the start-up.
int stop_missing_sets(const char* reason, const char* missing_names) {
    std::printf("STOP: this CPU lacks %s and %s\n", missing_names, reason);
    std::fflush(stdout);
    return kCpuUnsupportedExitCode;
}

// The SDK version in the image's procparam block; 0 without one.
uint32_t image_sdk_version(const BootImage& image) {
    uint32_t sdk_version = 0;
    if (image.procparam_offset != 0) {
        // Copied bytewise, so the block needs no particular alignment inside the image.
        std::memcpy(&sdk_version, image.image_base + image.procparam_offset + kProcParamSdkVersionOffset,
                    sizeof(sdk_version));
    }
    return sdk_version;
}

void start_gpu_side(const RuntimeOptions& options, const BootImage& image) {
    // The start record keeps only a pointer to this text, so the string is static and outlives
    // this function.
    static std::string splash_path;
    duskrend_gpu_start_params params{};
    // These defaults must be set before read_param_sfo_for_gpu, which overwrites just the fields
    // whose keys it finds.
    std::snprintf(params.title, sizeof(params.title), "%s", "Duskrend");
    std::snprintf(params.title_id, sizeof(params.title_id), "%s", "UNKNOWN");
    params.user_dir = options.user != nullptr ? options.user : "user";
    params.sdk_version = image_sdk_version(image);
    params.window_width = kWindowWidth;
    params.window_height = kWindowHeight;
    if (options.app0 != nullptr) {
        splash_path = std::string(options.app0) + "/sce_sys/pic1.png";
        params.splash_path = splash_path.c_str();
    }
    read_param_sfo_for_gpu(options, &params);

    // The page protection link, the fault handlers and the window-close hook are in place before
    // the GPU side starts.
    Core::ConnectGpuPageProtection();
    duskrend_gpu_register_page_fault_handler();
    duskrend_gpu_register_srt_walker_fault_handler();
    // runtime_main tests this flag later to decide on the aspect check, the game patches and the
    // image base hand-over. Under --cpu-only it is not set here, so those steps are skipped.
    set_runtime_gpu_started();
    duskrend_gpu_set_window_close_hook(commit_saves_at_window_close);
    // The start prints its one line, which says what it built.
    if (duskrend_gpu_start(&params) != 0) {
        runtime_error_exit("GPU initialization failed");
    }
    start_hang_watch();
    if (WantsNeoMode()) {
        set_neo_mode(true);
    }
}

void protect_image(const BootImage& image, uint64_t image_bytes, uint64_t page) {
    // The whole image is closed first and each segment then opens its own pages, so gaps between
    // segments stay without access. Sizes round up to whole pages: with 4096-byte pages, a segment
    // of 5000 bytes opens 8192.
    protect_guest_range(image.image_base, image_bytes, 0);
    for (const BootSegment& seg : image.segments) {
        protect_guest_range(image.image_base + seg.image_offset, align_up(seg.size, page), seg.flags);
    }
    // Checked here so that a bad entry offset ends with a message instead of a fault on the jump.
    if (!boot_offset_executable(image, image.entry_offset, page)) {
        runtime_error_exit("entry is not executable");
    }
}

// Runs the initialisers in table order, on the calling thread. The first non-zero result ends the
// process, so later modules are not started.
void run_module_initializers(BootImage* image) {
    for (uint64_t i = 0; i < image->module_count; ++i) {
        LinkedModule& module = image->modules[i];
        if ((module.flags & kModuleDeferred) != 0) {
            continue;  // started later by name from the game
        }
        if (verbose_enabled()) {
            std::printf("Starting linked module %llu at image offset 0x%llx; native bindings=%llu\n",
                        static_cast<unsigned long long>(i),
                        static_cast<unsigned long long>(module.init_offset),
                        static_cast<unsigned long long>(image->binding_count));
        }
        auto init = reinterpret_cast<GuestModuleInit>(image->image_base + module.init_offset);
        const int result = init(0, 0, 0);
        if (verbose_enabled()) {
            std::printf("Module %llu initializer returned %d\n", static_cast<unsigned long long>(i),
                        result);
        }
        if (result != 0) {
            runtime_error_exit("module initializer failed");
        }
        // Set after a successful return, so a module is not marked as running during its own
        // initialiser, and deferred ones stay unmarked.
        module.running = 1;
    }
}

void setup_guest_runtime(BootImage* image, uint64_t page) {
    // All init offsets are checked before anything is registered or run, deferred modules
    // included, so a bad one cannot stop the start-up halfway through the initialisers.
    for (uint64_t i = 0; i < image->module_count; ++i) {
        if (!boot_offset_executable(*image, image->modules[i].init_offset, page)) {
            runtime_error_exit("module init is not executable");
        }
    }
    for (uint64_t i = 0; i < image->module_count; ++i) {
        // A module id of 0 means the module has no thread-local storage to register.
        if (image->modules[i].tls_module_id != 0) {
            register_module_tls(*image, i);
        }
    }
    set_guest_tls_template(*image);
    setup_main_guest_thread();
    set_proc_param(image->image_base + image->procparam_offset);
    set_linked_modules(image->image_base, image->modules, image->module_count,
                       image->exports.data(), image->exports.size());
    set_eboot_module(image->main_module);
    install_throw_trace();
    // This must stay last: the initialisers are guest code, and they may use the thread, its TLS,
    // the process parameters and the module list set up above.
    run_module_initializers(image);
}

[[noreturn]] void enter_guest(const RuntimeOptions& options, const BootImage& image) {
    std::printf("Entering original x86-64 code at guest offset 0x%llx\n",
                static_cast<unsigned long long>(image.entry_offset));
    set_runtime_guest_entered();
    // Zeroing the block leaves the unused argument slots null. It lives on this stack frame, which
    // stays valid because the function does not return.
    GuestEntryArgs args{};
    // The program name counts as an argument: two --guest-arg values give a count of 3 and fill
    // slots 0 to 2. The 18 slots hold at most 17 such values.
    args.argc = 1 + options.guest_arg_count;
    args.argv[0] = "/app0/eboot.bin";
    for (int i = 0; i < options.guest_arg_count; ++i) {
        args.argv[1 + i] = options.guest_args[i];
        std::printf("Runtime: game argument %s\n", options.guest_args[i]);
    }
    auto entry = reinterpret_cast<GuestEntryPoint>(image.image_base + image.entry_offset);
    entry(&args, process_finalizer_callback);
    // The entry is handed an exit handler for a regular end, so coming back here counts as a
    // failure.
    runtime_error_exit("entry unexpectedly returned");
}

} // namespace

int runtime_main(int argc, char** argv) {
    // Without buffering, each line is out at once and is not lost if the process dies in guest
    // code.
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    const char* const* args = argv;
    switch (select_runtime_mode(argc, args)) {
    case RuntimeMode::VulkanOnly:
        return run_vulkan_self_test();
    case RuntimeMode::CpuFeatures:
        return run_cpu_features_mode();
    case RuntimeMode::Gamepad:
        print_gamepad_report();
        return 0;
    case RuntimeMode::Help:
        std::fputs(runtime_usage(args[0]).c_str(), stdout);
        return 0;
    case RuntimeMode::Launcher: {
        // Bad options are refused before the launcher opens. The launcher then replaces argc and
        // args, and the parsing below reads the replaced ones.
        const OptionParseResult checked = check_launcher_options(argc, args);
        if (checked.exit_code != 0) {
            std::fputs(checked.message.c_str(), stderr);
            return checked.exit_code;
        }
        if (launcher_main(&argc, &args) != 0) {
            return 1;
        }
        break;
    }
    case RuntimeMode::BootImage:
        break;
    }

    // Placed after the switch, so the modes that only print a report do not reserve guest memory.
    reserve_guest_range();
    allocate_guest_tls_slot();

    RuntimeOptions options;
    const OptionParseResult parsed = parse_runtime_options(argc, args, &options);
    if (parsed.exit_code != 0) {
        std::fputs(parsed.message.c_str(), stderr);
        return parsed.exit_code;
    }

    char missing_names[kCpuNamesSize];
    // Missing required sets end the start-up here. Missing optional sets go on as a mask, because
    // the rewrite may replace their instructions.
    if (!check_cpu_features(missing_names)) {
        return kCpuUnsupportedExitCode;
    }
    const uint64_t missing = cpu_missing_mask();
    if (missing != 0) {
        std::printf("CPU: missing %s\n", missing_names);
    }
    // For a missing mask of 4, an unset variable gives mode 4 and "0" gives mode 0, which stops
    // just below. With nothing missing, "0" is harmless and "1" still forces the rewrite.
    const uint64_t rewrite_mode = isa_rewrite_mode(std::getenv("DUSKREND_ISA_REWRITE"), missing);
    if (missing != 0 && rewrite_mode == 0) {
        return stop_missing_sets("the rewrite is disabled (DUSKREND_ISA_REWRITE=0)", missing_names);
    }
    if (missing != 0 && options.isa_rewrite == nullptr) {
        return stop_missing_sets("no rewrite table matches the image", missing_names);
    }

    // Every start reads them: the audio ports follow the speaker choice under --cpu-only too.
    LoadSettings();
    if (options.content_profile != nullptr) {
        load_content_profile(options.content_profile);
    }
    apply_game_folder(options);
    RegisterAllLibraries();

    const uint64_t page = Platform::HostPageSize();
    set_runtime_host_page_size(page);
    install_fault_handler();
    // Linux has no process-wide invalid-handle policy to turn on.
    if (std::getenv("DUSKREND_STRICT_HANDLES") != nullptr) {
        std::fprintf(stderr, "DUSKREND_STRICT_HANDLES: policy not set (%lu)\n",
                     static_cast<unsigned long>(ENOSYS));
    }
    // A timeout of 0 means no watchdog.
    if (options.timeout_seconds != 0) {
        start_watchdog(options.timeout_seconds);
    }

    // Lives until the process ends: modules, exports and imports are looked up at run time.
    BootImage* image = new BootImage;
    // This first read supplies the sizes and tables needed to lay out the area; the memory
    // contents follow in read_boot_image_memory.
    read_boot_image(options.boot_path, options.strict_imports, page, image);

    bool have_table = false;
    if (rewrite_mode != 0 && options.isa_rewrite != nullptr) {
        have_table = isa_rewrite_load_table(options.isa_rewrite);
    }
    // A table that fails to load is fatal only if the CPU lacks something. Otherwise the game can
    // run without the rewrite.
    if (missing != 0 && !have_table) {
        return stop_missing_sets("no rewrite table matches the image", missing_names);
    }

    // The area holds the image, the rewrite stubs and one patch page, each rounded to whole pages
    // so that each can get its own protection. With 4096-byte pages, an image of 10000 bytes and
    // stubs of 5000 take 12288 + 8192 + 4096 = 24576 bytes.
    const uint64_t image_bytes = align_up(image->image_size, page);
    const uint64_t stub_bytes = have_table ? align_up(isa_rewrite_stub_area_size(), page) : 0;
    uint8_t* area = alloc_guest_image_area(image_bytes + stub_bytes + page);
    uint8_t* stub_area = area + image_bytes;
    uint8_t* patch_page = stub_area + stub_bytes;
    std::printf("Runtime: guest image at %p (guest offsets are relative to it)\n",
                static_cast<void*>(area));
    read_boot_image_memory(image, area);
    set_runtime_image_base(area);
    // The comparison comes after the image memory is read and before binding or patching changes
    // any of its bytes.
    if (have_table && !isa_rewrite_table_matches(*image)) {
        return stop_missing_sets("no rewrite table matches the image", missing_names);
    }

    // The libraries that ask for the SDK version read it when the game calls them, also under
    // --cpu-only.
    duskrend_gpu_store_sdk_version(image_sdk_version(*image));
    if (!options.cpu_only) {
        start_gpu_side(options, *image);
    }

    // Native binding needs the image's capability bit and module metadata, and --strict-imports
    // turns it off. The same flag later decides whether the guest runtime is set up and the module
    // initialisers run.
    const bool native_binding = (image->capabilities & kBootCapNativeBinding) != 0 &&
                                !options.strict_imports && image->has_module_metadata();
    const uint64_t applied = bind_boot_image_imports(image, native_binding);
    if (options.check_imports) {
        check_imports_and_exit(*image);
    }
    // An offset of 0 means there is no slot, so the guest's loads stay as they are and the count
    // is 0.
    const uint64_t slot_offset = guest_tcb_slot_offset();
    const uint64_t redirected = slot_offset != 0
                                    ? redirect_tcb_loads(image->image_base, image->segments,
                                                         static_cast<uint32_t>(slot_offset))
                                    : 0;
    if (verbose_enabled()) {
        std::printf("Guest TCB loads redirected to the TEB TLS slot: %llu\n",
                    static_cast<unsigned long long>(redirected));
    }
    if (have_table) {
        if (!isa_rewrite_apply(image, stub_area, rewrite_mode, missing_names)) {
            return kCpuUnsupportedExitCode;
        }
        // The stubs are complete now, so their pages lose write access and gain execute access.
        protect_guest_range(stub_area, stub_bytes, kSegmentRead | kSegmentExecute);
    }

    // The aspect check keeps a chosen width other than 16:9 only when the patch sites are where
    // expected; 16:9 needs no check (and would only log the check's site messages).
    if (runtime_gpu_started() && GetAspectWidth() != kAspectWidth16x9 &&
        check_aspect_patch_sites(area, image->image_size, GetAspectWidth()) == 0) {
        SetAspectWidth(kAspectWidth16x9);
    }
    if (runtime_gpu_started()) {
        // The patches go into the image and the patch page while both are writable; the page
        // becomes executable just below.
        apply_game_patches(area, image->image_size, patch_page, page);
    }
    protect_guest_range(patch_page, page, kSegmentRead | kSegmentExecute);
    set_finalizer_callback(runtime_finalizer);
    protect_import_trap_table();

    // From here the image has its final protections. A new step that writes to read-only or
    // executable segments must go above this call.
    protect_image(*image, image_bytes, page);
    if (verbose_enabled()) {
        std::printf("Mapped %llu bytes, %llu segments; applied %llu relocations\n",
                    static_cast<unsigned long long>(image->image_size),
                    static_cast<unsigned long long>(image->segment_count),
                    static_cast<unsigned long long>(applied));
    }

    // The module initialisers run inside this call, so it has to follow protect_image, which makes
    // their code executable.
    if (native_binding) {
        setup_guest_runtime(image, page);
    }
    if (runtime_gpu_started()) {
        set_game_image_base(area);
    }
    // Does not return, so this function needs no result after it.
    enter_guest(options, *image);
}
