#pragma once
// Which images touch each 1 MiB guest page: a directory of 1024 chunks of
// 1024 entries, covering guest addresses below 2^40. Chunks are carved from
// blocks of 1024 and kept until the table is destroyed.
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

    ImagePageTable() { blocks.push_back(std::make_unique<Chunk[]>(kEntries)); }

    ImageIds& GetOrCreate(uint64_t page) {
        Chunk*& slot = directory[page >> kChunkBits];
        if (slot == nullptr) {
            if (used_in_block == kEntries) {
                blocks.push_back(std::make_unique<Chunk[]>(kEntries));
                used_in_block = 0;
            }
            slot = &blocks.back()[used_in_block++];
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

    size_t ChunkCount() const {
        return (blocks.size() - 1) * kEntries + used_in_block;
    }

private:
    // Chunks belong to their blocks.
    std::array<Chunk*, kEntries> directory{};
    std::vector<std::unique_ptr<Chunk[]>> blocks;
    uint64_t used_in_block = 0;
};

} // namespace VideoCore
