// Faults arrive as signals; they are turned into exception records and a register context so
// that the handler above this layer reads the same on every host.
#include "platform/exceptions.h"

#include "platform/console.h"
#include "platform/virtual_memory.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// The mapping and the unmapping of a fault stack both use this size, so the two stay in step.
constexpr size_t kFaultStackSize = 64 * 1024;
// Page-fault error code bits the kernel passes in REG_ERR.
constexpr uint64_t kPageFaultWrite = 2;
constexpr uint64_t kPageFaultFetch = 16;
// A fault this close below the stack pointer is taken for a stack overflow.
constexpr uint64_t kStackOverflowReach = 64 * 1024;

// Encoding order to the kernel's register slots.
constexpr int kGregOf[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                             REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

ExceptionHandler g_handler = nullptr;
UnhandledExceptionFilter g_filter = nullptr;
// Indexed by signal number; filled at installation so that on_fault can pass on a fault its
// handler declines.
struct sigaction g_previous[NSIG];
// An empty string means the path is not known yet; AddressInProgramFile then tries to read it
// again.
char g_program_path[256];

void read_context(const ucontext_t* uc, ThreadContext* out) {
    const greg_t* g = uc->uc_mcontext.gregs;
    for (int i = 0; i < 16; ++i) {
        out->gpr[i] = static_cast<uint64_t>(g[kGregOf[i]]);
    }
    out->rip = static_cast<uint64_t>(g[REG_RIP]);
    out->flags = static_cast<uint64_t>(g[REG_EFL]);
}

// The kernel reloads the registers from this structure when the signal handler returns, so writing
// here decides where and with what values the thread resumes.
void write_context(const ThreadContext& in, ucontext_t* uc) {
    greg_t* g = uc->uc_mcontext.gregs;
    for (int i = 0; i < 16; ++i) {
        g[kGregOf[i]] = static_cast<greg_t>(in.gpr[i]);
    }
    g[REG_RIP] = static_cast<greg_t>(in.rip);
    g[REG_EFL] = static_cast<greg_t>(in.flags);
}

// Instructions that fault with a general-protection fault outside the kernel (the I/O ones for
// want of I/O permission); the kernel reports them as SIGSEGV without an address.
bool is_privileged_instruction(uint64_t address) {
    // An x86 instruction is at most 15 bytes long. Reading byte by byte keeps what is available
    // when the instruction sits just before an unreadable page.
    uint8_t code[15];
    size_t size = 0;
    while (size < sizeof(code) && ReadMemorySafely(&code[size], address + size, 1)) {
        ++size;
    }
    size_t i = 0;
    const auto is_prefix = [](uint8_t b) {
        return (b & 0xF0) == 0x40 || b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 ||
               b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 || b == 0x64 ||
               b == 0x65;
    };
    // Prefixes do not change which instruction this is. For 66 ED the loop stops at i = 1, and ED
    // is found as a port read.
    while (i < size && is_prefix(code[i])) {
        ++i;
    }
    if (i >= size) {
        return false;
    }
    switch (code[i]) {
    case 0xF4:                                   // hlt
    case 0xFA: case 0xFB:                        // cli, sti
    case 0xE4: case 0xE5: case 0xE6: case 0xE7:  // in, out with an immediate port
    case 0xEC: case 0xED: case 0xEE: case 0xEF:  // in, out through dx
    case 0x6C: case 0x6D: case 0x6E: case 0x6F:  // ins, outs
        return true;
    case 0x0F:
        break;
    default:
        return false;
    }
    if (i + 1 >= size) {
        return false;
    }
    switch (code[i + 1]) {
    case 0x06: case 0x07: case 0x08: case 0x09:  // clts, sysret, invd, wbinvd
    case 0x20: case 0x21: case 0x22: case 0x23:  // mov to and from control and debug registers
    case 0x30: case 0x32: case 0x33: case 0x35:  // wrmsr, rdmsr, rdpmc, sysexit
        return true;
    case 0x00:
    case 0x01:
        break;
    default:
        return false;
    }
    if (i + 2 >= size) {
        return false;
    }
    // Bits 3 to 5 of this byte extend the opcode: 0F 00 D0 gives (0xD0 >> 3) & 7 = 2, which is
    // lldt.
    const uint8_t modrm = code[i + 2];
    const int reg = (modrm >> 3) & 7;
    if (code[i + 1] == 0x00) {
        return reg == 2 || reg == 3;  // lldt, ltr
    }
    if ((modrm >> 6) != 3) {
        return reg == 2 || reg == 3 || reg == 6 || reg == 7;  // lgdt, lidt, lmsw, invlpg
    }
    // In the register form the swapgs and xsetbv encodings are compared whole, because their
    // neighbours with the same reg value include unprivileged instructions such as rdtscp (0xF9).
    return reg == 6 || modrm == 0xF8 || modrm == 0xD1;  // lmsw, swapgs, xsetbv
}

// Parameter 0 holds the kind of access and parameter 1 the address, the layout for every access
// violation built here.
void set_access(ExceptionRecord* record, uint64_t kind, uint64_t address) {
    record->code = kExceptionAccessViolation;
    record->parameter_count = 2;
    record->parameters[0] = kind;
    record->parameters[1] = address;
}

// The exception the signal stands for; the context's rip is moved back onto an int3.
void map_signal(int sig, const siginfo_t* info, const ucontext_t* uc, ExceptionRecord* record,
                ThreadContext* context) {
    record->address = context->rip;
    const uint64_t err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
    const uint64_t data = reinterpret_cast<uint64_t>(info->si_addr);
    switch (sig) {
    case SIGSEGV: {
        if (info->si_code == SI_KERNEL) {
            // General protection: a privileged instruction or a non-canonical address.
            if (is_privileged_instruction(context->rip)) {
                record->code = kExceptionPrivilegedInstruction;
                return;
            }
            // The kernel gives no address for this kind of fault, so all ones stands in for it and
            // the access is reported as a read.
            set_access(record, kAccessRead, ~uint64_t{0});
            return;
        }
        // Slot 4 is rsp, following the order of kGregOf.
        const uint64_t sp = context->gpr[4];
        MemoryRegion region;
        // The first test keeps the unsigned subtraction from wrapping. With sp at 0x70000000 and a
        // fault at 0x6FFFFFF8 the distance is 8, an overflow if that page is unmapped or
        // unreadable. A write to a readable but write-protected page falls through to the access
        // violation below.
        if (data <= sp && sp - data <= kStackOverflowReach &&
            (!QueryMemoryRegion(data, &region) || !region.readable)) {
            record->code = kExceptionStackOverflow;
            record->parameter_count = 2;
            record->parameters[0] = (err & kPageFaultWrite) != 0 ? kAccessWrite : kAccessRead;
            record->parameters[1] = data;
            return;
        }
        // The fetch bit is tested first, so a failed jump is reported as execute whatever the
        // write bit says.
        const uint64_t kind = (err & kPageFaultFetch) != 0   ? kAccessExecute
                              : (err & kPageFaultWrite) != 0 ? kAccessWrite
                                                             : kAccessRead;
        set_access(record, kind, data);
        return;
    }
    case SIGBUS:
        if (info->si_code == BUS_ADRALN) {
            record->code = kExceptionDatatypeMisalignment;
            return;
        }
        set_access(record, (err & kPageFaultWrite) != 0 ? kAccessWrite : kAccessRead, data);
        return;
    case SIGILL:
        record->code = info->si_code == ILL_PRVOPC ? kExceptionPrivilegedInstruction
                                                   : kExceptionIllegalInstruction;
        return;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV: record->code = kExceptionIntegerDivideByZero; return;
        case FPE_INTOVF: record->code = kExceptionIntegerOverflow; return;
        case FPE_FLTDIV: record->code = kExceptionFloatDivideByZero; return;
        case FPE_FLTOVF: record->code = kExceptionFloatOverflow; return;
        case FPE_FLTUND: record->code = kExceptionFloatUnderflow; return;
        case FPE_FLTRES: record->code = kExceptionFloatInexact; return;
        default: record->code = kExceptionFloatInvalid; return;
        }
    case SIGTRAP:
        if (info->si_code == SI_KERNEL || info->si_code == TRAP_BRKPT) {
            // The kernel reports an int3 with rip already past it.
            record->code = kExceptionBreakpoint;
            // An int3 is one byte long: placed at 0x1000 it arrives with rip 0x1001 and is
            // recorded as 0x1000. A handler that continues without moving rip runs the int3 again.
            context->rip -= 1;
            record->address = context->rip;
            return;
        }
        record->code = 0x80000004;  // single step
        return;
    default:
        return;
    }
}

