/*
 * Prints one line of code addresses for each listed thread except the caller. The registers of a
 * thread are captured first, then walked into return addresses, then rendered as text. The walk
 * picks a method per frame: libunwind with unwind tables for code outside the game image, a
 * frame-pointer chain, or the word on top of the stack. libunwind works through the callbacks
 * defined here, which take the starting registers from a HostRegisters block and turn failed
 * memory reads into error codes.
 */
#include "runtime/fault/thread_dump.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <link.h>
#include <libunwind.h>

#include "platform/guest_tls.h"
#include "platform/thread.h"
#include "platform/virtual_memory.h"
#include "runtime/fault/fault_handler.h"
#include "runtime/fault/signal_safe_text.h"

// Exported by libunwind without a public declaration: the search of one module's binary-search
// table of unwind entries.
extern "C" int _Ux86_64_dwarf_search_unwind_table(unw_addr_space_t space, unw_word_t ip,
                                                  unw_dyn_info_t* info, unw_proc_info_t* proc,
                                                  int need_unwind_info, void* arg);

namespace {

constexpr uint64_t kStackHeadroom = 512;
constexpr uint32_t kCaptureTimeoutMs = 500;
constexpr size_t kMaxNameBytes = 63;
// Indexes into ThreadContext::gpr, which follows the hardware encoding order and not libunwind's
// numbering.
constexpr int kRsp = 4, kRbp = 5;

struct StackRegion {
    uint64_t start;
    uint64_t end;
    // The bytes about to be read and the byte 512 above the stack pointer lie in the region.
    bool allows(uint64_t address, uint64_t size, uint64_t sp) const {
        // Comparing the sum with the address rejects a range that wraps past 2^64 and would
        // otherwise pass the end check. A size of 0 tests the address alone and lets it equal the
        // end.
        return address >= start && address + size <= end && address + size >= address &&
               sp + kStackHeadroom < end && sp >= start;
    }
};

bool read_word(uint64_t address, uint64_t* out) {
    return Platform::ReadMemorySafely(out, address, sizeof(*out));
}

// Host frames are unwound with the unwind tables of the module holding each address, read the
// way a debugger reads another process: every memory read goes through the safe read, so a
// thread that moved on meanwhile gives a short chain, never a fault of the dumping thread.
constexpr uint8_t kEhPcrelSdata4 = 0x1B;
// An unsigned 4-byte value, which is why the entry count can be read straight into a uint32_t.
constexpr uint8_t kEhUdata4 = 0x03;
// Signed 4-byte offsets from the start of the header, two of which make an 8-byte table entry.
constexpr uint8_t kEhDatarelSdata4 = 0x3B;

// The block that libunwind hands back to the callbacks as their opaque argument. It must outlive
// the cursor, because later steps still call back with the same pointer.
struct HostRegisters {
    uint64_t ip;
    uint64_t sp;
    uint64_t fp;
    const uint64_t* gpr; // the thread's whole context for its first frame, else null
};

// Our encoding order (rax rcx rdx rbx rsp rbp rsi rdi r8..r15) from the unwinder's numbering
// (rax rdx rcx rbx rsi rdi rbp rsp r8..r15).
constexpr int kGprOfUnwindRegister[16] = {0, 2, 1, 3, 6, 7, 5, 4, 8, 9, 10, 11, 12, 13, 14, 15};

// Carries the address into dl_iterate_phdr and the table description out; found stays false when
// the module has no usable tables.
struct ModuleSearch {
    uint64_t ip;
    unw_dyn_info_t info;
    bool found;
};

// For dl_iterate_phdr, 0 means go on to the next module and any other value ends the iteration.
// The search therefore stops at the module whose loaded segment holds ip, whether or not its
// tables can be used.
int find_module_tables(dl_phdr_info* module, size_t, void* data) {
    auto* search = static_cast<ModuleSearch*>(data);
    const ElfW(Phdr)* text = nullptr;
    const ElfW(Phdr)* eh_frame_hdr = nullptr;
    for (int i = 0; i < module->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = module->dlpi_phdr[i];
        const uint64_t start = module->dlpi_addr + header.p_vaddr;
        // The test against start comes first so that the unsigned subtraction cannot wrap.
        if (header.p_type == PT_LOAD && search->ip >= start && search->ip - start < header.p_memsz) {
            text = &header;
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            eh_frame_hdr = &header;
        }
    }
    if (text == nullptr) {
        return 0;
    }
    if (eh_frame_hdr == nullptr) {
        return 1; // the module holding ip has no tables
    }
    const uint64_t hdr = module->dlpi_addr + eh_frame_hdr->p_vaddr;
    uint8_t head[4];
    uint32_t fde_count = 0;
    // The header holds a version byte, three encoding bytes, a 4-byte pointer to the frame data
    // and, at offset 8, the entry count; the table follows at offset 12. Other encodings are
    // turned down because these offsets and the entry size used below would not hold for them.
    if (!Platform::ReadMemorySafely(head, hdr, sizeof(head)) ||
        !Platform::ReadMemorySafely(&fde_count, hdr + 8, sizeof(fde_count)) || head[0] != 1 ||
        head[1] != kEhPcrelSdata4 || head[2] != kEhUdata4 || head[3] != kEhDatarelSdata4) {
        return 1;
    }
    unw_dyn_info_t& info = search->info;
    info = {};
    info.start_ip = module->dlpi_addr + text->p_vaddr;
    info.end_ip = info.start_ip + text->p_memsz;
    info.format = UNW_INFO_FORMAT_REMOTE_TABLE;
    info.u.rti.segbase = hdr;
    info.u.rti.table_data = hdr + 12;
    // The length is counted in unw_word_t units, not bytes: 100 entries take 800 bytes, which is
    // 100 words of 8 bytes.
    info.u.rti.table_len = fde_count * 8 / sizeof(unw_word_t); // two 32-bit words per entry
    search->found = true;
    return 1;
}

int find_proc_info(unw_addr_space_t space, unw_word_t ip, unw_proc_info_t* info,
                   int need_unwind_info, void* arg) {
    ModuleSearch search{ip, {}, false};
    dl_iterate_phdr(find_module_tables, &search);
    if (!search.found) {
        return -UNW_ENOINFO;
    }
    return _Ux86_64_dwarf_search_unwind_table(space, ip, &search.info, info, need_unwind_info, arg);
}

void put_unwind_info(unw_addr_space_t, unw_proc_info_t* info, void*) {
    std::free(info->unwind_info);
    info->unwind_info = nullptr;
}

int no_dynamic_info(unw_addr_space_t, unw_word_t*, void*) {
    return -UNW_ENOINFO;
}

// Failure is returned as an error code, which ends the unwinding early. Writes are refused because
// the walk only inspects the other thread.
int access_memory(unw_addr_space_t, unw_word_t address, unw_word_t* value, int write, void*) {
    if (write != 0) {
        return -UNW_EINVAL;
    }
    return Platform::ReadMemorySafely(value, address, sizeof(*value)) ? 0 : -UNW_EINVAL;
}

int access_register(unw_addr_space_t, unw_regnum_t number, unw_word_t* value, int write,
                    void* arg) {
    auto* registers = static_cast<HostRegisters*>(arg);
    if (write != 0) {
        return -UNW_EREADONLYREG;
    }
    // These three are tested before the general range because RSP and RBP also have numbers below
    // 16, and their current values are in the block's own fields. Without a full context the
    // remaining registers read as 0.
    if (number == UNW_X86_64_RIP) {
        *value = registers->ip;
    } else if (number == UNW_X86_64_RSP) {
        *value = registers->sp;
    } else if (number == UNW_X86_64_RBP) {
        *value = registers->fp;
    } else if (number >= 0 && number < 16) {
        *value = registers->gpr != nullptr ? registers->gpr[kGprOfUnwindRegister[number]] : 0;
    } else {
        return -UNW_EBADREG;
    }
    return 0;
}

int access_float_register(unw_addr_space_t, unw_regnum_t, unw_fpreg_t*, int, void*) {
    return -UNW_EBADREG;
}

int no_resume(unw_addr_space_t, unw_cursor_t*, void*) {
    return -UNW_EINVAL;
}

int no_procedure_name(unw_addr_space_t, unw_word_t, char*, size_t, unw_word_t*, void*) {
    return -UNW_ENOINFO;
}

// Created on the first call and reused by later dumps. A failed creation is kept as null, which
// makes start_host_unwind answer false and leaves the walk to its other methods.
unw_addr_space_t host_address_space() {
    static unw_accessors_t accessors = {find_proc_info, put_unwind_info, no_dynamic_info,
                                        access_memory,  access_register, access_float_register,
                                        no_resume,      no_procedure_name};
    static const unw_addr_space_t space = [] {
        const unw_addr_space_t created = unw_create_addr_space(&accessors, 0);
        if (created != nullptr) {
            unw_set_caching_policy(created, UNW_CACHE_NONE); // stacks change between dumps
        }
        return created;
    }();
    return space;
}

// A cursor at the given registers; false when no loaded module has unwind tables for the ip.
bool start_host_unwind(unw_cursor_t* cursor, HostRegisters* registers) {
    const unw_addr_space_t space = host_address_space();
    unw_proc_info_t info;
    return space != nullptr &&
           find_proc_info(space, registers->ip, &info, 0, registers) == 0 &&
           unw_init_remote(cursor, space, registers) == 0;
}

bool step_host_unwind(unw_cursor_t* cursor, uint64_t* ip, uint64_t* sp, uint64_t* fp) {
    unw_word_t next_ip = 0, next_sp = 0, next_fp = 0;
    // unw_step gives a positive value for a new frame, 0 at the outermost one and a negative value
    // on error, so the last two both end the walk. The outputs are written only after all three
    // registers were read.
    if (unw_step(cursor) <= 0 || unw_get_reg(cursor, UNW_REG_IP, &next_ip) != 0 ||
        unw_get_reg(cursor, UNW_REG_SP, &next_sp) != 0 ||
        unw_get_reg(cursor, UNW_X86_64_RBP, &next_fp) != 0) {
        return false;
    }
    *ip = next_ip;
    *sp = next_sp;
    *fp = next_fp;
    return true;
}

} // namespace

