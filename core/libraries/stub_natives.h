#pragma once
// Natives for the exports a library module only answers: each writes the stub line under the
// module's log class, named after its export, and returns 0.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/gpu_log.h"

namespace Libraries {

// The one line a stubbed export writes, when the class logs at the error level.
inline void write_stub_line(std::string_view log_class, const char* name) {
    if (GpuLogFilter(log_class, GpuLogLevel::Error)) {
        GpuLogWrite(log_class, GpuLogLevel::Error, __FILE__, __LINE__, name, "(STUBBED) called");
    }
}

// Table: a type with `static constexpr std::string_view kLogClass` and
// `static constexpr std::array<const char*, N> kNames`.
template <typename Table>
struct StubNatives {
    static constexpr size_t kCount = Table::kNames.size();

    template <size_t Index>
    static int32_t stub() {
        write_stub_line(Table::kLogClass, Table::kNames[Index]);
        return 0;
    }

    // One distinct native per name, in the names' order.
    static const std::array<void*, kCount>& functions() {
        static const std::array<void*, kCount> table = make(std::make_index_sequence<kCount>{});
        return table;
    }

private:
    template <size_t... Index>
    static std::array<void*, kCount> make(std::index_sequence<Index...>) {
        return {reinterpret_cast<void*>(&stub<Index>)...};
    }
};

} // namespace Libraries
