/*
 * Looks up one string value in the bytes of a PSF file. The header gives the start of the key
 * table and the data table and the number of entries; each entry then points into both tables. The
 * search goes through the entries in order and returns the first whose key matches and whose data
 * lies inside the file. read_sfo_string adds only the file reading and turns a failed read into an
 * empty result.
 */
#include "setup/core/sfo_reader.h"

#include <cstdint>
#include <cstring>

#include "setup/core/files.h"
#include "setup/core/setup_error.h"

namespace setup {

namespace {

constexpr uint64_t kHeaderSize = 20;
constexpr uint64_t kEntrySize = 16;
constexpr char kMagic[4] = {'\0', 'P', 'S', 'F'};

// Little-endian, whatever the host's byte order: 14 00 00 00 gives 20. The caller must have
// checked that offset + 4 lies within the bytes.
uint32_t read_u32(std::string_view bytes, uint64_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint16_t read_u16(std::string_view bytes, uint64_t offset) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

std::string sfo_string_in(std::string_view file, std::string_view key) {
    const uint64_t size = file.size();
    if (size < kHeaderSize || std::memcmp(file.data(), kMagic, sizeof(kMagic)) != 0) {
        return {};
    }
    // Positions are summed in 64 bits: a table start plus an offset may pass 4 GiB.
    const uint64_t key_table = read_u32(file, 8);
    const uint64_t data_table = read_u32(file, 12);
    const uint64_t count = read_u32(file, 16);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t entry = kHeaderSize + kEntrySize * i;
        // The count comes from the file, so this test is what bounds the loop: entry 2 starts at
        // 20 + 2 * 16 = 52 and needs 68 bytes.
        if (size < entry + kEntrySize) {
            break;
        }
        const uint64_t key_at = key_table + read_u16(file, entry);
        // Keeps size - key_at below from wrapping and compare from throwing on a position past the
        // end.
        if (key_at >= size) {
            continue;
        }
        // The key and its terminating zero must lie inside the file.
        if (size - key_at < key.size() + 1 || file.compare(key_at, key.size(), key) != 0 ||
            file[key_at + key.size()] != '\0') {
            continue;
        }
        const uint64_t length = read_u32(file, entry + 4);
        const uint64_t data_at = data_table + read_u32(file, entry + 12);
        // data_at is tested first so that the subtraction cannot wrap: in a file of 100 bytes,
        // data at 90 may be at most 10 long. A bad entry is skipped, and a later one may still
        // match.
        if (data_at > size || length > size - data_at) {
            continue;
        }
        const std::string_view data = file.substr(data_at, length);
        // Without a zero byte find gives npos, and substr then keeps all of the data.
        return std::string{data.substr(0, data.find('\0'))};
    }
    return {};
}

std::string read_sfo_string(const std::string& path, std::string_view key) {
    try {
        return sfo_string_in(read_file_bytes(path), key);
    } catch (const Error&) {
        return {};
    }
}

} // namespace setup
