#include "runtime/isa_rewrite/host_call_frame.h"

#include <cpuid.h>

#include <xbyak/xbyak.h>

#include "runtime/isa_rewrite/isa_rewrite.h"

namespace {

// Past the interrupted code's red zone, with room to spare.
constexpr uint64_t kRedZoneSkip = 256;
constexpr uint32_t kMinXsaveArea = 512 + 64;

} // namespace

uint32_t host_xsave_area_size() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(0xD, 0, &eax, &ebx, &ecx, &edx) == 0 || ebx < kMinXsaveArea) {
        return 4096;
    }
    return ebx;
}

void emit_host_call_frame(Xbyak::CodeGenerator& code, const HostCallFrame& frame) {
    using namespace Xbyak::util;
    code.lea(rsp, ptr[rsp - kRedZoneSkip]);
    // The block: flags, then rax..r15 in encoding order at ascending addresses.
    code.push(r15); code.push(r14); code.push(r13); code.push(r12);
    code.push(r11); code.push(r10); code.push(r9); code.push(r8);
    code.push(rdi); code.push(rsi); code.push(rbp);
    code.push(rsp);  // fixed below to the interrupted stack pointer
    code.push(rbx); code.push(rdx); code.push(rcx); code.push(rax);
    code.pushfq();
    code.lea(rax, ptr[rsp + 17 * 8 + kRedZoneSkip]);
    code.mov(ptr[rsp + 8 + 4 * 8], rax);
    if (frame.counter != nullptr) {
        code.mov(rax, reinterpret_cast<uint64_t>(frame.counter));
        code.inc(qword[rax]);
    }
    code.mov(rbx, rsp);
    code.cld();
    code.sub(rsp, frame.xsave_size);
    code.and_(rsp, -64);
    // xrstor wants the header past XSTATE_BV zeroed; the stack holds garbage.
    code.lea(rdi, ptr[rsp + 512]);
    code.xor_(eax, eax);
    code.mov(ecx, 8);
    code.rep(); code.stosq();
    code.mov(eax, -1);
    code.mov(edx, eax);
    code.db(0x48); code.db(0x0F); code.db(0xAE); code.db(0x24); code.db(0x24);  // xsave64 [rsp]
    code.mov(rdi, frame.argument);
    code.mov(rsi, rbx);
    code.mov(rdx, rsp);
    code.mov(rax, frame.target);
    code.call(rax);
    code.mov(eax, -1);
    code.mov(edx, eax);
    code.db(0x48); code.db(0x0F); code.db(0xAE); code.db(0x2C); code.db(0x24);  // xrstor64 [rsp]
    code.mov(rsp, rbx);
    code.popfq();
    code.pop(rax); code.pop(rcx); code.pop(rdx); code.pop(rbx);
    code.lea(rsp, ptr[rsp + 8]);  // the rsp word stays
    code.pop(rbp); code.pop(rsi); code.pop(rdi);
    code.pop(r8); code.pop(r9); code.pop(r10); code.pop(r11);
    code.pop(r12); code.pop(r13); code.pop(r14); code.pop(r15);
    code.lea(rsp, ptr[rsp + kRedZoneSkip]);
}
