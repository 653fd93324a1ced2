/*
 * Holds one process-wide game record and a screenshot counter, and forwards the clock queries to
 * the runtime. Start-up code fills the record through the two store functions; the SDK version
 * query and GameSerial read it back.
 */
#include "runtime/gpu_services/gpu_services.h"

#include <atomic>
#include <cstring>

#include "common/assert.h"
#include "runtime/kernel/process/process_clock.h"

namespace {

constexpr int32_t kErrorInvalid = static_cast<int32_t>(0x80020016);
std::atomic<uint32_t> g_flag_count{0};

GpuGameInfo& game_info() {
    static auto* info = new GpuGameInfo;
    return *info;
}

std::string bounded(const char* text, size_t capacity) {
    // strnlen stops at the field's size, so a title that fills its array without a terminator is
    // not read past its end.
    return std::string(text, strnlen(text, capacity));
}

} // namespace

uint64_t duskrend_gpu_tsc_frequency() {
    return tsc_frequency();
}

uint64_t duskrend_gpu_read_tsc() {
    return read_tsc();
}

uint64_t duskrend_gpu_process_time() {
    return process_time_us();
}

int32_t duskrend_gpu_sdk_version(uint32_t* out) {
    if (!out) {
        return kErrorInvalid;
    }
    *out = game_info().sdk_version;
    return 0;
}

void duskrend_gpu_on_process_begin() {}

void duskrend_gpu_on_submit_flush() {}

uint32_t duskrend_gpu_take_flag_count() {
    // A separate load and store could lose a request raised between the two; the exchange cannot.
    return g_flag_count.exchange(0);
}

void duskrend_gpu_raise_flag_count() {
    g_flag_count.fetch_add(1);
}

void duskrend_gpu_store_sdk_version(uint32_t version) {
    game_info().sdk_version = version;
}

void duskrend_gpu_store_game_info(const duskrend_gpu_start_params* params) {
    GpuGameInfo& info = game_info();
    info.set = true;
    const std::string title_id = bounded(params->title_id, sizeof(params->title_id));
    info.title_id = title_id.empty() ? "UNKNOWN" : title_id;
    info.title = bounded(params->title, sizeof(params->title));
    info.sdk_version = params->sdk_version;
    info.attribute = params->attribute;
}

const GpuGameInfo& gpu_game_info() {
    return game_info();
}

std::string_view GameSerial(const GpuGameInfo& info) {
    // Only duskrend_gpu_store_game_info sets this; storing the SDK version alone does not count as
    // filling the record.
    if (!info.set) {
        DUSKREND_STOP_LINE("Assertion Failed!");
        assert_fail_stop();
    }
    const std::string& id = info.title_id;
    bool valid = id.size() == 9;
    for (size_t i = 0; valid && i < id.size(); ++i) {
        // "ABCD01234" passes; "ABC001234" fails at index 3, where a capital letter is needed.
        valid = i < 4 ? (id[i] >= 'A' && id[i] <= 'Z') : (id[i] >= '0' && id[i] <= '9');
    }
    // The view points into info.title_id, so it must not be used after that string changes or
    // dies.
    return valid ? std::string_view(id) : std::string_view("UNKNOWN");
}
