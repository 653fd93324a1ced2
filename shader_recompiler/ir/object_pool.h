#pragma once
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Shader::IR {

// Chunked storage for the IR objects of one compilation: objects are built in
// place, never move and are never freed one by one; ReleaseContents destroys
// them all and keeps the memory for the next compilation.
template <typename T>
class ObjectPool {
public:
    // A chunk holds at least one object: a chunk of none would have Create
    // build past the end of an empty array.
    explicit ObjectPool(size_t chunk_size_ = 8192) : chunk_size{std::max<size_t>(chunk_size_, 1)} {
        AddChunk(chunk_size);
    }
    ~ObjectPool() {
        DestroyAll();
    }
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;

    template <typename... Args>
    T* Create(Args&&... args) {
        Chunk* chunk = &chunks[current];
        if (chunk->used == chunk->capacity) {
            AddChunk(chunk_size);
            current = chunks.size() - 1;
            chunk = &chunks[current];
        }
        T* object = std::construct_at(Slot(*chunk, chunk->used), std::forward<Args>(args)...);
        ++chunk->used;
        return object;
    }

    // Destroys every object. A pool whose first chunk filled up becomes one
    // chunk sized for everything it held (further chunks count at full size),
    // so the next compilation of similar size needs no new chunk.
    void ReleaseContents() {
        const size_t first_used = chunks.front().used;
        const bool first_was_full = first_used == chunks.front().capacity;
        DestroyAll();
        if (first_was_full && chunks.size() > 1) {
            const size_t capacity = first_used + chunk_size * (chunks.size() - 1);
            chunks.clear();
            AddChunk(capacity);
        } else {
            chunks.resize(1);
        }
        chunks.front().used = 0;
        current = 0;
    }

    size_t NumChunks() const {
        return chunks.size();
    }
    size_t ChunkCapacity(size_t index) const {
        return chunks[index].capacity;
    }
    size_t ChunkUsed(size_t index) const {
        return chunks[index].used;
    }

private:
    struct Storage {
        alignas(T) std::byte bytes[sizeof(T)];
    };
    struct Chunk {
        size_t used{};
        size_t capacity{};
        std::unique_ptr<Storage[]> storage;
    };

    static T* Slot(Chunk& chunk, size_t index) {
        return std::launder(reinterpret_cast<T*>(chunk.storage[index].bytes));
    }

    void AddChunk(size_t capacity) {
        chunks.push_back(Chunk{0, capacity, std::make_unique_for_overwrite<Storage[]>(capacity)});
    }

    void DestroyAll() {
        for (Chunk& chunk : chunks) {
            for (size_t index = 0; index < chunk.used; ++index) {
                std::destroy_at(Slot(chunk, index));
            }
            chunk.used = 0;
        }
    }

    std::vector<Chunk> chunks;
    size_t chunk_size;
    size_t current{};
};

} // namespace Shader::IR