// Moves ip, sp and fp from callee to caller. The stack pointer must grow on each step, which
// together with kMaxDumpFrames ends the walk on a damaged or circular stack. The context's rip is
// stored before the stack is looked at, so the result is at least 1 even when the stack is
// unreadable. The frames array must have room for kMaxDumpFrames entries.
int walk_thread_stack(const Platform::ThreadContext& context, uint64_t* frames) {
    int count = 0;
    frames[count++] = context.rip;
    Platform::MemoryRegion region;
    uint64_t sp = context.gpr[kRsp];
    uint64_t fp = context.gpr[kRbp];
    if (!Platform::QueryMemoryRegion(sp, &region) || !region.readable) {
        return count;
    }
    const StackRegion stack{region.start, region.end};
    uint64_t ip = context.rip;
    HostRegisters registers{ip, sp, fp, context.gpr};
    unw_cursor_t cursor;
    bool host_unwinding = false;
    while (count < kMaxDumpFrames) {
        uint64_t next_ip = 0, next_sp = 0, next_fp = fp;
        if (!address_in_guest_image(ip)) {
            if (!host_unwinding) {
                // The captured registers describe the first frame only. When host code is entered
                // again further out, behind game frames, just ip, sp and fp are known, so the full
                // set is withheld.
                registers = {ip, sp, fp, count == 1 ? context.gpr : nullptr};
                host_unwinding = start_host_unwind(&cursor, &registers);
            }
            if (host_unwinding) {
                // Host code with unwind tables: its caller comes from them.
                if (!step_host_unwind(&cursor, &next_ip, &next_sp, &next_fp) || next_sp <= sp ||
                    !stack.allows(next_sp, 0, sp)) {
                    break;
                }
                frames[count++] = next_ip;
                ip = next_ip;
                sp = next_sp;
                fp = next_fp;
                // A game frame ends the use of this cursor, since game code is walked by frame
                // pointer; a later host frame starts a new cursor from the values reached by then.
                host_unwinding = !address_in_guest_image(ip);
                continue;
            }
        }
        host_unwinding = false;
        // The 16 bytes are the saved frame pointer and the return address above it. A value below
        // sp cannot belong to a live frame, so rbp is then taken as holding something else.
        const bool fp_usable = fp >= sp && stack.allows(fp, 16, sp);
        if (address_in_guest_image(ip) || fp_usable) {
            // Frame-pointer chain: the game's code, and host code built with frame pointers.
            uint64_t saved_fp = 0;
            // Game code has no second method: with an unusable frame pointer the walk stops here
            // and keeps the frames found so far.
            if (!fp_usable || !read_word(fp, &saved_fp) || !read_word(fp + 8, &next_ip)) {
                break;
            }
            // Returning pops both words: with fp at 0x7000, the saved pointer is read at 0x7000,
            // the return address at 0x7008, and the caller's stack pointer becomes 0x7010.
            next_sp = fp + 16;
            next_fp = saved_fp;
        } else {
            // A leaf: the return address is on top of the stack.
            if (!stack.allows(sp, 8, sp) || !read_word(sp, &next_ip)) {
                break;
            }
            // Only the return address is popped, and next_fp keeps the current fp because a leaf
            // of this kind has not saved or changed it.
            next_sp = sp + 8;
        }
        if (next_sp <= sp) {
            break;
        }
        frames[count++] = next_ip;
        ip = next_ip;
        sp = next_sp;
        fp = next_fp;
    }
    return count;
}

