// The game folder of --app0: its mounts, the update and user folders, and the extra mounts.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/kernel/files/guest_paths.h"
#include "runtime/services/app_content.h"
#include "runtime/startup/game_param_sfo.h"
#include "runtime/startup/runtime_options.h"
#include "runtime/startup/game_folder.h"

namespace {

constexpr char kDefaultUserFolder[] = "user";

[[noreturn]] void refuse_mount(const char* value, const char* reason) {
    std::fprintf(stderr, "Cannot mount %s: %s\n", value, reason);
    std::exit(1);
}

// A null pointer and an empty string both count as "not given", so an option with no text does not
// set a folder.
bool given(const char* value) {
    return value != nullptr && value[0] != '\0';
}

} // namespace

void apply_game_folder(const RuntimeOptions& options) {
    if (options.app0 == nullptr) {
        return;
    }
    // A game folder that cannot be mounted would leave every /app0 path unresolved.
    if (std::strlen(options.app0) >= kHostMountPathSize) {
        refuse_mount("/app0", "game folder longer than 511 characters");
    }
    set_game_and_user_folders(options.app0, options.user != nullptr ? options.user : kDefaultUserFolder);
    if (given(options.update)) {
        set_update_folder(options.update);
        std::printf("Runtime: update %s over the game\n", options.update);
    }
    // Exported only for an explicit folder, so the default "user" never reaches the environment.
    // The last argument 1 replaces a value already set there.
    if (given(options.user)) {
        setenv("DUSKREND_USER_DIR", options.user, 1);
    }
    for (int i = 0; i < options.mount_count; ++i) {
        const char* value = options.mounts[i];
        const char* separator = std::strchr(value, '=');
        // The first '=' separates the two paths and later ones stay in the host path:
        // "/data=/home/a=b" gives guest "/data" and host "/home/a=b".
        const std::string guest(value, static_cast<size_t>(separator - value));
        const char* host = separator + 1;
        if (guest.size() >= kGuestMountPathSize) {
            refuse_mount(value, "guest path longer than 127 characters");
        }
        if (add_guest_mount(guest.c_str(), host) != 0) {
            refuse_mount(value, "too many mounts or host path longer than 511 characters");
        }
        std::printf("Runtime: mount %s -> %s\n", guest.c_str(), host);
    }
    // This comes after the mounts because param.sfo is looked up through "/app0". The title id it
    // returns is then needed for the add-on folder.
    const std::string title_id = apply_game_param_sfo(options);
    if (given(options.dlc)) {
        set_extra_dlc_folder(options.dlc, title_id.c_str());
    }
}
