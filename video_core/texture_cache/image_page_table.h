#pragma once
// Which images touch each 1 MiB guest page: a directory of 1024 chunks of
// 1024 entries, covering guest addresses below 2^40. A chunk is made when a
// page of its range is first written and kept until the table is destroyed,
// so an empty table holds only its directory.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/slot_vector.h"

namespace VideoCore {

using ImageId = Common::SlotId;
using ImageIds = boost::container::small_vector<ImageId, 16>;

class ImagePageTable {
public:
    static constexpr uint64_t kPageBits = 20;
    static constexpr uint64_t kChunkBits = 10;
    static constexpr uint64_t kEntries = 1ull << kChunkBits;
    static constexpr uint64_t kAddressLimit = 1ull << (kPageBits + 2 * kChunkBits);

    struct Chunk {
        std::array<ImageIds, kEntries> entries;
    };

    ImagePageTable() = default;

    ImageIds& GetOrCreate(uint64_t page) {
        Chunk*& slot = directory[page >> kChunkBits];
        if (slot == nullptr) {
            slot = chunks.emplace_back(std::make_unique<Chunk>()).get();
        }
        return slot->entries[page & (kEntries - 1)];
    }

    ImageIds* Find(uint64_t page) {
        Chunk* slot = directory[page >> kChunkBits];
        return slot ? &slot->entries[page & (kEntries - 1)] : nullptr;
    }

    ~ImagePageTable() = default;
    ImagePageTable(const ImagePageTable&) = delete;
    ImagePageTable& operator=(const ImagePageTable&) = delete;

    size_t ChunkCount() const { return chunks.size(); }

private:
    std::array<Chunk*, kEntries> directory{};
    std::vector<std::unique_ptr<Chunk>> chunks;
};

} // namespace VideoCore
