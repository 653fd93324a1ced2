/*
 * Copies values to and from a byte vector at a single cursor. Writes overwrite from the cursor and
 * grow the vector when they pass its end; reads are bounded by Remaining(). No public call moves
 * the cursor back, so written bytes are read through a new Archive.
 */
#include "common/serdes.h"

#include <limits>

namespace Serialization {

Archive::Archive(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    oversized = data.size() > std::numeric_limits<uint32_t>::max();
}

void Archive::Write(const void* src, size_t n) {
    // An empty list may come with a null pointer, which memcpy must not get even for zero bytes.
    if (n == 0) {
        return;
    }
    const size_t end = size_t{cursor} + n;
    if (data.size() < end) {
        data.resize(end);
    }
    std::memcpy(data.data() + cursor, src, n);
    cursor = static_cast<uint32_t>(end);
}

void Archive::WriteWords(std::span<const uint32_t> words) {
    Write(static_cast<uint64_t>(words.size()));
    Write(words.data(), words.size_bytes());
}

void Archive::WriteText(std::string_view text) {
    Write(static_cast<uint64_t>(text.size()));
    Write(text.data(), text.size());
}

uint64_t Archive::Remaining() const {
    // After TakeBytes() the vector is empty while the cursor stays, and the subtraction below
    // would wrap.
    if (oversized || data.size() < cursor) {
        return 0;
    }
    return data.size() - cursor;
}

bool Archive::Read(void* out, size_t n) {
    if (n > Remaining()) {
        return false;
    }
    if (n != 0) {
        std::memcpy(out, data.data() + cursor, n);
    }
    // The cast loses nothing: n is at most Remaining(), which is 0 for an oversized record.
    cursor += static_cast<uint32_t>(n);
    return true;
}

bool Archive::Advance(uint64_t n, uint32_t* old) {
    if (n > Remaining()) {
        return false;
    }
    if (old) {
        *old = cursor;
    }
    cursor += static_cast<uint32_t>(n);
    return true;
}

bool Archive::ReadCount(uint64_t& count, size_t element_size) {
    const uint32_t start = cursor;
    if (!Read(count)) {
        return false;
    }
    // Division, not multiplication: a huge count cannot wrap past the check.
    if (element_size != 0 && count > Remaining() / element_size) {
        // With 10 bytes left and 4-byte elements the limit is 2, so a count of 3 is refused and
        // the cursor returns to before the count.
        cursor = start;
        return false;
    }
    return true;
}

bool Archive::ReadWords(std::vector<uint32_t>& out) {
    uint64_t count = 0;
    if (!ReadCount(count, sizeof(uint32_t))) {
        return false;
    }
    out.resize(static_cast<size_t>(count));
    return Read(out.data(), out.size() * sizeof(uint32_t));
}

bool Archive::ReadText(std::string& out) {
    uint64_t length = 0;
    if (!ReadCount(length, 1)) {
        return false;
    }
    out.assign(reinterpret_cast<const char*>(data.data() + cursor), static_cast<size_t>(length));
    cursor += static_cast<uint32_t>(length);
    return true;
}

} // namespace Serialization
