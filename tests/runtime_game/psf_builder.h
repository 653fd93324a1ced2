/*
 * Assembles a small PSF file in memory from a list of entries. BuildPsf gathers keys and data in
 * two strings while it fills the fixed-size entries, then appends both and writes the header last,
 * when the table positions are known. Tests then overwrite single fields with put16 and put32.
 */
#pragma once
// Builds PSF files for the reader's tests, with every field open to a test's damage.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct PsfEntry {
    std::string key;
    uint16_t format;  // 0x0204 text, 0x0404 number
    std::string data; // raw bytes
};

// Stores the lowest byte first, so 0x101 becomes 01 01 00 00. The four bytes must already exist,
// as the vector does not grow.
inline void put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline void put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Header at 0, entries at 20, then the key table, then the data table.
inline std::vector<uint8_t> BuildPsf(const std::vector<PsfEntry>& entries) {
    std::string keys;
    std::string data;
    std::vector<uint8_t> bytes(20 + 16 * entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const size_t at = 20 + 16 * i;
        // Offsets count from the start of each table, so they are the string sizes before this
        // entry is appended.
        put16(bytes, at, static_cast<uint16_t>(keys.size()));
        put16(bytes, at + 2, entries[i].format);
        put32(bytes, at + 4, static_cast<uint32_t>(entries[i].data.size()));
        put32(bytes, at + 8, static_cast<uint32_t>(entries[i].data.size()));
        put32(bytes, at + 12, static_cast<uint32_t>(data.size()));
        keys += entries[i].key;
        // The NUL ends each key in the table; data gets none, so text entries must bring their
        // own.
        keys.push_back('\0');
        data += entries[i].data;
    }
    const size_t key_table = bytes.size();
    const size_t data_table = key_table + keys.size();
    bytes.insert(bytes.end(), keys.begin(), keys.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    const uint8_t magic[4] = {0x00, 'P', 'S', 'F'};
    std::memcpy(bytes.data(), magic, 4);
    put32(bytes, 4, 0x101);
    put32(bytes, 8, static_cast<uint32_t>(key_table));
    put32(bytes, 12, static_cast<uint32_t>(data_table));
    put32(bytes, 16, static_cast<uint32_t>(entries.size()));
    return bytes;
}

// Gives the four raw bytes of a number entry, lowest first, the order put32 uses.
inline std::string Number(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>(value >> (8 * i));
    }
    return bytes;
}
