// The file comes from the player's dump, so every offset is checked against the bytes read
// before it is used, with sums that cannot wrap.

#include "runtime/game/param_sfo.h"

#include <cstdio>
#include <cstring>

namespace {

// As load32 sees it: the bytes 00 50 53 46, lowest first, give 0x46535000.
constexpr uint32_t kPsfMagic = 0x46535000; // 00 "PSF"
constexpr size_t kHeaderSize = 20;
constexpr size_t kEntrySize = 16;
constexpr uint16_t kNumberFormat = 0x0404;

// Built byte by byte, so neither the host's byte order nor the alignment of `at` matters.
uint32_t load32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint16_t load16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

} // namespace

// Walks the entries in file order and stops at the first one whose key matches and whose ranges
// fit.
int find_param_sfo_value(const uint8_t* bytes, size_t size, const char* key, char* text,
                         size_t text_size, uint32_t* number) {
    // The size test comes before load32, which would otherwise read past a short buffer.
    if (bytes == nullptr || key == nullptr || size < kHeaderSize || load32(bytes) != kPsfMagic) {
        return 0;
    }
    // 64-bit sums of 32-bit fields cannot wrap.
    const uint64_t key_table = load32(bytes + 8);
    const uint64_t data_table = load32(bytes + 12);
    // The file's own count is not relied on; the bounds check in the loop ends it. 65536 bytes
    // have room for 4094 entries at most.
    const uint64_t count = load32(bytes + 16);
    const size_t key_length = std::strlen(key);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry_at = kHeaderSize + i * kEntrySize;
        // Later entries lie further on still, so the search ends here.
        if (entry_at + kEntrySize > size) {
            break;
        }
        const uint8_t* entry = bytes + entry_at;
        const uint64_t key_at = key_table + load16(entry);
        const uint16_t format = load16(entry + 2);
        const uint64_t length = load32(entry + 4);
        const uint64_t data_at = data_table + load32(entry + 12);
        // One bad entry is passed over and the rest are still searched. Data may end exactly at
        // `size`.
        if (key_at >= size || data_at + length > size) {
            continue;
        }
        // The key must end with its NUL inside the bytes read.
        const size_t room = size - static_cast<size_t>(key_at);
        const char* entry_key = reinterpret_cast<const char*>(bytes + key_at);
        // Comparing the NUL as well keeps "TITLE" from matching "TITLE_ID". The room test comes
        // first so that memcmp stays inside the bytes.
        if (key_length >= room || std::memcmp(entry_key, key, key_length + 1) != 0) {
            continue;
        }
        const uint8_t* data = bytes + data_at;
        // When no number is asked for, a numeric entry falls through to the text branch and its
        // raw bytes are copied.
        if (number != nullptr && format == kNumberFormat && length >= 4) {
            *number = load32(data);
        } else if (text != nullptr && text_size > 0) {
            // A length of 10 with a text_size of 8 copies 7 bytes and the NUL. text_size is above
            // 0 here, so the subtraction cannot wrap.
            const size_t copied = length < text_size - 1 ? static_cast<size_t>(length) : text_size - 1;
            std::memcpy(text, data, copied);
            text[copied] = '\0';
        }
        return 1;
    }
    return 0;
}

std::vector<uint8_t> load_param_sfo(const char* path) {
    std::vector<uint8_t> bytes;
    if (path == nullptr) {
        return bytes;
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return bytes;
    }
    bytes.resize(kParamSfoReadLimit);
    // Shrinks the buffer to what was really read; a failed read leaves it empty.
    bytes.resize(std::fread(bytes.data(), 1, kParamSfoReadLimit, file));
    std::fclose(file);
    return bytes;
}

int read_param_sfo(const char* path, const char* key, char* text, size_t text_size,
                   uint32_t* number) {
    const std::vector<uint8_t> bytes = load_param_sfo(path);
    // An unreadable file gives size 0, which fails the header test and returns 0.
    return find_param_sfo_value(bytes.data(), bytes.size(), key, text, text_size, number);
}
