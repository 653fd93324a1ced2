#pragma once
// A byte stream for the disk store's records: values in their in-memory form, little-endian,
// unaligned, no separators. Counted lists carry a u64 count. Reads check every size against the
// bytes left before copying or allocating: a short or damaged record is refused, never a stop.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace Serialization {

class Archive {
public:
    Archive() = default;
    // Records larger than the u32 cursor can address are refused by every read.
    explicit Archive(std::vector<uint8_t> bytes);

    void Reserve(size_t bytes) { data.reserve(bytes); }
    void Write(const void* data, size_t n);
    template <typename T>
        requires std::is_trivially_copyable_v<T>
    void Write(const T& value) {
        Write(&value, sizeof(T));
    }
    // u64 count, then the words.
    void WriteWords(std::span<const uint32_t> words);
    // u64 length, then the bytes.
    void WriteText(std::string_view text);
    // u64 count, then the fixed-size entries.
    template <typename T>
        requires std::is_trivially_copyable_v<T>
    void WriteEntries(std::span<const T> entries) {
        Write(static_cast<uint64_t>(entries.size()));
        Write(entries.data(), entries.size_bytes());
    }

    // False, with nothing copied and the cursor kept, when fewer than n bytes are left.
    bool Read(void* out, size_t n);
    template <typename T>
        requires std::is_trivially_copyable_v<T>
    bool Read(T& out) {
        return Read(&out, sizeof(T));
    }
    // The count is checked against the bytes left before anything is allocated.
    bool ReadWords(std::vector<uint32_t>& out);
    bool ReadText(std::string& out);
    // Entries of `entry_size` bytes each, appended raw through `append(const uint8_t*)`.
    template <typename Append>
    bool ReadEntries(size_t entry_size, Append&& append) {
        uint64_t count = 0;
        if (!ReadCount(count, entry_size)) {
            return false;
        }
        for (uint64_t i = 0; i < count; ++i) {
            append(data.data() + cursor);
            cursor += static_cast<uint32_t>(entry_size);
        }
        return true;
    }
    // Moves the cursor n bytes on; `old` receives the cursor before the move.
    bool Advance(uint64_t n, uint32_t* old = nullptr);

    uint32_t Cursor() const { return cursor; }
    uint64_t Remaining() const;
    const std::vector<uint8_t>& Bytes() const { return data; }
    std::vector<uint8_t> TakeBytes() { return std::move(data); }
    // Bytes at the cursor, `n` of them, after a successful Advance-style check by the caller.
    const uint8_t* Here() const { return data.data() + cursor; }

private:
    // A u64 count of `element_size`-byte elements that fit in the bytes left after it.
    bool ReadCount(uint64_t& count, size_t element_size);

    std::vector<uint8_t> data;
    uint32_t cursor = 0;
    bool oversized = false;
};

} // namespace Serialization
