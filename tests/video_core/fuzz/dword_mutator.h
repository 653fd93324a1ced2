#pragma once
// Mutations of a command buffer, shared by the seeded fuzz loops: bit flips, rewritten counts and
// headers, cuts and dropped dwords.
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

inline void MutateDwords(std::vector<uint32_t>& data, std::mt19937& random) {
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
        const size_t at = data.empty() ? 0 : random() % data.size();
        switch (random() % 6) {
        case 0: // flip a bit
            if (!data.empty()) {
                data[at] ^= 1u << (random() % 32);
            }
            break;
        case 1: // rewrite a count field
            if (!data.empty()) {
                data[at] = (data[at] & ~0x3FFF0000u) | ((random() % 0x4000) << 16);
            }
            break;
        case 2: // cut the stream short
            data.resize(at);
            break;
        case 3: // header of any type and opcode
            if (!data.empty()) {
                data[at] = static_cast<uint32_t>(random());
            }
            break;
        case 4: // the largest count, or one past what remains
            if (!data.empty()) {
                const uint32_t count = random() % 2 ? 0x3FFF : static_cast<uint32_t>(data.size() - at);
                data[at] = 0xC0000000 | ((count & 0x3FFF) << 16) | (data[at] & 0xFF00);
            }
            break;
        default: // drop one dword
            if (!data.empty()) {
                data.erase(data.begin() + static_cast<std::ptrdiff_t>(at));
            }
            break;
        }
    }
}
