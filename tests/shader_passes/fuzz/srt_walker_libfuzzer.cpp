// Coverage-guided fuzz target for the SRT walkers: random pointer trees (up to six tables from
// user-data roots, immediate and computed offsets, duplicate reads) over random table contents,
// with tables placed in good guest memory, at null, in host memory outside the guest range, on
// an unmapped guest page or past the range. Each generated walker must pass the stored-code
// check, copy exactly the words of the good tables, read 0 for the others, write nothing
// outside its slots and leave its code unchanged. A copy with one byte changed is either
// refused by the stored-code check or, when accepted, runs without writing outside its slots.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <sys/mman.h>

#include "platform/exceptions.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/passes/flatten_extended_userdata_pass.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/ir/srt_walker_code.h"
#include "tests/shader_passes/fuzz/scalar_program_generator.h"
#include "tests/shader_passes/fuzz/throwing_stops.h"

namespace {

using Shader::IR::Opcode;
using Shader::IR::Value;
using Shader::Test::ByteSource;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPages = 64;
// Above AddressSanitizer's shadow (which covers the addresses below 2^40 on x86-64) and below
// 2^48, the bits a walker keeps of a table pointer.
constexpr uint64_t kRegion = 0x500000000000ull;
constexpr uint64_t kUnmappedPage = 40;
constexpr uint32_t kCanaries = 16;
constexpr uint32_t kCanary = 0xCA11AB1E;

uint32_t g_host_table[1024];

void Check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "SRT walker fuzz: %s\n", what);
        std::abort();
    }
}

Platform::ExceptionDisposition ForwardWalkerFaults(Platform::ExceptionRecord* record,
                                                   Platform::ThreadContext* context) {
    if (record->code == Platform::kExceptionAccessViolation && record->parameter_count >= 2 &&
        Shader::SrtWalkerSignalHandler(context, record->parameters[1])) {
        return Platform::ExceptionDisposition::ContinueExecution;
    }
    return Platform::ExceptionDisposition::ContinueSearch;
}

