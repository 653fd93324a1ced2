// The built-in programs and the two exports that bind them. The pipeline cache and the
// binary-information lookup read program words only where guest memory is mapped, so the
// programs are copied once into a direct-memory page the runtime maps for itself.
#include "core/libraries/gnmdriver/gnmdriver_builtin_programs.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "common/gpu_log.h"
#include "core/libraries/gnmdriver/gnmdriver_shader_stages.h"
#include "runtime/kernel/memory/memory_natives.h"
#include "runtime/memory/gpu_access.h"
#include "runtime/memory/guest_address_space.h"
#include "runtime/memory/low_alloc.h"

namespace Libraries::GnmDriver {
namespace {

constexpr const char* kBuiltinLogClass = "Lib.GnmDriver";

// The first instruction is s_mov_b32 vcc_hi with a literal: the binary-information lookup takes
// the literal N and looks for the block 2N + 2 dwords from the start.
constexpr std::array<uint32_t, 16> kVs0Code{
    0xBEEB03FF, 0x00000007, // s_mov_b32 vcc_hi, 7
    0x36020081,             // v_and_b32 v1, 1, v0
    0x34020281,             // v_lshlrev_b32 v1, 1, v1
    0x360000C2,             // v_and_b32 v0, -2, v0
    0x4A0202C1,             // v_add_i32 v1, vcc, -1, v1
    0x4A0000C1,             // v_add_i32 v0, vcc, -1, v0
    0x7E020B01,             // v_cvt_f32_i32 v1, v1
    0x7E000B00,             // v_cvt_f32_i32 v0, v0
    0x7E040280,             // v_mov_b32 v2, 0
    0x7E0602F2,             // v_mov_b32 v3, 1.0
    0xF80008CF, 0x03020001, // exp pos0 v1, v0, v2, v3 done
    0xF800020F, 0x03030303, // exp param0 v3, v3, v3, v3
    0xBF810000,             // s_endpgm
};
constexpr std::array<uint32_t, 8> kPs0Code{
    0xBEEB03FF, 0x00000003, // s_mov_b32 vcc_hi, 3
    0x7E000280,             // v_mov_b32 v0, 0
    0x5E000100,             // v_cvt_pkrtz_f16_f32 v0, v0, v0
    0xBF800000,             // s_nop 0
    0xF8001C0F, 0x00000000, // exp mrt0 v0, v0, v0, v0 done compr vm
    0xBF810000,             // s_endpgm
};
// Its block is not at the place the literal names: the lookup finds it by its scan.
constexpr std::array<uint32_t, 6> kPs1Code{
    0xBEEB03FF, 0x00000003, // s_mov_b32 vcc_hi, 3
    0x7E040280,             // v_mov_b32 v2, 0
    0xF8001803, 0x02020202, // exp mrt0 v2, v2, off, off done vm
    0xBF810000,             // s_endpgm
};

constexpr std::array<BuiltinProgram, kBuiltinProgramCount> kPrograms{{
    {kVs0Code, 0x047, 0x9B2DA5CF47F8C29F},
    {kPs0Code, 0x043, 0x1D39766DB0A45B2B},
    {kPs1Code, 0x041, 0x0000000098B9CB94},
}};

constexpr uint64_t kProgramSlot = 256; // programs are 256-byte aligned
static_assert(kGuestPage >= kBuiltinProgramCount * kProgramSlot);

// The block: "OrbShdr", version 7, the length word, 4 unread bytes, the hash, 8 unread bytes.
std::array<uint8_t, kBinaryInfoBytes> BuiltinBinaryInfo(const BuiltinProgram& program) {
    std::array<uint8_t, kBinaryInfoBytes> block{};
    std::memcpy(block.data(), "OrbShdr", 7);
    block[7] = 7;
    const uint32_t length = static_cast<uint32_t>(program.code.size()) << 10 |
                            program.info_low_bits;
    std::memcpy(block.data() + 8, &length, sizeof(length));
    std::memcpy(block.data() + 16, &program.hash, sizeof(program.hash));
    return block;
}

// The records the embedded exports write from, with the programs' guest addresses.
struct BuiltinState {
    BuiltinProgramAddresses addresses;
    VsRegisterBlock vs0;
    PsRegisterBlock ps0;
    PsRegisterBlock ps1;
};

std::mutex builtin_placement_mutex;
std::atomic<const BuiltinState*> builtin_placed{nullptr};
BuiltinState builtin_state;

// Gives back what a failed placement took.
void ReleaseBuiltinPage(void* address, int64_t offset) {
    if (address != nullptr) {
        libkernel::sceKernelMunmap(address, kGuestPage);
    }
    libkernel::sceKernelReleaseDirectMemory(offset, kGuestPage);
}

bool PlaceBuiltinsLocked() {
    int64_t offset = 0;
    const int32_t allocated = libkernel::sceKernelAllocateDirectMemory(
        0, static_cast<int64_t>(direct_memory_budget()), kGuestPage, kGuestPage, 0, &offset);
    if (allocated != 0) {
        LOG_ERROR(kBuiltinLogClass, "built-in shaders: no direct memory for their page (error "
                                    "{:#x})",
                  static_cast<uint32_t>(allocated));
        return false;
    }
    void* address = nullptr;
    const int32_t mapped = libkernel::sceKernelMapDirectMemory(
        &address, kGuestPage, static_cast<int32_t>(kProtCpuRead | kProtGpuRead), 0, offset, 0);
    if (mapped != 0) {
        LOG_ERROR(kBuiltinLogClass, "built-in shaders: their page could not be mapped (error "
                                    "{:#x})",
                  static_cast<uint32_t>(mapped));
        ReleaseBuiltinPage(nullptr, offset);
        return false;
    }
    const uint64_t base = reinterpret_cast<uint64_t>(address);
    if (base % kProgramSlot != 0 || base + kGuestPage > kOneTiB) {
        LOG_ERROR(kBuiltinLogClass, "built-in shaders: their page at {:#x} is not below 2^40",
                  base);
        ReleaseBuiltinPage(address, offset);
        return false;
    }
    for (size_t i = 0; i < kBuiltinProgramCount; ++i) {
        const BuiltinProgram& program = kPrograms[i];
        const uint64_t at = base + i * kProgramSlot;
        const uint64_t code_bytes = program.code.size_bytes();
        const std::array<uint8_t, kBinaryInfoBytes> block = BuiltinBinaryInfo(program);
        if (!write_guest_memory(at, program.code.data(), code_bytes) ||
            !write_guest_memory(at + code_bytes, block.data(), block.size())) {
            LOG_ERROR(kBuiltinLogClass, "built-in shaders: their page at {:#x} took no copy",
                      base);
            ReleaseBuiltinPage(address, offset);
            return false;
        }
        builtin_state.addresses.address[i] = at;
    }
    auto word0 = [](uint64_t at) { return static_cast<uint32_t>(at >> 8); };
    auto word1 = [](uint64_t at) { return static_cast<uint32_t>(at >> 40); };
    const uint64_t vs0 = builtin_state.addresses.address[0];
    const uint64_t ps0 = builtin_state.addresses.address[1];
    const uint64_t ps1 = builtin_state.addresses.address[2];
    builtin_state.vs0 = {word0(vs0), word1(vs0), 0x000C0000, 0x4, 0, 4, 0};
    builtin_state.ps0 = {word0(ps0), word1(ps0), 0x000C0000, 0x4, 0, 4, 2, 2, 0, 0, 0x10, 0xF};
    builtin_state.ps1 = {word0(ps1), word1(ps1), 0x00002000, 0x0, 0, 2, 2, 2, 0, 0, 0x10, 0x3};
    return true;
}

const BuiltinState* Builtins() {
    if (const BuiltinState* ready = builtin_placed.load(std::memory_order_acquire)) {
        return ready;
    }
    std::scoped_lock lock{builtin_placement_mutex};
    if (const BuiltinState* ready = builtin_placed.load(std::memory_order_relaxed)) {
        return ready;
    }
    if (!PlaceBuiltinsLocked()) {
        return nullptr;
    }
    builtin_placed.store(&builtin_state, std::memory_order_release);
    return &builtin_state;
}

bool HasEmbeddedRoom(const uint32_t* cmd, uint32_t size, uint32_t run) {
    return cmd != nullptr && size >= run;
}

} // namespace

const BuiltinProgram& GetBuiltinProgram(BuiltinProgramId id) {
    return kPrograms[static_cast<size_t>(id)];
}

const BuiltinProgramAddresses* PlaceBuiltinPrograms() {
    const BuiltinState* ready = Builtins();
    return ready != nullptr ? &ready->addresses : nullptr;
}

void ForgetBuiltinProgramsForTesting() {
    std::scoped_lock lock{builtin_placement_mutex};
    builtin_placed.store(nullptr, std::memory_order_release);
}

int32_t sceGnmSetEmbeddedVsShader(uint32_t* cmd, uint32_t size, uint32_t shader_id) {
    LOG_TRACE(kBuiltinLogClass, "called");
    if (!HasEmbeddedRoom(cmd, size, kVsShaderRun)) {
        return -1;
    }
    if (shader_id != 0) {
        LOG_ERROR(kBuiltinLogClass, "Unknown shader id {}", shader_id);
        return kUnknownEmbeddedShader;
    }
    const BuiltinState* builtins = Builtins();
    if (builtins == nullptr) {
        return -1;
    }
    // Word 1 of a record is the address >> 40: 0, as the high program register takes it.
    return WriteVsShader(__func__, cmd, size, &builtins->vs0, 0, ContextWrites::Set);
}

int32_t sceGnmSetEmbeddedPsShader(uint32_t* cmd, uint32_t size, uint32_t shader_id) {
    LOG_TRACE(kBuiltinLogClass, "called");
    if (!HasEmbeddedRoom(cmd, size, kPsShaderRun)) {
        return -1;
    }
    if (shader_id > 1) {
        LOG_ERROR(kBuiltinLogClass, "Unknown shader id {}", shader_id);
        return kUnknownEmbeddedShader;
    }
    const BuiltinState* builtins = Builtins();
    if (builtins == nullptr) {
        return -1;
    }
    return WritePsShader(__func__, cmd, size, shader_id == 0 ? &builtins->ps0 : &builtins->ps1,
                         ContextWrites::Set, false);
}

} // namespace Libraries::GnmDriver
