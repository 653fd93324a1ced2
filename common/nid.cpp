#include "common/nid.h"

#include <array>
#include <cstdint>

#include <boost/uuid/detail/sha1.hpp>

namespace {

// Salt appended to every symbol name before hashing.
constexpr std::array<uint8_t, 16> kNidSuffix = {0x51, 0x8D, 0x64, 0xA6, 0x35, 0xDE, 0xD8, 0xC1,
                                                0xE6, 0xB0, 0x39, 0xB1, 0xC3, 0xE5, 0x52, 0x30};
// Standard base64 with '-' for '/', so a NID is safe inside file and symbol names.
constexpr char kNidAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

}  // namespace

std::string nid_from_symbol_name(std::string_view name) {
    boost::uuids::detail::sha1 sha;
    sha.process_bytes(name.data(), name.size());
    sha.process_bytes(kNidSuffix.data(), kNidSuffix.size());
    boost::uuids::detail::sha1::digest_type digest;
    sha.get_digest(digest);

    // The first 8 digest bytes read as a little-endian number, encoded most significant first:
    // digest words are big-endian, so byte i of the digest is (digest[i / 4] >> (24 - 8 * (i % 4))).
    std::array<uint8_t, 8> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[7 - i] = static_cast<uint8_t>(digest[i / 4] >> (24 - 8 * (i % 4)));
    }

    uint64_t value = 0;
    for (uint8_t byte : bytes) {
        value = (value << 8) | byte;
    }
    return nid_from_value(value);
}

std::string nid_from_value(uint64_t value) {
    // 64 bits become 11 base64 characters: ten full 6-bit groups and a last group of 4 bits
    // padded with two zero bits; the '=' padding is dropped.
    std::string nid;
    nid.reserve(11);
    for (int shift = 58; shift >= 4; shift -= 6) {
        nid.push_back(kNidAlphabet[(value >> shift) & 63]);
    }
    nid.push_back(kNidAlphabet[(value & 0xF) << 2]);
    return nid;
}

std::string nid_for_export_name(std::string_view name) {
    // An export known only by its NID is named "Func_" and the NID's 64 bits in hexadecimal.
    constexpr std::string_view kUnnamed = "Func_";
    if (name.size() == kUnnamed.size() + 16 && name.substr(0, kUnnamed.size()) == kUnnamed) {
        uint64_t value = 0;
        bool hex = true;
        for (char c : name.substr(kUnnamed.size())) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            hex = hex && digit >= 0;
            value = (value << 4) | static_cast<uint64_t>(digit & 0xF);
        }
        if (hex) {
            return nid_from_value(value);
        }
    }
    return nid_from_symbol_name(name);
}
