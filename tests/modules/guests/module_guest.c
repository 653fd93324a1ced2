// Guest program of the module tests. It first calls a few process services through its
// imports, then starts the deferred module libSceFios2.prx by name
// twice, looks up its symbols, asks for unwind information, then throws through a call chain
// three frames deep into libc.prx's __cxa_throw, which ends the process with 0. A failed check
// ends it with a code from 100 up instead.
#include "guest_io.h"

// Returns the module's handle, or one of the negative KERNEL_ codes below. The initialiser's own
// answer goes to result.
extern int sceKernelLoadStartModule(const char* path, u64 argument_size, const void* argument,
                                    unsigned flags, const void* options, int* result);
extern int sceKernelDlsym(int handle, const char* symbol, u64* address);
extern int sceKernelGetModuleInfoForUnwind(u64 address, unsigned flags, void* info);
extern void __cxa_throw(void* object, void* type, void (*destructor)(void*));

// Process services, reached through the same import binding.
struct timespec_record {
    long seconds;
    long nanoseconds;
};
extern int sceKernelClockGettime(int clock_id, struct timespec_record* out);
extern int clock_gettime(int clock_id, struct timespec_record* out);
extern u64 sceKernelGetProcessTime(void);
extern int sysctl(const int* name, unsigned length, void* old_value, u64* old_length, const void* new_value,
                  u64 new_length);
extern int getpid(void);
extern int* __error(void);
extern int sceKernelUsleep(unsigned microseconds);
extern int scePthreadKeyCreate(unsigned* key, void (*destructor)(u64));
extern int scePthreadSetspecific(unsigned key, u64 value);
extern u64 scePthreadGetspecific(unsigned key);
extern int scePthreadOnce(unsigned* once, void (*routine)(void));

// Each code is 0x80020000 plus the errno number, for example EINVAL 22 gives 0x80020016. The cast
// makes it negative, like the int the services return.
#define KERNEL_ENOENT ((int)0x80020002)
#define KERNEL_ESRCH ((int)0x80020003)
#define KERNEL_EFAULT ((int)0x8002000E)
#define KERNEL_EINVAL ((int)0x80020016)
// libc.prx has handle 1, as check 115 shows, and libSceFios2.prx comes next.
#define FIOS_HANDLE 2

// The linker defines this symbol at the start of the ELF header, so its address is the image base.
// Hidden visibility keeps it from being bound like an import.
extern char __ehdr_start[] __attribute__((visibility("hidden")));

// 8 + 256 + 5 * 8 = 304 bytes. The caller must put that number into size before each call.
struct unwind_info {
    u64 size;
    char name[256];
    u64 eh_frame_hdr, eh_frame, eh_frame_size, text, text_size;
};

// The first two words of a C++ type_info object: the throw trace finds the type's name through the
// second.
struct type_info_record {
    const void* vtable;
    const char* name;
};
// A mangled type name: the length 10, then the ten letters of GuestFault.
static const char guest_fault_name[] = "10GuestFault";
static const struct type_info_record guest_fault_type = {0, guest_fault_name};
static u64 thrown_object = 0x5151;

