#pragma once
// Text built in a fixed buffer without stdio, allocation or locks, for reports written from a
// fault handler. Output past the capacity is dropped.
#include <cstddef>
#include <cstdint>

class SignalSafeText {
public:
    SignalSafeText(char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {
        if (capacity_ > 0) {
            buffer_[0] = '\0';
        }
    }

    SignalSafeText& text(const char* s) {
        while (s != nullptr && *s != '\0') {
            put(*s++);
        }
        return *this;
    }
    // Lower-case hexadecimal, at least `width` digits.
    SignalSafeText& hex(uint64_t value, int width = 1) {
        char digits[16];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value != 0);
        for (int i = count; i < width; ++i) {
            put('0');
        }
        while (count > 0) {
            put(digits[--count]);
        }
        return *this;
    }
    SignalSafeText& dec(uint64_t value) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (count > 0) {
            put(digits[--count]);
        }
        return *this;
    }
    SignalSafeText& dec_signed(int64_t value) {
        if (value < 0) {
            put('-');
            return dec(0 - static_cast<uint64_t>(value));
        }
        return dec(static_cast<uint64_t>(value));
    }
    // As printf's %p: "(nil)" or "0x" and the digits.
    SignalSafeText& pointer(uint64_t value) {
        return value == 0 ? text("(nil)") : text("0x").hex(value);
    }

    const char* c_str() const { return buffer_; }
    size_t size() const { return size_; }
    void clear() {
        size_ = 0;
        if (capacity_ > 0) {
            buffer_[0] = '\0';
        }
    }

private:
    void put(char c) {
        if (size_ + 1 < capacity_) {
            buffer_[size_++] = c;
            buffer_[size_] = '\0';
        }
    }

    char* buffer_;
    size_t capacity_;
    size_t size_ = 0;
};
