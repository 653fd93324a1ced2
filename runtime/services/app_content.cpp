// libSceAppContent: answered offline from the content profile and the host's add-on folders.

#include "runtime/services/app_content.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/binder/library_table.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/services/service_stop.h"

namespace {

constexpr size_t kParameterCount = 5;
constexpr size_t kMaxLabel = 16;
constexpr size_t kExtraFolderLimit = 600;
constexpr size_t kAddonPathLimit = 700;
constexpr size_t kInitParameterSize = 32;
constexpr size_t kBootParameterSize = 40;
constexpr size_t kInfoClearedSize = 24;
constexpr size_t kInfoStateOffset = 20;
constexpr int32_t kAddonInstalled = 4;
constexpr size_t kMountPointSize = 16;
constexpr char kTemp0[] = "/temp0";

struct AddonEntry {
    std::string label;
    std::string folder;
};

struct AppContentState {
    bool profile_present = false;
    int32_t parameters[kParameterCount] = {};
    bool initialized = false;
    uint32_t queries = 0;
    bool temp_mounted = false;
    std::string extra_folder;
    std::vector<AddonEntry> addons;
    bool addons_scanned = false;
};

AppContentState g_app_content;

bool is_folder(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

void require_module() {
    if (!g_app_content.profile_present) {
        service_stop("STOP: AppContent needs --content-profile\n");
    }
    if (sysmodule_reference_count(kAppContentModule) == 0) {
        service_stop("STOP: AppContent called before module load\n");
    }
}

void require_initialized() {
    require_module();
    if (!g_app_content.initialized) {
        service_stop("STOP: AppContent query before initialization\n");
    }
}

bool label_listed(const std::string& label) {
    return std::any_of(g_app_content.addons.begin(), g_app_content.addons.end(),
                       [&](const AddonEntry& entry) { return entry.label == label; });
}

void scan_addon_folder(const std::string& folder) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        return;
    }
    for (const auto& entry : it) {
        if (g_app_content.addons.size() >= kMaxAddons) {
            return;
        }
        const std::string name = entry.path().filename().string();
        if (name.size() > kMaxLabel || name.empty() || name[0] == '.' || label_listed(name)) {
            continue;
        }
        const std::string path = folder + "/" + name;
        if (path.size() >= kAddonPathLimit || !is_folder(path)) {
            continue;
        }
        g_app_content.addons.push_back({name, path});
    }
}

void build_addon_list() {
    g_app_content.addons_scanned = true;
    scan_addon_folder(std::string(guest_user_dir()) + "/addcont");
    if (!g_app_content.extra_folder.empty()) {
        scan_addon_folder(g_app_content.extra_folder);
    }
    std::sort(g_app_content.addons.begin(), g_app_content.addons.end(),
              [](const AddonEntry& a, const AddonEntry& b) { return a.label < b.label; });
    for (const AddonEntry& entry : g_app_content.addons) {
        std::printf("Runtime: add-on %s installed (%s)\n", entry.label.c_str(),
                    entry.folder.c_str());
    }
}

const LibraryTableRow kAppContentNatives[] = {
#define APP_CONTENT_NATIVE(symbol, function) {symbol, reinterpret_cast<void*>(&function)},
#include "runtime/services/app_content_natives.inc"
#undef APP_CONTENT_NATIVE
};

} // namespace

void set_content_profile(const uint8_t* record) {
    int32_t parameters[kParameterCount];
    std::memcpy(parameters, record, sizeof(parameters));
    if (sysmodule_reference_count(kAppContentModule) != 0 ||
        g_app_content.initialized || (parameters[0] != 1 && parameters[0] != 3)) {
        std::fputs("ERROR: invalid or late content profile\n", stderr);
        std::exit(1);
    }
    std::memcpy(g_app_content.parameters, parameters, sizeof(parameters));
    g_app_content.profile_present = true;
}

