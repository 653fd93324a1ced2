/*
 * Reads the trophy package in place from a byte buffer. check_trophy_package must succeed first,
 * because the layout it fills tells the other two functions where each entry starts. Both walk the
 * entries through entry_at, which refuses an entry that would run past the buffer. Nothing is
 * copied from the package except ids, so a data pointer handed out is valid only as long as the
 * caller's buffer.
 */
#include "runtime/services/trophies/trophy_package.h"

#include <cstring>

namespace {

constexpr uint8_t kMagic[4] = {0xDC, 0xA2, 0x4D, 0x00};
constexpr size_t kEntryCountOffset = 16;
constexpr size_t kEntrySizeOffset = 20;
constexpr size_t kNameSize = 32;
constexpr size_t kDataOffsetField = 32;
constexpr size_t kDataSizeField = 40;
constexpr size_t kEntryFieldsSize = 48;
// The smallest entry still holds the name and the two 8-byte fields after it.
constexpr uint32_t kMinEntrySize = 48;
constexpr uint32_t kMaxEntrySize = 256;

// Puts the first byte highest: 00 00 01 02 gives 258. At most 8 bytes fit the result.
uint64_t big_endian(const uint8_t* p, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

// The start of entry i when its first `need` bytes lie inside the package, else null.
const uint8_t* entry_at(const uint8_t* bytes, size_t size, const TrophyPackageLayout& layout,
                        uint32_t index, size_t need) {
    // The product is taken in 64 bits, where a 32-bit index times an entry size of at most 256
    // cannot wrap.
    const uint64_t offset = kTrophyPackageHeaderSize + uint64_t{index} * layout.entry_size;
    if (offset > size || need > size - offset) {
        return nullptr;
    }
    return bytes + offset;
}

} // namespace

const char* check_trophy_package(const uint8_t* bytes, size_t size, TrophyPackageLayout* layout) {
    // The size test comes first, so a short buffer is never read, not even for the magic.
    if (size < kTrophyPackageHeaderSize || std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0) {
        return "trophies: unexpected trophy00.trp header";
    }
    layout->entry_count = static_cast<uint32_t>(big_endian(bytes + kEntryCountOffset, 4));
    layout->entry_size = static_cast<uint32_t>(big_endian(bytes + kEntrySizeOffset, 4));
    // The layout is already written when this check fails, so a caller must use it only after a
    // null result.
    if (layout->entry_size < kMinEntrySize || layout->entry_size > kMaxEntrySize) {
        return "trophies: unexpected trophy00.trp entry size";
    }
    return nullptr;
}

std::vector<uint32_t> trophy_package_ids(const uint8_t* bytes, size_t size,
                                         const TrophyPackageLayout& layout) {
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < layout.entry_count && ids.size() < kMaxTrophies; ++i) {
        // Only the name has to fit here, so a last entry cut off after its name still gives its
        // id.
        const uint8_t* entry = entry_at(bytes, size, layout, i, kNameSize);
        // Later entries start further on, so none of them could fit either. This also bounds the
        // loop when the header claims a huge entry count.
        if (entry == nullptr) {
            break;
        }
        const char* name = reinterpret_cast<const char*>(entry);
        // Exactly "TROPddd.PNG" and its zero: 12 of the 32 name bytes.
        if (std::memcmp(name, "TROP", 4) != 0 || std::memcmp(name + 7, ".PNG", 5) != 0) {
            continue;
        }
        // "TROP012.PNG" goes through 0 and 1 to 12. A character that is no digit spoils the
        // number, but the digits flag then drops it.
        uint32_t id = 0;
        bool digits = true;
        for (int k = 4; k < 7; ++k) {
            digits = digits && name[k] >= '0' && name[k] <= '9';
            id = id * 10 + static_cast<uint32_t>(name[k] - '0');
        }
        if (digits && id < kMaxTrophies) {
            ids.push_back(id);
        }
    }
    return ids;
}

bool find_trophy_package_entry(const uint8_t* bytes, size_t size, const TrophyPackageLayout& layout,
                               const char* name, const uint8_t** data, size_t* data_size) {
    const size_t name_length = std::strlen(name);
    // A name of 32 characters or more leaves no room for its zero in the field, and comparing it
    // would read past the name bytes.
    if (name_length >= kNameSize) {
        return false;
    }
    for (uint32_t i = 0; i < layout.entry_count; ++i) {
        const uint8_t* entry = entry_at(bytes, size, layout, i, kEntryFieldsSize);
        if (entry == nullptr) {
            return false;
        }
        // The zero is compared too, so a name that is only the beginning of an entry's name does
        // not match.
        if (std::memcmp(entry, name, name_length + 1) != 0) {
            continue;
        }
        const uint64_t offset = big_endian(entry + kDataOffsetField, 8);
        const uint64_t length = big_endian(entry + kDataSizeField, 8);
        // With 1000 bytes and an offset of 900, a length of 200 is refused because only 100
        // remain. The first entry with the name decides; a later one of the same name is not
        // tried.
        if (offset > size || length == 0 || length > size - offset) {
            return false;
        }
        *data = bytes + offset;
        *data_size = static_cast<size_t>(length);
        return true;
    }
    return false;
}