// The interrupted code may have set EFLAGS.AC; the handler's own unaligned accesses would then
// fault again inside it and end the process without a report. The context keeps the game's flag.
inline void clear_alignment_check() {
    // A push here would overwrite locals a leaf function keeps below rsp, hence the 128-byte step
    // first. The mask clears bit 18 (0x40000), which is AC, and leaves the other flags alone.
    __asm__ volatile("add $-128, %%rsp\n\t"  // past the red zone
                     "pushfq\n\t"
                     "andq $-0x40001, (%%rsp)\n\t"
                     "popfq\n\t"
                     "sub $-128, %%rsp" ::: "memory", "cc");
}

// Builds the record and context, then offers the fault in turn to g_handler, the handler installed
// before ours, g_filter and finally the default action. Register changes reach the thread only
// when g_handler asks to continue.
void on_fault(int sig, siginfo_t* info, void* raw) {
    clear_alignment_check();
    // The interrupted code may be about to read errno, so the calls made here must not leave their
    // own value in it.
    const int saved_errno = errno;
    auto* uc = static_cast<ucontext_t*>(raw);
    ExceptionRecord record;
    ThreadContext context;
    read_context(uc, &context);
    map_signal(sig, info, uc, &record, &context);
    if (g_handler != nullptr &&
        g_handler(&record, &context) == ExceptionDisposition::ContinueExecution) {
        write_context(context, uc);
        errno = saved_errno;
        return;
    }
    // SA_SIGINFO tells which of the two handler forms was registered; they share storage and take
    // different arguments. The earlier handler gets the original context, without edits made by
    // g_handler.
    const struct sigaction& previous = g_previous[sig];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(sig, info, raw);
        errno = saved_errno;
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(sig);
        errno = saved_errno;
        return;
    }
    if (g_filter != nullptr) {
        g_filter(&record, &context);
    }
    // No filter: die of the signal as the process would have without us.
    signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so it stays pending and ends the process
    // once this function returns.
    raise(sig);
    errno = saved_errno;
}

