#pragma once
// The instruction-set rewrite: the table of instruction sites that use sets this processor may
// lack ("isa-rewrite.bin"), its checks against the loaded image, the patching of each site into
// a jump to a generated stub or a breakpoint, and the emulation both paths run.
#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr char kIsaTableMagic[8] = {'R', 'G', 'I', 'S', 'A', '1', 0, 0};
inline constexpr size_t kIsaHeaderSize = 64;
inline constexpr size_t kIsaRecordSize = 64;
inline constexpr uint32_t kIsaMaxSites = 1048576;
inline constexpr uint64_t kIsaStubSlotSize = 256;
inline constexpr uint8_t kIsaMemoryOperand = 255;
inline constexpr uint8_t kIsaNoRegister = 255;
inline constexpr uint8_t kIsaAddressGuestOffset = 1;  // address flags bit 0

enum IsaMethod : uint8_t {
    kIsaMethodJump = 0,        // jump to the stub and back
    kIsaMethodJumpNext = 1,    // the stub also runs a copy of the following instruction
    kIsaMethodBreakpoint = 2,  // int3, emulated by the fault handler
    kIsaMethodNone = 3,        // cannot be emulated
};

// Flags word bits.
inline constexpr uint64_t kFlagCF = 1u << 0;
inline constexpr uint64_t kFlagZF = 1u << 6;
inline constexpr uint64_t kFlagSF = 1u << 7;
inline constexpr uint64_t kFlagOF = 1u << 11;

#pragma pack(push, 1)
struct IsaSiteRecord {
    uint64_t site_offset;
    uint8_t length;
    uint8_t kind;
    uint8_t operand_size;
    uint8_t method;
    uint8_t destination;
    uint8_t source1;
    uint8_t source2;
    uint8_t operand_form;
    uint8_t base;
    uint8_t index;
    uint8_t scale;
    uint8_t address_flags;
    uint8_t reserved0[4];
    int64_t displacement;
    uint8_t bytes[15];
    uint8_t next_length;
    uint8_t next_bytes[15];
    uint8_t reserved1;
};

struct IsaTableHeader {
    char magic[8];
    uint64_t image_size;
    uint8_t image_digest[32];
    uint32_t site_count;
    uint32_t header_word;
    uint8_t reserved[8];
};
#pragma pack(pop)
static_assert(sizeof(IsaSiteRecord) == kIsaRecordSize);
static_assert(sizeof(IsaTableHeader) == kIsaHeaderSize);

// The image bytes a patched site takes: the site, and for a relocated next instruction the
// 4-byte site plus that instruction.
inline uint64_t isa_site_covered_bytes(const IsaSiteRecord& r) {
    return r.method == kIsaMethodJumpNext ? 4u + r.next_length : r.length;
}

struct IsaRewriteTable {
    IsaSiteRecord* records = nullptr;
    uint64_t* counters = nullptr;
    uint32_t site_count = 0;
    uint32_t header_word = 0;
    uint64_t image_size = 0;
    uint8_t image_digest[32] = {};
    uint8_t* image_base = nullptr;  // set once patched
    uint8_t* stub_area = nullptr;
};

struct IsaRewriteSummary {
    uint32_t rewritten = 0;
    uint32_t jump = 0;
    uint32_t jump_next = 0;
    uint32_t breakpoint = 0;
    uint32_t skipped = 0;
    uint32_t not_emulable = 0;
};

// The flags register, then the general registers in encoding order (register n is word n + 1);
// the rsp word holds the interrupted code's stack pointer.
struct IsaRegisterBlock {
    uint64_t flags;
    uint64_t gpr[16];
};
static_assert(sizeof(IsaRegisterBlock) == 17 * 8);

// Reads and checks the table; none (with one "ISA: " line on standard error) on any failure.
IsaRewriteTable* load_isa_rewrite_table(const char* path);
// Prints "ISA: <reason><path>", closes the file and frees the partial table.
void isa_table_load_failed(std::FILE* file, IsaRewriteTable* table, const char* reason,
                           const char* path);
// 0 when the image size and its SHA-256 match the table, 1 otherwise.
int verify_isa_table_image(const IsaRewriteTable* table, const uint8_t* image_base,
                           uint64_t image_size);
uint64_t isa_stub_area_size(const IsaRewriteTable* table);

// Patches the sites whose set bit is in `rewrite_mode`; see IsaRewriteSummary. When sites that
// cannot be emulated are needed, nothing is patched and only their count is set.
IsaRewriteSummary* apply_isa_rewrite(IsaRewriteSummary* summary, IsaRewriteTable* table,
                                     uint8_t* image_base, uint8_t* stub_area,
                                     uint64_t rewrite_mode);
void set_isa_image_base(uint8_t* image_base);

// Emulates one site's instruction on the block. Called by the stubs (System V).
extern "C" void emulate_isa_site(const IsaSiteRecord* record, IsaRegisterBlock* block);
// What stubs built from now on call instead of emulate_isa_site (null: emulate_isa_site again);
// tests give one that disturbs the vector and x87 state as host code may.
using IsaStubCallTarget = void (*)(const IsaSiteRecord* record, IsaRegisterBlock* block);
void set_isa_stub_call_target_for_test(IsaStubCallTarget target);
// For a breakpoint at `address`: true when it is a breakpoint site, which is then emulated and
// counted; `next_ip` gets the address after the site.
bool emulate_isa_breakpoint(IsaRewriteTable* table, uint64_t address, IsaRegisterBlock* block,
                            uint64_t* next_ip);
// The stub slot holding `address`, or -1.
int64_t isa_stub_site_index(const IsaRewriteTable* table, uint64_t address);

uint32_t isa_site_cpu_set(const IsaSiteRecord* record);
const char* isa_kind_name(uint32_t kind);
uint64_t isa_kind_flag_mask(uint32_t kind);

// "ISA: most executed sites:" and up to ten sites by execution count, written with write(2) to
// `fd` (it serves the fault report too).
void print_isa_statistics(const IsaRewriteTable* table, int fd);

// The process-wide table (null until one is loaded); stored once, never freed.
IsaRewriteTable* isa_rewrite_table();
void set_isa_rewrite_table(IsaRewriteTable* table);
