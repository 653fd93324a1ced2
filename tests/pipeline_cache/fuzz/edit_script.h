#pragma once
// Applies a fuzz input to a golden record: a cut length, then (offset, byte) edits. Near-valid
// records reach the readers' deep checks; the caller decides whether to restore a checksum.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace StoreFuzz {

inline void ApplyEdits(std::vector<uint8_t>& record, const uint8_t* data, size_t size) {
    if (size >= 2) {
        const size_t keep = (size_t{data[0]} | size_t{data[1]} << 8);
        // 0 keeps the whole record; anything else cuts it (or leaves it when longer).
        if (keep != 0 && keep < record.size()) {
            record.resize(keep);
        }
        data += 2;
        size -= 2;
    }
    while (size >= 3 && !record.empty()) {
        const size_t offset = (size_t{data[0]} | size_t{data[1]} << 8) % (record.size() + 1);
        if (offset == record.size()) {
            record.push_back(data[2]);
        } else {
            record[offset] = data[2];
        }
        data += 3;
        size -= 3;
    }
}

} // namespace StoreFuzz