uint8_t* Region() {
    static uint8_t* const region = [] {
        void* memory = mmap(reinterpret_cast<void*>(kRegion), kPages * kPage,
                            PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        Check(memory == reinterpret_cast<void*>(kRegion), "the guest region cannot be mapped");
        mprotect(static_cast<uint8_t*>(memory) + kUnmappedPage * kPage, kPage, PROT_NONE);
        Shader::SetSrtGuestRange(kRegion, kRegion + kPages * kPage);
        Platform::InstallExceptionHandlers(ForwardWalkerFaults, nullptr);
        return static_cast<uint8_t*>(memory);
    }();
    return region;
}

enum class Place { Good, Null, Host, Unmapped, PastRange };

struct Table {
    Place place = Place::Good;
    uint64_t address = 0;
    int parent = -1;       // -1: a root
    uint32_t position = 0; // root: user-data register; else the pointer's dword in the parent
    Value lo, hi;          // the pointer's two dwords as the shader reads them
    bool good = false;     // this table and every table above it are readable
};

struct Read {
    Value inst;
    int table;
    uint32_t dword;    // the dword the reference reads, for an immediate offset
    int reg = -1;      // computed: (user data reg `code` imm) & 63
    Opcode code{};
    uint32_t imm = 0;
};

uint32_t Compute(Opcode op, uint32_t a, uint32_t b) {
    switch (op) {
    case Opcode::IAdd32: return a + b;
    case Opcode::ISub32: return a - b;
    case Opcode::IMul32: return a * b;
    case Opcode::ShiftLeftLogical32: return a << (b & 31);
    case Opcode::ShiftRightLogical32: return a >> (b & 31);
    case Opcode::BitwiseOr32: return a | b;
    case Opcode::BitwiseXor32: return a ^ b;
    case Opcode::UMin32: return a < b ? a : b;
    default: return a > b ? a : b; // UMax32
    }
}

constexpr Opcode kOps[] = {Opcode::IAdd32,       Opcode::ISub32,       Opcode::IMul32,
                           Opcode::ShiftLeftLogical32, Opcode::ShiftRightLogical32,
                           Opcode::BitwiseOr32,  Opcode::BitwiseXor32, Opcode::UMin32,
                           Opcode::UMax32};

// Runs the walker on a buffer guarded by canaries; false when it wrote outside its slots or
// into the user data.
bool RunGuarded(Shader::SrtWalker walker, const std::array<uint32_t, 16>& user_data,
                uint32_t flat_size, std::vector<uint32_t>* slots) {
    std::vector<uint32_t> buffer(kCanaries + flat_size + kCanaries, kCanary);
    std::memcpy(buffer.data() + kCanaries, user_data.data(), 64);
    Shader::RunSrtWalker(walker, buffer.data() + kCanaries);
    for (uint32_t i = 0; i < kCanaries; ++i) {
        if (buffer[i] != kCanary || buffer[kCanaries + flat_size + i] != kCanary) {
            return false;
        }
    }
    if (std::memcmp(buffer.data() + kCanaries, user_data.data(), 64) != 0) {
        return false;
    }
    if (slots) {
        slots->assign(buffer.begin() + kCanaries, buffer.begin() + kCanaries + flat_size);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint8_t* const region = Region();
    ByteSource in{data, size};
    std::array<uint32_t, 16> user_data{};
    for (uint32_t& word : user_data) {
        word = in.Word();
    }

    Shader::IR::Pools pools;
    Shader::Info info;
    Shader::IR::Program program{info};
    Shader::IR::Block* block = pools.block_pool.Create(pools.inst_pool);
    program.blocks.push_back(block);
    const auto op = [&](Opcode code, std::initializer_list<Value> args) {
        return Value{&*block->AppendNewInst(code, args)};
    };
    const auto read_at = [&](const Table& table, const Value& offset) {
        return op(Opcode::ReadConst, {op(Opcode::CompositeConstructU32x2, {table.lo, table.hi}),
                                      offset});
    };

    std::vector<Table> tables(1 + in.Below(6));
    std::vector<Read> reads;
    uint32_t used_registers = 0;
    for (size_t t = 0; t < tables.size(); ++t) {
        Table& table = tables[t];
        table.place = static_cast<Place>(in.Below(8) < 4 ? 0 : in.Below(5));
        switch (table.place) {
        case Place::Good: table.address = kRegion + t * 4 * kPage + 4 * in.Below(64); break;
        case Place::Null: table.address = 0; break;
        case Place::Host: table.address = reinterpret_cast<uint64_t>(g_host_table); break;
        case Place::Unmapped: table.address = kRegion + kUnmappedPage * kPage; break;
        case Place::PastRange: table.address = kRegion + kPages * kPage + in.Below(1 << 16); break;
        }
        const uint32_t wanted = 2 * in.Below(7);
        uint32_t free_register = 16;
        for (uint32_t r = 0; r < 16 && free_register == 16; r += 2) {
            if (((used_registers >> ((wanted + r) % 16)) & 1) == 0) {
                free_register = (wanted + r) % 16;
            }
        }
        // Each root has its own register pair: the walker follows one pointer per register.
        if ((t == 0 || in.Below(3) == 0) && free_register < 16) {
            table.position = free_register;
            used_registers |= 3u << free_register;
            table.lo = op(Opcode::GetUserData, {Value{Shader::IR::ScalarReg{table.position}}});
            table.hi = op(Opcode::GetUserData, {Value{Shader::IR::ScalarReg{table.position + 1}}});
            user_data[table.position] = static_cast<uint32_t>(table.address);
            user_data[table.position + 1] = static_cast<uint32_t>(table.address >> 32);
            table.good = table.place == Place::Good;
        } else {
            table.parent = static_cast<int>(in.Below(static_cast<uint32_t>(t)));
            Table& parent = tables[table.parent];
            table.position = 64 + 2 * static_cast<uint32_t>(t); // pointers after the data words
            table.lo = read_at(parent, Value{table.position});
            table.hi = read_at(parent, Value{table.position + 1});
            reads.push_back({table.lo, table.parent, table.position});
            reads.push_back({table.hi, table.parent, table.position + 1});
            if (parent.place == Place::Good) {
                // Extra bits above the 48 address bits are masked off by the walker.
                const uint64_t pointer = table.address | (uint64_t{in.Below(4)} << 56);
                std::memcpy(reinterpret_cast<void*>(parent.address + 4 * table.position),
                            &pointer, 8);
            }
            table.good = parent.good && table.place == Place::Good;
        }
        if (table.place == Place::Good) {
            for (uint32_t i = 0; i < 64; ++i) {
                reinterpret_cast<uint32_t*>(table.address)[i] = in.Word();
            }
        }
        const uint32_t count = 1 + in.Below(8);
        for (uint32_t i = 0; i < count; ++i) {
            if (in.Below(4) == 0) {
                // (user data op immediate) & 63, with the reference offset from the same values.
                const uint32_t reg = in.Below(16);
                const Opcode code = kOps[in.Below(std::size(kOps))];
                const uint32_t imm = in.Word();
                const Value source = op(Opcode::GetUserData, {Value{Shader::IR::ScalarReg{reg}}});
                const Value expression = op(code, {source, Value{imm}});
                const Value offset = op(Opcode::BitwiseAnd32, {expression, Value{63u}});
                reads.push_back({read_at(table, offset), static_cast<int>(t), 0,
                                 static_cast<int>(reg), code, imm});
            } else {
                const uint32_t dword = in.Below(64);
                reads.push_back({read_at(table, Value{dword}), static_cast<int>(t), dword});
            }
        }
    }
    program.post_order_blocks = Shader::IR::PostOrder(block);
    info.user_data = user_data;
    try {
        Shader::Optimization::FlattenExtendedUserdataPass(program);
    } catch (const Shader::Optimization::SrtWalkerError&) {
        return 0; // the process-wide code buffer is full after very long runs
    }
    Check(info.srt_walker != nullptr, "no walker for user-data roots");
    const std::span<const uint8_t> code{reinterpret_cast<const uint8_t*>(info.srt_walker),
                                        info.srt_walker_size};
    Check(Shader::CheckSrtWalkerCode(code, info.flat_buffer_size).empty(),
          "generated code fails the stored-code check");
    const std::vector<uint8_t> before(code.begin(), code.end());

    std::vector<uint32_t> slots;
    Check(RunGuarded(info.srt_walker, user_data, info.flat_buffer_size, &slots),
          "the walker wrote outside its slots");
    for (const Read& read : reads) {
        const uint16_t slot = Shader::Optimization::GetFlatbufOffset(*read.inst.InstPtr());
        Check(slot >= 16 && slot < info.flat_buffer_size, "a rooted read has no slot");
        const Table& table = tables[read.table];
        const uint32_t dword =
            read.reg < 0 ? read.dword : Compute(read.code, user_data[read.reg], read.imm) & 63;
        const uint32_t expected =
            table.good ? reinterpret_cast<const uint32_t*>(table.address)[dword] : 0;
        Check(slots[slot] == expected, "a slot holds the wrong word");
        Check(info.flat_buffer[slot] == expected, "the refresh left the wrong word");
    }
    Check(std::memcmp(before.data(), code.data(), before.size()) == 0, "the walker code changed");

    // One byte changed: refused, or harmless.
    std::vector<uint8_t> mutated(before);
    mutated[in.Below(static_cast<uint32_t>(mutated.size()))] ^= static_cast<uint8_t>(in.Byte() | 1);
    const Shader::AppendedSrtWalker stored =
        Shader::AppendSrtWalkerCode(mutated, info.flat_buffer_size);
    if (stored.walker != nullptr) {
        Check(RunGuarded(stored.walker, user_data, info.flat_buffer_size, nullptr),
              "accepted stored code wrote outside its slots");
    }
    return 0;
}
