/*
 * Searches the executable segments for one exact nine-byte load and overwrites its displacement in
 * place, leaving the instruction's length unchanged.
 */
#include "runtime/binder/tcb_redirect.h"

#include <cstring>

#include "runtime/loader/boot_image.h"

namespace {
constexpr uint8_t kTcbLoad[] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0x00, 0x00, 0x00, 0x00};
// Five bytes of prefixes, opcode and addressing come before the 32-bit displacement.
constexpr size_t kDisplacementAt = 5;
} // namespace

uint64_t redirect_tcb_loads(uint8_t* image_base, const std::vector<BootSegment>& segments,
                            uint32_t slot_offset) {
    uint64_t rewritten = 0;
    for (const BootSegment& segment : segments) {
        if ((segment.flags & kSegmentExecute) == 0 || segment.size < sizeof(kTcbLoad)) {
            continue;
        }
        uint8_t* at = image_base + segment.image_offset;
        uint8_t* const end = at + segment.size;
        while (void* found = memmem(at, end - at, kTcbLoad, sizeof(kTcbLoad))) {
            uint8_t* load = static_cast<uint8_t*>(found);
            std::memcpy(load + kDisplacementAt, &slot_offset, sizeof(slot_offset));
            ++rewritten;
            // Continuing behind the load means a slot_offset of 0 cannot match again and loop
            // forever.
            at = load + sizeof(kTcbLoad);
        }
    }
    return rewritten;
}