void format_thread_dump_line(const char* name, uint64_t system_id, double cpu_ms,
                             const uint64_t* frames, int frame_count, char* out, size_t size) {
    // snprintf cuts a header that is too long, so an overlong name can lose the closing text but
    // cannot overrun the array.
    char head[160];
    std::snprintf(head, sizeof(head), "Hang:   '%s' (tid %lu, %.0f ms CPU):", name,
                  static_cast<unsigned long>(system_id), cpu_ms);
    SignalSafeText text(out, size);
    text.text(head);
    if (frame_count == 0) {
        text.text(" (no registers)");
    }
    for (int i = 0; i < frame_count; ++i) {
        char location[kLocationTextSize];
        describe_code_address(frames[i], location, sizeof(location));
        text.text(i == 0 ? " " : " < ").text(location);
    }
}

void dump_thread_stacks() {
    const uint64_t self = Platform::CurrentThreadSystemId();
    for (const uint64_t id : Platform::ListProcessThreads()) {
        if (id == self) {
            continue;
        }
        Platform::ThreadContext context;
        uint64_t frames[kMaxDumpFrames];
        int frame_count = 0;
        // A thread that cannot be captured keeps a frame count of 0, so its line says that there
        // are no registers and the unfilled frames array is never read.
        if (Platform::CaptureThreadContext(id, &context, kCaptureTimeoutMs)) {
            frame_count = walk_thread_stack(context, frames);
        }
        // A missing or empty name shows as '?'.
        std::string name = Platform::ThreadFullName(id).value_or(std::string());
        if (name.empty()) {
            name.assign(1, '?');
        }
        if (name.size() > kMaxNameBytes) {
            name.resize(kMaxNameBytes);
        }
        char line[kDumpLineSize];
        format_thread_dump_line(name.c_str(), id, Platform::ThreadCpuMilliseconds(id), frames,
                                frame_count, line, sizeof(line) - 1);
        std::fprintf(stderr, "%s\n", line);
    }
    std::fflush(stderr);
}