void set_extra_dlc_folder(const char* folder, const char* title_id) {
    if (folder == nullptr || folder[0] == '\0') {
        g_app_content.extra_folder.clear();
        return;
    }
    std::string chosen = folder;
    if (title_id != nullptr && title_id[0] != '\0') {
        const std::string sub = chosen + "/" + title_id;
        if (sub.size() < kExtraFolderLimit && is_folder(sub)) {
            chosen = sub;
        }
    }
    // The stored text holds at most 599 characters.
    if (chosen.size() >= kExtraFolderLimit) {
        chosen.resize(kExtraFolderLimit - 1);
    }
    g_app_content.extra_folder = chosen;
    std::printf("Runtime: extra DLC folder %s%s\n", chosen.c_str(),
                is_folder(chosen) ? "" : " (missing)");
}

const char* extra_dlc_folder() {
    return g_app_content.extra_folder.c_str();
}

void print_app_content_statistics() {
    std::printf("Runtime: AppContent references=%u, initialized=%u, queries=%u\n",
                sysmodule_reference_count(kAppContentModule), g_app_content.initialized ? 1u : 0u,
                g_app_content.queries);
}

void* lookup_app_content_natives(const char* import_name) {
    return find_in_library_table(kAppContentNatives, std::size(kAppContentNatives), import_name);
}

bool app_content_profile_present() {
    return g_app_content.profile_present;
}

void app_content_module_released() {
    g_app_content.initialized = false;
}

int32_t sceAppContentInitialize(const uint8_t* init, uint8_t* boot) {
    require_module();
    if (init == nullptr || boot == nullptr) {
        return kAppContentErrorArgument;
    }
    if (g_app_content.initialized) {
        return kAppContentErrorInitialized;
    }
    if (std::any_of(init, init + kInitParameterSize, [](uint8_t byte) { return byte != 0; })) {
        return kAppContentErrorArgument;
    }
    std::memset(boot, 0, kBootParameterSize);
    g_app_content.initialized = true;
    std::printf("Runtime: AppContent initialized; offline base-game profile\n");
    return 0;
}

int32_t sceAppContentAppParamGetInt(uint32_t id, int32_t* value) {
    require_initialized();
    if (id >= kParameterCount || value == nullptr) {
        return kAppContentErrorArgument;
    }
    *value = g_app_content.parameters[id];
    ++g_app_content.queries;
    std::printf("Runtime: AppContent parameter %u = %d\n", id, *value);
    return 0;
}

int32_t sceAppContentGetAddcontInfo(uint32_t service_label, const char* entitlement,
                                    uint8_t* info) {
    require_initialized();
    if (service_label != 0) {
        service_stop("STOP: nonzero AppContent service label unsupported\n");
    }
    if (entitlement == nullptr || info == nullptr) {
        return kAppContentErrorArgument;
    }
    if (!g_app_content.addons_scanned) {
        build_addon_list();
    }
    ++g_app_content.queries;
    const std::string label(entitlement, strnlen(entitlement, kMaxLabel));
    const auto found = std::find_if(g_app_content.addons.begin(), g_app_content.addons.end(),
                                    [&](const AddonEntry& entry) { return entry.label == label; });
    if (found == g_app_content.addons.end()) {
        return kAppContentErrorNotInstalled;
    }
    std::memset(info, 0, kInfoClearedSize);
    std::memcpy(info, found->label.data(), found->label.size());
    std::memcpy(info + kInfoStateOffset, &kAddonInstalled, sizeof(kAddonInstalled));
    return 0;
}

int32_t sceAppContentTemporaryDataMount2(uint32_t /*option*/, char* mount_point) {
    if (mount_point == nullptr) {
        return kAppContentErrorArgument;
    }
    if (!g_app_content.temp_mounted) {
        const std::string folder = std::string(guest_user_dir()) + "/temp0";
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error || add_guest_mount(kTemp0, folder.c_str()) != 0) {
            return kAppContentErrorArgument;
        }
        g_app_content.temp_mounted = true;
    }
    std::memset(mount_point, 0, kMountPointSize);
    std::memcpy(mount_point, kTemp0, sizeof(kTemp0) - 1);
    return 0;
}

void reset_app_content_for_test() {
    g_app_content = AppContentState{};
    reset_sysmodule_for_test();
}
