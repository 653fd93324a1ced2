// Reading "isa-rewrite.bin" and proving that it was made for the loaded image.
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <new>

#include <openssl/sha.h>

#include "runtime/isa_rewrite/isa_rewrite.h"

namespace {

IsaRewriteTable* g_table = nullptr;

// 0 to 15 select a word of the register block; 255 is the value of both kIsaNoRegister and
// kIsaMemoryOperand.
bool register_field_valid(uint8_t field) {
    return field <= 15 || field == 255;
}

// The patcher and the emulation rely on these limits without checking them again. The length caps
// match the 15-byte arrays that are compared with the image, and kind 0 is the placeholder row.
bool record_valid(const IsaSiteRecord& r, uint64_t image_size) {
    if (r.length < 4 || r.length > 15 || r.next_length > 15 || r.kind < 1 || r.kind > 11 ||
        r.method > kIsaMethodNone) {
        return false;
    }
    for (const uint8_t field : {r.destination, r.source1, r.source2, r.base, r.index}) {
        if (!register_field_valid(field)) {
            return false;
        }
    }
    if (r.operand_form > 2) {
        return false;
    }
    // The emulation has no vector registers: a patched F16C site would silently do nothing.
    if ((r.kind == 10 || r.kind == 11) && r.method != kIsaMethodNone) {
        return false;
    }
    if (r.kind <= 9 && r.operand_size != 16 && r.operand_size != 32 && r.operand_size != 64) {
        return false;
    }
    // Scale 0 is accepted just without an index register, where the scale goes unused.
    const bool scale_ok = r.scale == 1 || r.scale == 2 || r.scale == 4 || r.scale == 8 ||
                          (r.scale == 0 && r.index == kIsaNoRegister);
    if (!scale_ok) {
        return false;
    }
    switch (r.method) {
    case kIsaMethodJump:
        // The jump written over the site takes 5 bytes.
        if (r.length < 5) {
            return false;
        }
        break;
    case kIsaMethodJumpNext:
        // Four bytes cannot hold the jump, so at least one byte of the next instruction is needed
        // to reach 5.
        if (r.length != 4 || r.next_length == 0) {
            return false;
        }
        break;
    case kIsaMethodBreakpoint:
        if (r.length != 4) {
            return false;
        }
        break;
    default:
        break;
    }
    // The first test keeps the subtraction from wrapping below zero. In an image of 0x1000 bytes,
    // a site at 0xFFC may cover 4 bytes but not 5.
    return r.site_offset <= image_size && isa_site_covered_bytes(r) <= image_size - r.site_offset;
}

// The arrays come from calloc and the table from new, so each goes back its own way. Arrays that
// were not allocated are null, which free accepts.
void free_table(IsaRewriteTable* table) {
    if (table != nullptr) {
        std::free(table->records);
        std::free(table->counters);
        delete table;
    }
}

} // namespace

// Callers pass null for whatever they do not hold yet. Both the file and the table are gone
// afterwards, so the caller must just return.
void isa_table_load_failed(std::FILE* file, IsaRewriteTable* table, const char* reason,
                           const char* path) {
    std::fprintf(stderr, "ISA: %s%s\n", reason, path);
    if (file != nullptr) {
        std::fclose(file);
    }
    free_table(table);
}

IsaRewriteTable* load_isa_rewrite_table(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        isa_table_load_failed(nullptr, nullptr, "cannot open rewrite table ", path);
        return nullptr;
    }
    IsaTableHeader header;
    if (std::fread(&header, 1, sizeof(header), file) != sizeof(header) ||
        std::memcmp(header.magic, kIsaTableMagic, sizeof(kIsaTableMagic)) != 0) {
        isa_table_load_failed(file, nullptr, "not a RGISA1 table: ", path);
        return nullptr;
    }
    // Bounds the allocations below before the count is used.
    if (header.site_count > kIsaMaxSites) {
        isa_table_load_failed(file, nullptr, "table has too many sites", "");
        return nullptr;
    }
    const uint64_t expected = kIsaHeaderSize + kIsaRecordSize * uint64_t{header.site_count};
    // The exact size rules out both a truncated file and trailing data: 3 sites need 64 + 3 * 64 =
    // 256 bytes. A failing ftell returns -1, which becomes a huge unsigned value and fails the
    // comparison too.
    if (std::fseek(file, 0, SEEK_END) != 0 || static_cast<uint64_t>(std::ftell(file)) != expected ||
        std::fseek(file, kIsaHeaderSize, SEEK_SET) != 0) {
        isa_table_load_failed(file, nullptr, "table size does not match its site count", "");
        return nullptr;
    }
    // calloc may return null for zero elements, which would look like running out of memory, so an
    // empty table still gets one slot.
    const size_t slots = header.site_count > 0 ? header.site_count : 1;
    auto* table = new (std::nothrow) IsaRewriteTable;
    if (table != nullptr) {
        table->records = static_cast<IsaSiteRecord*>(std::calloc(slots, sizeof(IsaSiteRecord)));
        // The execution counters must start at zero, which calloc provides.
        table->counters = static_cast<uint64_t*>(std::calloc(slots, sizeof(uint64_t)));
    }
    if (table == nullptr || table->records == nullptr || table->counters == nullptr) {
        isa_table_load_failed(file, table, "out of memory", "");
        return nullptr;
    }
    table->site_count = header.site_count;
    table->header_word = header.header_word;
    table->image_size = header.image_size;
    std::memcpy(table->image_digest, header.image_digest, sizeof(table->image_digest));
    if (std::fread(table->records, sizeof(IsaSiteRecord), header.site_count, file) !=
        header.site_count) {
        isa_table_load_failed(file, table, "cannot read table ", path);
        return nullptr;
    }
    for (uint32_t i = 0; i < table->site_count; ++i) {
        const IsaSiteRecord& record = table->records[i];
        if (!record_valid(record, table->image_size)) {
            char reason[64];
            std::snprintf(reason, sizeof(reason), "invalid table record %u", i);
            isa_table_load_failed(file, table, reason, "");
            return nullptr;
        }
        // Strict order also rejects duplicate offsets, and the binary search in
        // emulate_isa_breakpoint depends on it.
        if (i > 0 && record.site_offset <= table->records[i - 1].site_offset) {
            isa_table_load_failed(file, table, "table records are not sorted", "");
            return nullptr;
        }
    }
    std::fclose(file);
    return table;
}

// The digest covers the image bytes as they are in memory, so this must run before anything
// modifies them. Sizes are compared first, which spares the hash on a mismatch.
int verify_isa_table_image(const IsaRewriteTable* table, const uint8_t* image_base,
                           uint64_t image_size) {
    if (table->image_size != image_size) {
        return 1;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(image_base, image_size, digest);
    return std::memcmp(digest, table->image_digest, sizeof(digest)) == 0 ? 0 : 1;
}

uint64_t isa_stub_area_size(const IsaRewriteTable* table) {
    // Each record has a slot, whether or not it gets a stub. The largest accepted table, 1048576
    // sites, needs 256 MiB.
    return uint64_t{table->site_count} * kIsaStubSlotSize;
}

IsaRewriteTable* isa_rewrite_table() {
    return g_table;
}

void set_isa_rewrite_table(IsaRewriteTable* table) {
    g_table = table;
}
