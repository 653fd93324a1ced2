/*
 * Finds param.sfo and extracts the values two start-up steps need. Both steps locate and load the
 * file anew, so they share no state and neither depends on the other. The first names the save
 * folder and identifies the build, the second fills the GPU record. The lookup goes through the
 * guest mounts, so those must be in place before either step runs.
 */
#include "runtime/startup/game_param_sfo.h"
#include <cstdio>
#include <cstring>
#include <vector>

#include "gpu/shim/gpu_bridge.h"
#include "runtime/game/game_build.h"
#include "runtime/game/param_sfo.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/services/save_data/save_data.h"
#include "runtime/startup/runtime_options.h"

namespace {

constexpr size_t kShortValueSize = 16;

} // namespace

std::string locate_param_sfo(const RuntimeOptions& options) {
    if (options.app0 != nullptr) {
        char host[1024];
        if (guest_path_to_host("/app0/sce_sys/param.sfo", host, sizeof(host)) == 0) {
            return host;
        }
        // When the mounts cannot resolve the guest path, the name is built directly under the game
        // folder.
        return std::string(options.app0) + "/sce_sys/param.sfo";
    }
    return "./sce_sys/param.sfo";
}

std::string apply_game_param_sfo(const RuntimeOptions& options) {
    const std::vector<uint8_t> sfo = load_param_sfo(locate_param_sfo(options).c_str());
    // The buffers start empty because the results of the first two lookups are not checked.
    char title_id[kShortValueSize] = "";
    char app_version[kShortValueSize] = "";
    char save_name[kShortValueSize] = "";
    find_param_sfo_value(sfo.data(), sfo.size(), "TITLE_ID", title_id, sizeof(title_id),
                         nullptr);
    find_param_sfo_value(sfo.data(), sfo.size(), "APP_VER", app_version, sizeof(app_version),
                         nullptr);
    // A missing key and an empty value are treated alike: both take the title id as the save
    // folder's name.
    if (find_param_sfo_value(sfo.data(), sfo.size(), "INSTALL_DIR_SAVEDATA", save_name,
                             sizeof(save_name), nullptr) == 0 ||
        save_name[0] == '\0') {
        std::snprintf(save_name, sizeof(save_name), "%s", title_id);
    }
    // With neither value present the save module is not called, so it keeps the name it had.
    if (save_name[0] != '\0') {
        set_save_title_dir(save_name);
    }
    identify_game_build(title_id, app_version, options.app0, options.boot_path);
    return title_id;
}

void read_param_sfo_for_gpu(const RuntimeOptions& options, duskrend_gpu_start_params* params) {
    const std::vector<uint8_t> sfo = load_param_sfo(locate_param_sfo(options).c_str());
    // The lookup writes to a local buffer, so the default title already in the record survives a
    // missing key.
    char text[sizeof(params->title)];
    if (find_param_sfo_value(sfo.data(), sfo.size(), "TITLE", text, sizeof(text), nullptr) == 1) {
        std::snprintf(params->title, sizeof(params->title), "%s", text);
    }
    char title_id[sizeof(params->title_id)];
    if (find_param_sfo_value(sfo.data(), sfo.size(), "TITLE_ID", title_id, sizeof(title_id),
                             nullptr) == 1) {
        std::memcpy(params->title_id, title_id, sizeof(title_id));
    }
    uint32_t attribute = 0;
    // This value is a number, so no text buffer is passed and the result arrives through the last
    // pointer.
    if (find_param_sfo_value(sfo.data(), sfo.size(), "ATTRIBUTE", nullptr, 0, &attribute) == 1) {
        params->attribute = attribute;
    }
}
