#pragma once
// Guest tables for the SRT walker tests: pages mapped at a fixed address below 2^40 (where guest
// memory lies) and made the walkers' guest range, the walkers' fault handler installed as the
// runtime installs it, and small helpers to build pointer reads.
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include "platform/exceptions.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "tests/shader_passes/pass_fixture.h"

namespace Shader::Test {

inline Platform::ExceptionDisposition ForwardToWalkerHandler(Platform::ExceptionRecord* record,
                                                             Platform::ThreadContext* context) {
    if (record->code == Platform::kExceptionAccessViolation && record->parameter_count >= 2 &&
        SrtWalkerSignalHandler(context, record->parameters[1])) {
        return Platform::ExceptionDisposition::ContinueExecution;
    }
    return Platform::ExceptionDisposition::ContinueSearch;
}

inline void InstallWalkerFaultHandlerOnce() {
    static const bool installed = [] {
        Platform::InstallExceptionHandlers(ForwardToWalkerHandler, nullptr);
        return true;
    }();
    (void)installed;
}

// 16 pages at a fixed guest-like address; each test gets its own address so that a page left
// inaccessible by a failed test cannot leak into the next.
class GuestPages {
public:
    static constexpr uint64_t kPageSize = 4096;
    static constexpr uint64_t kPages = 16;

    GuestPages() {
        static uint64_t next = 0x3000000000ull;
        next += 0x100000;
        constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE;
        base = static_cast<uint8_t*>(mmap(reinterpret_cast<void*>(next), kPages * kPageSize,
                                          PROT_READ | PROT_WRITE, kFlags, -1, 0));
        EXPECT_EQ(reinterpret_cast<uint64_t>(base), next);
        SetSrtGuestRange(Address(0), Address(kPages * kPageSize));
        InstallWalkerFaultHandlerOnce();
    }
    ~GuestPages() {
        munmap(base, kPages * kPageSize);
    }
    GuestPages(const GuestPages&) = delete;
    GuestPages& operator=(const GuestPages&) = delete;

    uint64_t Address(uint64_t offset) const {
        return reinterpret_cast<uint64_t>(base) + offset;
    }
    uint32_t* Words(uint64_t offset) const {
        return reinterpret_cast<uint32_t*>(base + offset);
    }
    void Put(uint64_t offset, std::initializer_list<uint32_t> words) const {
        std::memcpy(base + offset, words.begin(), words.size() * 4);
    }
    void PutPointer(uint64_t offset, uint64_t address) const {
        std::memcpy(base + offset, &address, 8);
    }
    void Protect(uint64_t page, int protection) const {
        ASSERT_EQ(mprotect(base + page * kPageSize, kPageSize, protection), 0);
    }

    uint8_t* base = nullptr;
};

inline void SetPointer(std::array<uint32_t, 16>& user_data, uint32_t reg, uint64_t address) {
    user_data[reg] = static_cast<uint32_t>(address);
    user_data[reg + 1] = static_cast<uint32_t>(address >> 32);
}

// An instruction appended to a block, immediates and all (the emitter folds some forms).
inline IR::Value Op(IR::Block& block, IR::Opcode op, std::initializer_list<IR::Value> args) {
    return IR::Value{&*block.AppendNewInst(op, args)};
}

inline IR::Value UserData(IR::Block& block, uint32_t reg) {
    return Op(block, IR::Opcode::GetUserData, {IR::Value{IR::ScalarReg{reg}}});
}

// ReadConst(CompositeConstructU32x2(lo, hi), offset).
inline IR::Value ReadAt(IR::Block& block, const IR::Value& lo, const IR::Value& hi,
                        const IR::Value& offset) {
    const IR::Value address = Op(block, IR::Opcode::CompositeConstructU32x2, {lo, hi});
    return Op(block, IR::Opcode::ReadConst, {address, offset});
}

inline IR::Value ReadAt(IR::Block& block, uint32_t reg, uint32_t offset) {
    return ReadAt(block, UserData(block, reg), UserData(block, reg + 1), IR::Value{offset});
}

inline uint16_t SlotOf(const IR::Value& read) {
    return Optimization::GetFlatbufOffset(*read.InstPtr());
}

// The walker's bytes as generated.
inline std::span<const uint8_t> WalkerBytes(const Info& info) {
    return {reinterpret_cast<const uint8_t*>(info.srt_walker), info.srt_walker_size};
}

} // namespace Shader::Test