// Owns the alternate signal stack of one thread and gives it back when the thread ends. The stack
// is disabled before it is unmapped, since the kernel must not be left pointing at memory that is
// gone.
struct FaultStack {
    void* memory = nullptr;
    ~FaultStack() {
        if (memory != nullptr) {
            stack_t off = {};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
            munmap(memory, kFaultStackSize);
        }
    }
};
// The kernel keeps the alternate stack per thread, so one thread's registration does nothing for
// another.
thread_local FaultStack t_fault_stack;

// Thread register capture: one request at a time; the state word is (sequence << 2) | phase.
constexpr uint32_t kPhaseIdle = 0, kPhaseWaiting = 1, kPhaseWriting = 2, kPhaseDone = 3;
// Sequence 5 gives 21 while waiting, 22 while writing and 23 when done. Both sides compare the
// whole word, so a phase counts only for its own request.
std::atomic<uint32_t> g_capture_state{0};
// Written by on_capture while the phase is writing, and read by the requester only after it has
// seen done.
ThreadContext g_capture_context;
// Held for a whole request, so g_capture_sequence needs no atomic and two requesters cannot share
// the context buffer.
std::mutex g_capture_mutex;
uint32_t g_capture_sequence = 0;
int g_capture_signal = 0;

// Goes through syscall because the C library offers no futex wrapper. For FUTEX_WAIT the timeout
// is a duration, not a point in time.
long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// Runs on the target thread, interrupted by the request signal, and copies that thread's registers
// for the waiting requester.
void on_capture(int, siginfo_t* info, void* raw) {
    const int saved_errno = errno;
    const uint32_t sequence = static_cast<uint32_t>(info->si_value.sival_int);
    uint32_t expected = (sequence << 2) | kPhaseWaiting;
    // A signal that arrives after its request was withdrawn fails this exchange and writes
    // nothing: for request 5 it expects 21, but finds 0, or 25 if request 6 is waiting.
    if (g_capture_state.compare_exchange_strong(expected, (sequence << 2) | kPhaseWriting)) {
        read_context(static_cast<ucontext_t*>(raw), &g_capture_context);
        // Must follow the copy, since this store is what lets the requester read the context.
        g_capture_state.store((sequence << 2) | kPhaseDone);
        futex(&g_capture_state, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }
    errno = saved_errno;
}

void install_capture_handler() {
    // SIGRTMIN is worked out at run time by the C library, so the number is kept in a variable,
    // not a constant.
    g_capture_signal = SIGRTMIN + 3;
    struct sigaction action = {};
    action.sa_sigaction = on_capture;
    // SA_RESTART lets many system calls of the interrupted thread resume instead of failing with
    // EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(g_capture_signal, &action, nullptr);
}

void read_program_path() {
    // readlink adds no terminator, so one byte is held back for it. On failure n is -1 and the
    // path becomes empty.
    const ssize_t n = readlink("/proc/self/exe", g_program_path, sizeof(g_program_path) - 1);
    g_program_path[n > 0 ? n : 0] = '\0';
}

// Hexadecimal number at `*text`, advancing past it.
uint64_t parse_hex(const char** text) {
    // For "7f0-" this goes 7, 127, 2032 and stops at the dash. Only lower-case digits count, as
    // the maps file prints them; with no digit the result is 0 and the text does not move.
    uint64_t value = 0;
    for (;; ++*text) {
        const char c = **text;
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value = value * 16 + static_cast<uint64_t>(c - 'a' + 10);
        } else {
            return value;
        }
    }
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
bool parse_maps_line(const char* line, uint64_t* start, uint64_t* end, bool* readable,
                     const char** path) {
    *start = parse_hex(&line);
    if (*line != '-') {
        return false;
    }
    ++line;
    *end = parse_hex(&line);
    if (*line != ' ') {
        return false;
    }
    ++line;
    *readable = line[0] == 'r';
    // An anonymous mapping has nothing after the inode, so the path ends up as an empty string.
    // The path points into the caller's line and lasts only as long as that buffer is unchanged.
    for (int field = 0; field < 4 && *line != '\0'; ++field) {  // perms, offset, dev, inode
        while (*line != '\0' && *line != ' ') {
            ++line;
        }
        while (*line == ' ') {
            ++line;
        }
    }
    *path = line;
    return true;
}

} // namespace

