#pragma once
// Forced into every object of the clang-14 fuzz build. libstdc++ declares std::source_location
// only with a builtin that clang 14 lacks, so that build gets a stand-in with the same
// interface, filled from the builtins clang 14 has.
#include <cstdint>
#include <source_location>

#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
    static consteval source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE()) noexcept {
        source_location location;
        location.file_ = file;
        location.function_ = function;
        location.line_ = line;
        return location;
    }
    constexpr uint_least32_t line() const noexcept {
        return line_;
    }
    constexpr uint_least32_t column() const noexcept {
        return 0;
    }
    constexpr const char* file_name() const noexcept {
        return file_;
    }
    constexpr const char* function_name() const noexcept {
        return function_;
    }

private:
    const char* file_ = "";
    const char* function_ = "";
    uint_least32_t line_ = 0;
};
} // namespace std
#endif
