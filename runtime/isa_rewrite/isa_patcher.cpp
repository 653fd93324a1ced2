// Patching the sites: a jump to a generated stub, or a breakpoint the fault handler emulates.
#include <cstdio>
#include <cstring>

#include <xbyak/xbyak.h>

#include "runtime/isa_rewrite/host_call_frame.h"
#include "runtime/isa_rewrite/isa_rewrite.h"
#include "runtime/isa_rewrite/rel32_branch.h"

namespace {

constexpr uint8_t kInt3 = 0xCC;

IsaStubCallTarget g_call_target = emulate_isa_site;

// Emulates on a block of the interrupted registers, with the vector and x87 state kept across
// the call to host code, which may use any of it.
class StubWriter : public Xbyak::CodeGenerator {
public:
    // The buffer is a staging copy and not the slot the code will run from, so build takes the
    // final slot address separately.
    StubWriter(uint8_t* buffer, size_t size) : Xbyak::CodeGenerator(size, buffer) {}

    // False when the stub does not fit its slot.
    bool build(const IsaSiteRecord& record, uint64_t* counter, uint64_t slot_address,
               uint64_t return_address, uint32_t xsave_size) {
        using namespace Xbyak::util;
        try {
            // The record and the counter are handed over as addresses, so the table must stay in
            // place for as long as its stubs can run.
            emit_host_call_frame(*this, {reinterpret_cast<uint64_t>(&record),
                                         reinterpret_cast<uint64_t>(g_call_target), counter,
                                         xsave_size});
            // The following instruction runs after the emulation, as it did in the image. Its
            // bytes are copied unchanged to another address, so this method suits just
            // instructions that do not depend on their own position.
            if (record.method == kIsaMethodJumpNext) {
                for (uint8_t i = 0; i < record.next_length; ++i) {
                    db(record.next_bytes[i]);
                }
            }
            // A rel32 jump counts from its own end, here in the final slot. With slot 0x10000,
            // 0x60 bytes emitted and return address 0x9008, after is 0x10065 and the displacement
            // -0x705D.
            const uint64_t after = slot_address + getSize() + 5;
            db(kJmpRel32);
            dd(static_cast<uint32_t>(static_cast<int32_t>(return_address - after)));
        } catch (const Xbyak::Error&) {
            return false;
        }
        return true;
    }
};

} // namespace

// Writes straight into the image and the stub area, so both must be writable by now. Each
// rewritten site counts once in rewritten and once under its method; a skipped site counts in
// skipped alone.
IsaRewriteSummary* apply_isa_rewrite(IsaRewriteSummary* summary, IsaRewriteTable* table,
                                     uint8_t* image_base, uint8_t* stub_area,
                                     uint64_t rewrite_mode) {
    *summary = {};
    table->image_base = image_base;
    table->stub_area = stub_area;
    set_isa_image_base(image_base);

    uint32_t not_emulable = 0;
    // This pass finishes before any byte is patched, so a refusal leaves the image as it was.
    for (uint32_t i = 0; i < table->site_count; ++i) {
        const IsaSiteRecord& r = table->records[i];
        if (r.method == kIsaMethodNone && (isa_site_cpu_set(&r) & rewrite_mode) != 0) {
            ++not_emulable;
        }
    }
    if (not_emulable != 0) {
        summary->not_emulable = not_emulable;
        return summary;
    }

    const uint32_t xsave_size = host_xsave_area_size();
    for (uint32_t i = 0; i < table->site_count; ++i) {
        IsaSiteRecord& r = table->records[i];
        if (r.method == kIsaMethodNone || (isa_site_cpu_set(&r) & rewrite_mode) == 0) {
            continue;
        }
        uint8_t* site = image_base + r.site_offset;
        const char* name = isa_kind_name(r.kind);
        const auto site_offset = static_cast<unsigned long long>(r.site_offset);
        // Code that differs from what the table recorded is left alone, since the record would
        // describe the wrong instruction.
        if (std::memcmp(site, r.bytes, r.length) != 0) {
            std::fprintf(stderr, "ISA: site 0x%llx %s skipped: bytes changed\n", site_offset, name);
            summary->skipped += 1;
            continue;
        }
        // The next instruction starts at site + 4 because the loader accepts this method for
        // 4-byte sites alone.
        if (r.method == kIsaMethodJumpNext && std::memcmp(site + 4, r.next_bytes, r.next_length) != 0) {
            std::fprintf(stderr, "ISA: site 0x%llx %s: next instruction changed, int3 fallback\n",
                         site_offset, name);
            // The change goes into the table record itself because emulate_isa_breakpoint checks
            // the method there. One int3 byte fits inside the site, so the changed neighbour is
            // not touched.
            r.method = kIsaMethodBreakpoint;
        }
        if (r.method == kIsaMethodBreakpoint) {
            site[0] = kInt3;
            summary->breakpoint += 1;
            summary->rewritten += 1;
            continue;
        }
        // The slot follows the record index, not the number of stubs built so far, because
        // isa_stub_site_index maps an address back by division.
        uint8_t* slot = stub_area + uint64_t{i} * kIsaStubSlotSize;
        const auto site_address = reinterpret_cast<uint64_t>(site);
        const auto slot_address = reinterpret_cast<uint64_t>(slot);
        const uint64_t covered = isa_site_covered_bytes(r);
        const uint64_t return_address = site_address + covered;
        // Both distances run from the end of a jump. The stub's size is not known yet, so the
        // slot's end stands in for the end of the jump back.
        if (!fits_rel32(static_cast<int64_t>(slot_address - (site_address + 5))) ||
            !fits_rel32(static_cast<int64_t>(return_address - (slot_address + kIsaStubSlotSize)))) {
            std::fprintf(stderr, "ISA: site 0x%llx out of rel32 range\n", site_offset);
            summary->skipped += 1;
            continue;
        }
        uint8_t stub[kIsaStubSlotSize];
        StubWriter writer(stub, sizeof(stub));
        if (!writer.build(r, &table->counters[i], slot_address, return_address, xsave_size)) {
            std::fprintf(stderr, "ISA: stub for site 0x%llx exceeds 256 bytes, site skipped\n",
                         site_offset);
            summary->skipped += 1;
            continue;
        }
        // The stub must be in its slot before the site is redirected to it. Covered is at least 5
        // by the loader's checks; a 4-byte site with a 3-byte neighbour gives 7, a jump and two
        // no-ops.
        std::memcpy(slot, stub, writer.getSize());
        write_rel32_branch(site, slot, kJmpRel32, covered);
        if (r.method == kIsaMethodJumpNext) {
            summary->jump_next += 1;
        } else {
            summary->jump += 1;
        }
        summary->rewritten += 1;
    }
    return summary;
}

void set_isa_stub_call_target_for_test(IsaStubCallTarget target) {
    g_call_target = target != nullptr ? target : emulate_isa_site;
}