// The handler and filter are stored before any signal is hooked, because a fault may arrive as
// soon as the first sigaction returns. Only the calling thread gets a fault stack here; others
// call EnsureFaultStack themselves.
void InstallExceptionHandlers(ExceptionHandler handler, UnhandledExceptionFilter filter) {
    read_program_path();
    g_handler = handler;
    g_filter = filter;
    EnsureFaultStack();
    for (const int sig : kFaultSignals) {
        struct sigaction action = {};
        action.sa_sigaction = on_fault;
        // After a stack overflow the thread's own stack has no room for the handler, so it runs on
        // the alternate one.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, &g_previous[sig]);
    }
}

// Repeated calls on a thread do nothing once a stack is set. A failure is silent and leaves memory
// null, so a later call tries again.
void EnsureFaultStack() {
    if (t_fault_stack.memory != nullptr) {
        return;
    }
    void* memory = mmap(nullptr, kFaultStackSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = kFaultStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kFaultStackSize);
        return;
    }
    // Recorded only after registration succeeded, so the destructor never disables a stack that
    // was not put in place here.
    t_fault_stack.memory = memory;
}

std::vector<uint64_t> ListProcessThreads() {
    std::vector<uint64_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return ids;
    }
    while (const dirent* entry = readdir(dir)) {
        // Thread entries are named by number; this skips "." and "..".
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') {
            ids.push_back(std::strtoull(entry->d_name, nullptr, 10));
        }
    }
    closedir(dir);
    return ids;
}