// Stops at the first difference or at the end of a. For "ab" and "abc" it compares 0 with 'c' and
// answers 0, so a prefix is not a match.
static int same_text(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// The code becomes the exit status, so the first failed check names itself to the test that runs
// this guest. Codes must be unique and below 256.
static void check(int ok, int code) {
    if (!ok) {
        exit_group(code);
    }
}

// Each function of the chain is noinline so that it has a frame and a return address of its own;
// an inlined one would be missing from the trace.
__attribute__((noinline)) static int throw_from_depth_3(int value) {
    WRITE_HEX("return into depth 2 ", __builtin_return_address(0));
    __cxa_throw(&thrown_object, (void*)&guest_fault_type, 0);
    // Work left after the call keeps it from becoming a jump, which would drop this frame from the
    // chain. The callers do the same.
    __asm__ volatile("" ::: "memory");
    return value + 3;
}

__attribute__((noinline)) static int depth_2(int value) {
    // The address just after the call in depth_1. The run test subtracts the image base and
    // expects the trace to show the same offset.
    WRITE_HEX("return into depth 1 ", __builtin_return_address(0));
    const int result = throw_from_depth_3(value + 1);
    __asm__ volatile("" ::: "memory");
    return result * 2;
}

__attribute__((noinline)) static int depth_1(int value) {
    WRITE_HEX("return into _start ", __builtin_return_address(0));
    const int result = depth_2(value + 1);
    __asm__ volatile("" ::: "memory");
    return result * 3;
}

// The steps build on each other: the look-up must fail before the start, and the later checks need
// the module running.
static void check_modules(void) {
    u64 address = 1;
    // Deferred and not started yet: nothing can be looked up.
    check(sceKernelDlsym(FIOS_HANDLE, "fios_init_calls", &address) == KERNEL_ESRCH, 100);

    // -1 is not an answer the initialiser can give, so 7 proves both that it ran and that it
    // received the three bytes.
    int result = -1;
    const int handle = sceKernelLoadStartModule("/app0/sce_module/libSceFios2.prx", 3, "abc", 0, 0, &result);
    check(handle == FIOS_HANDLE, 101);
    check(result == 7, 102);
    // Already running: the same handle, the initialiser is not called and the result not written.
    int second = -5;
    // The bare file name finds the same module as the full path above.
    check(sceKernelLoadStartModule("libSceFios2.prx", 3, "abc", 0, 0, &second) == FIOS_HANDLE, 103);
    check(second == -5, 104);

    address = 0;
    check(sceKernelDlsym(FIOS_HANDLE, "fios_init_calls", &address) == 0 && address != 0, 105);
    // Calls the module's own counter through the address found: 1 means the second start did not
    // run the initialiser.
    check(((int (*)(void))address)() == 1, 106);
    // Starts non-zero so that check 108 can tell that a failed look-up in a running module writes
    // 0.
    address = 1;
    check(sceKernelDlsym(FIOS_HANDLE, "no_such_symbol", &address) == KERNEL_ESRCH, 107);
    check(address == 0, 108);
    check(sceKernelDlsym(FIOS_HANDLE, 0, &address) == KERNEL_EFAULT, 109);
    check(sceKernelDlsym(3, "fios_init_calls", &address) == KERNEL_ESRCH, 110);
    check(sceKernelDlsym(0, "fios_init_calls", &address) == KERNEL_ESRCH, 111);

    check(sceKernelLoadStartModule("/app0/sce_module/libSceNothing.prx", 0, 0, 0, 0, 0) == KERNEL_ENOENT, 112);
    check(sceKernelLoadStartModule(0, 0, 0, 0, 0, 0) == KERNEL_EFAULT, 113);
    // Non-zero flags are refused even though this module is already running.
    check(sceKernelLoadStartModule("libSceFios2.prx", 0, 0, 1, 0, 0) == KERNEL_EINVAL, 114);
    // libc.prx was started with the image.
    check(sceKernelLoadStartModule("libc.prx", 0, 0, 0, 0, &second) == 1 && second == -5, 115);

    // Version 6 images carry no unwind records: there the main executable is not found and
    // the modules have no text range.
    struct unwind_info info;
    info.size = sizeof(info);
    // The address of this function stands for any address in the main executable.
    const int eboot = sceKernelGetModuleInfoForUnwind((u64)&check_modules, 0, &info);
    if (eboot == KERNEL_ESRCH) {
        static const char line[] = "main executable has no unwind record\n";
        write_text(line, sizeof(line) - 1);
    } else {
        check(eboot == 0, 120);
        check(same_text(info.name, "eboot.bin") && info.size == 304, 121);
        check(info.text <= (u64)&check_modules && (u64)&check_modules < info.text + info.text_size, 122);
        check(info.eh_frame_hdr != 0 && info.eh_frame != 0 && info.eh_frame_size != 0, 123);
    }
    // The failed look-ups above cleared address, so it is fetched again.
    address = 0;
    sceKernelDlsym(FIOS_HANDLE, "fios_init_calls", &address);
    info.size = sizeof(info);
    check(sceKernelGetModuleInfoForUnwind(address, 0, &info) == 0, 125);
    check(same_text(info.name, "libSceFios2.prx"), 126);
    // Passes without looking at the range when the main executable has no record, because then the
    // modules have no text range either.
    check(eboot != 0 || (info.text <= address && address < info.text + info.text_size), 127);
    info.size = 303;
    check(sceKernelGetModuleInfoForUnwind(address, 0, &info) == KERNEL_EINVAL, 128);
    info.size = sizeof(info);
    // Bad flags clear the record, size included, so size must be set again before the next call.
    check(sceKernelGetModuleInfoForUnwind(address, 3, &info) == KERNEL_EINVAL && info.size == 0, 129);
    check(sceKernelGetModuleInfoForUnwind(address, 0, 0) == KERNEL_EFAULT, 130);
    info.size = sizeof(info);
    // Address 16 lies in no module.
    check(sceKernelGetModuleInfoForUnwind(16, 0, &info) == KERNEL_ESRCH, 131);
}

static int once_calls;

static void once_routine(void) {
    once_calls = once_calls + 1;
}

static void check_process_services(void) {
    struct timespec_record time = {0, 0};
    check(sceKernelClockGettime(4, &time) == 0 && (time.seconds != 0 || time.nanoseconds != 0), 160);
    check(sceKernelClockGettime(1, &time) == KERNEL_EINVAL, 161);
    // The POSIX name reports failure as -1 with errno 22, where the sceKernel name above returns
    // the code itself.
    check(clock_gettime(3, &time) == -1 && *__error() == 22, 162);
    check(sceKernelGetProcessTime() != 0, 163);
    const int pagesize[2] = {6, 7};
    unsigned value = 0;
    // Passes the room in value and comes back as the number of bytes written, here 4.
    u64 length = sizeof(value);
    check(sysctl(pagesize, 2, &value, &length, 0, 0) == 0 && value == 16384 && length == 4, 164);
    check(getpid() == 1000, 165);
    check(sceKernelUsleep(0) == 0 && sceKernelUsleep(100) == 0, 166);
    unsigned key = 0;
    check(scePthreadKeyCreate(&key, 0) == 0 && key >= 1, 167);
    check(scePthreadSetspecific(key, 0x77) == 0 && scePthreadGetspecific(key) == 0x77, 168);
    unsigned once[4] = {0, 0, 0, 0};
    check(scePthreadOnce(once, once_routine) == 0 && scePthreadOnce(once, once_routine) == 0, 169);
    // Two calls ran the routine once, and the first word of the control block now holds 1.
    check(once_calls == 1 && once[0] == 1, 170);
}

// The image base is printed before the throw because nothing after it runs. Should the throw
// return, the values would be 3 + 3 = 6, then 12, then 36, and the exit code 150 + 4 = 154, which
// the run test sees as a failure.
void _start(void* args, void (*exit_handler)(void)) {
    check_process_services();
    check_modules();
    WRITE_HEX("image base ", __ehdr_start);
    const int value = depth_1(1);
    // __cxa_throw does not come back.
    exit_group(150 + (value & 0xF));
}
