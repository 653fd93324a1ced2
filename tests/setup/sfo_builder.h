/*
 * Collects key and value pairs in the order given and lays them out as one little-endian byte
 * string: a 20-byte header, 16 bytes of index per entry, the key table and the data table. Values
 * are stored as handed in, so a test chooses whether a terminator is there. Broken files come from
 * building a sound one first and then overwriting single fields, whose positions follow from the
 * same 20 + 16 * i layout, so Build and the field constants must change together.
 */
#pragma once
// Builds param.sfo (PSF) files for the tests, well-formed or deliberately broken.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct SfoEntry {
    std::string key;
    std::string data;       // the stored bytes, terminator included when wanted
};

class SfoBuilder {
public:
    SfoBuilder& Add(std::string key, std::string data) {
        // Nothing is sorted or merged: repeated keys become separate entries in call order.
        entries_.push_back({std::move(key), std::move(data)});
        return *this;
    }
    // Adds a text value with its zero terminator, as the console writes them.
    SfoBuilder& Text(std::string key, const std::string& value) {
        return Add(std::move(key), value + std::string(1, '\0'));
    }

    // Header, index, key table, then data table (each value 4-byte aligned).
    std::string Build() const {
        const uint32_t index_end = 20 + 16 * static_cast<uint32_t>(entries_.size());
        std::string keys;
        std::vector<uint32_t> key_offsets;
        for (const SfoEntry& e : entries_) {
            key_offsets.push_back(static_cast<uint32_t>(keys.size()));
            keys += e.key;
            keys.push_back('\0');
        }
        while (keys.size() % 4 != 0) {
            keys.push_back('\0');
        }
        std::string data;
        std::vector<uint32_t> data_offsets;
        for (const SfoEntry& e : entries_) {
            data_offsets.push_back(static_cast<uint32_t>(data.size()));
            data += e.data;
            while (data.size() % 4 != 0) {
                data.push_back('\0');
            }
        }
        std::string out;
        // The length is given because the literal starts with a zero byte and would otherwise
        // append nothing.
        out.append("\0PSF", 4);
        Put32(out, 0x101);
        Put32(out, index_end);
        Put32(out, index_end + static_cast<uint32_t>(keys.size()));
        Put32(out, static_cast<uint32_t>(entries_.size()));
        for (size_t i = 0; i < entries_.size(); ++i) {
            Put16(out, static_cast<uint16_t>(key_offsets[i]));
            Put16(out, 0x0204);
            // The length is written twice and leaves out the padding: "1.00" plus its zero counts
            // 5 though it occupies 8 bytes.
            Put32(out, static_cast<uint32_t>(entries_[i].data.size()));
            Put32(out, static_cast<uint32_t>(entries_[i].data.size()));
            Put32(out, data_offsets[i]);
        }
        return out + keys + data;
    }

    // Field offsets for patching a built file.
    static constexpr size_t kKeyTableField = 8;
    static constexpr size_t kDataTableField = 12;
    static constexpr size_t kCountField = 16;
    // EntryField(3, kDataLength) is 20 + 48 + 4 = 72.
    static constexpr size_t EntryField(size_t i, size_t within) { return 20 + 16 * i + within; }
    static constexpr size_t kKeyOffset = 0, kDataLength = 4, kDataOffset = 12;

    // Overwrites in place and never grows the file, so at + 4 must not exceed its size.
    static void Patch32(std::string& file, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            file[at + i] = static_cast<char>(value >> (8 * i));
        }
    }
    static void Patch16(std::string& file, size_t at, uint16_t value) {
        file[at] = static_cast<char>(value);
        file[at + 1] = static_cast<char>(value >> 8);
    }

private:
    static void Put32(std::string& out, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<char>(v >> (8 * i)));
        }
    }
    static void Put16(std::string& out, uint16_t v) {
        out.push_back(static_cast<char>(v));
        out.push_back(static_cast<char>(v >> 8));
    }

    std::vector<SfoEntry> entries_;
};