// Sends a signal to the chosen thread and sleeps on g_capture_state until on_capture has filled
// the context or the time is up. On false, out is not written.
bool CaptureThreadContext(uint64_t system_id, ThreadContext* out, uint32_t timeout_ms) {
    static std::once_flag once;
    // The handler has to be in place before the signal is sent, as the default action of a
    // real-time signal ends the process.
    std::call_once(once, install_capture_handler);
    std::lock_guard lock{g_capture_mutex};
    // Kept to 30 bits, since the shift by two must fit the 32-bit state word.
    const uint32_t sequence = ++g_capture_sequence & 0x3FFFFFFF;
    const uint32_t waiting = (sequence << 2) | kPhaseWaiting;
    // Set before the signal goes out; otherwise the handler could run first, find no matching
    // request and drop it.
    g_capture_state.store(waiting);

    siginfo_t info = {};
    info.si_signo = g_capture_signal;
    info.si_code = SI_QUEUE;
    info.si_pid = getpid();
    info.si_uid = getuid();
    // Carries the sequence to on_capture, which uses it to recognise its request.
    info.si_value.sival_int = static_cast<int>(sequence);
    if (syscall(SYS_rt_tgsigqueueinfo, getpid(), static_cast<pid_t>(system_id), g_capture_signal,
                &info) != 0) {
        g_capture_state.store(kPhaseIdle);
        return false;
    }
    // A fixed end time keeps early wake-ups from stretching the total wait. Adding 1500 ms to
    // 700000000 ns gives 1200000000 ns, which is carried over as one more second and 200000000 ns.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    for (;;) {
        uint32_t state = g_capture_state.load();
        if (state == ((sequence << 2) | kPhaseDone)) {
            *out = g_capture_context;
            g_capture_state.store(kPhaseIdle);
            return true;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) {
            // Withdraw the request; a handler already writing finishes first.
            if (g_capture_state.compare_exchange_strong(state, kPhaseIdle)) {
                return false;
            }
            continue;
        }
        // From 9 s 900000000 ns to 10 s 100000000 ns the plain difference is 1 s and -800000000
        // ns; borrowing a second makes it 0 s and 200000000 ns.
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec -= 1;
            left.tv_nsec += 1000000000;
        }
        // Sleeps only if the word still equals the state just loaded, so a change made in between
        // is not missed. The reason for waking does not matter, as the loop checks everything
        // again.
        futex(&g_capture_state, FUTEX_WAIT_PRIVATE, state, &left);
    }
}

// For thread 100 the clock id is (~100 << 3) | 6 = -802. A thread that cannot be read gives 0.0,
// the same as one that has used no time.
double ThreadCpuMilliseconds(uint64_t system_id) {
    // The kernel's per-thread scheduler clock: ~tid << 3 | per-thread | sched.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(system_id) << 3) | 6);
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
        return 0.0;
    }
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Scans the maps file with stack buffers and plain system calls, because map_signal calls it
// inside a signal handler, where allocating could deadlock.
bool QueryMemoryRegion(uint64_t address, MemoryRegion* out) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char chunk[4096];
    char line[512];
    // Lives outside the read loop so that a line split across two chunks is put together.
    size_t line_size = 0;
    bool found = false;
    char base_path[256] = {};
    uint64_t base = 0;
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof(chunk));
        if (got <= 0) {
            break;
        }
        for (ssize_t i = 0; i < got && !found; ++i) {
            if (chunk[i] != '\n') {
                // Characters beyond 511 are dropped up to the newline, which cuts a long path but
                // keeps the addresses at the front.
                if (line_size + 1 < sizeof(line)) {
                    line[line_size++] = chunk[i];
                }
                continue;
            }
            line[line_size] = '\0';
            line_size = 0;
            uint64_t start = 0, end = 0;
            bool readable = false;
            const char* path = nullptr;
            if (!parse_maps_line(line, &start, &end, &readable, &path)) {
                continue;
            }
            const bool is_file = path[0] == '/';
            // Neighbouring mappings of one file share the start of the first as base: with
            // 0x1000-0x2000 and 0x2000-0x3000 of the same file, address 0x2500 gives start 0x2000
            // and base 0x1000. A mapping without a file path ends the run.
            if (is_file && std::strncmp(path, base_path, sizeof(base_path)) != 0) {
                std::strncpy(base_path, path, sizeof(base_path) - 1);
                base = start;
            } else if (!is_file) {
                base_path[0] = '\0';
            }
            if (address >= start && address < end) {
                out->start = start;
                out->end = end;
                out->readable = readable;
                out->module_base = is_file ? base : 0;
                std::strncpy(out->path, path, sizeof(out->path) - 1);
                out->path[sizeof(out->path) - 1] = '\0';
                found = true;
            }
        }
        if (found) {
            break;
        }
    }
    close(fd);
    return found;
}

bool AddressInProgramFile(uint64_t address) {
    // Lets the function work even before InstallExceptionHandlers has run.
    if (g_program_path[0] == '\0') {
        read_program_path();
    }
    MemoryRegion region;
    return g_program_path[0] != '\0' && QueryMemoryRegion(address, &region) &&
           std::strcmp(region.path, g_program_path) == 0;
}

void WriteStandardError(const char* text, size_t size) {
    WriteToStream(StandardErrorHandle(), text, size);  // a write(2) loop: async-signal-safe
}

void ExitProcessNow(int code) {
    // Skips exit handlers and stdio flushing, which could hang or fault again in a broken process.
    _exit(code);
}

void ParkThreadForever() {
    for (;;) {
        // pause returns after each handled signal, so the loop puts the thread back to sleep.
        pause();
    }
}

} // namespace Platform
