#pragma once
// A growable stack of plain records on the host heap. The JSON walkers run on the stack of the
// guest thread that calls them, which may be small, so their nesting lives here instead of in
// C++ frames. No exceptions: a failed growth is reported to the caller.
#include <cstdint>
#include <cstdlib>
#include <type_traits>

template <typename T>
class JsonHostStack {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    JsonHostStack() = default;
    JsonHostStack(const JsonHostStack&) = delete;
    JsonHostStack& operator=(const JsonHostStack&) = delete;
    ~JsonHostStack() { std::free(data_); }

    bool push(const T& item) {
        if (size_ == capacity_ && !reserve(capacity_ == 0 ? 16 : capacity_ * 2)) {
            return false;
        }
        data_[size_++] = item;
        return true;
    }
    bool reserve(uint64_t capacity) {
        if (capacity <= capacity_) {
            return true;
        }
        if (capacity > UINT64_MAX / sizeof(T)) {
            return false;
        }
        void* grown = std::realloc(data_, capacity * sizeof(T));
        if (grown == nullptr) {
            return false;
        }
        data_ = static_cast<T*>(grown);
        capacity_ = capacity;
        return true;
    }
    void pop() { --size_; }
    void truncate(uint64_t size) { size_ = size; }
    T& top() { return data_[size_ - 1]; }
    T& operator[](uint64_t index) { return data_[index]; }
    T* data() { return data_; }
    uint64_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    T* data_ = nullptr;
    uint64_t size_ = 0;
    uint64_t capacity_ = 0;
};
