/*
 * Keeps the player's trophy unlocks and answers the game's trophy calls from them. The first call
 * that needs the store loads the unlock bits, the texts and the trophy package once, all under
 * service_mutex. An unlock sets its bit and writes the file while the mutex is held, then shows
 * its notice after the mutex is released. Unlocking the last other trophy on the list also unlocks
 * trophy 0. Contexts and handles are plain numbers with no record behind them.
 */
#include "runtime/services/trophies/trophy_store.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "common/replace_file.h"
#include "gpu/shim/gpu_bridge.h"
#include "runtime/kernel/files/guest_files.h"
#include "runtime/kernel/files/guest_paths.h"
#include "runtime/services/service_state.h"
#include "runtime/services/trophies/trophy_names.h"
#include "runtime/services/trophies/trophy_package.h"

namespace {

// 16 bytes of 8 bits give one bit for each of the kMaxTrophies ids.
constexpr size_t kSetBytes = 16;
constexpr uint32_t kDefaultTrophies = 65;
constexpr size_t kFirstReadBuffer = 4 << 20;
constexpr size_t kMaxPackageBytes = 32 << 20;
constexpr size_t kLineSize = 512;
constexpr size_t kPathLimit = 511;

// The list holds the ids that count towards trophy 0, and reported is the total told to the game.
// The layout belongs to the package and means something only while the package is not empty.
struct TrophyStore {
    bool loaded = false;
    uint8_t unlocked[kSetBytes] = {};
    std::string names[kMaxTrophies];
    std::string descriptions[kMaxTrophies];
    std::vector<uint32_t> list;
    uint32_t reported = kDefaultTrophies;
    std::vector<uint8_t> package;
    TrophyPackageLayout layout{};
};

// Guarded by service_mutex.
TrophyStore g_store;
TrophyNoticeSink g_sink = duskrend_gpu_trophy_notice;

// Id 10 is bit 2 of byte 1. The id must be below kMaxTrophies, which the callers ensure.
bool is_unlocked(uint32_t id) {
    return (g_store.unlocked[id / 8] >> (id % 8) & 1) != 0;
}

void set_unlocked(uint32_t id) {
    g_store.unlocked[id / 8] = static_cast<uint8_t>(g_store.unlocked[id / 8] | 1u << (id % 8));
}

// The environment variable wins over the guest's user folder; an empty text counts as unset for
// both, and "user" is the last resort.
std::string store_folder() {
    const char* user = std::getenv("DUSKREND_USER_DIR");
    if (user != nullptr && user[0] != '\0') {
        return user;
    }
    const char* folder = guest_user_dir();
    return folder != nullptr && folder[0] != '\0' ? folder : "user";
}

// An empty result means the path is too long; callers must treat it as a file that cannot be
// opened.
std::string store_file(const char* name) {
    std::string path = store_folder() + "/" + name;
    return path.size() <= kPathLimit ? path : std::string();
}

// Stands in for the package's list with ids 0 to 64, and stays in force when the package is
// absent, refused or names no trophies.
void default_list() {
    g_store.list.clear();
    for (uint32_t id = 0; id < kDefaultTrophies; ++id) {
        g_store.list.push_back(id);
    }
    g_store.reported = kDefaultTrophies;
}

// A missing file leaves the bits alone, which are zero in a fresh store.
void read_unlocks() {
    const std::string path = store_file("trophies.dat");
    FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    uint8_t bytes[kSetBytes] = {};
    if (std::fread(bytes, 1, sizeof(bytes), file) == sizeof(bytes)) {
        std::memcpy(g_store.unlocked, bytes, sizeof(bytes));
    } else {
        // A file shorter than 16 bytes counts as no unlocks, not as a partial set.
        std::memset(g_store.unlocked, 0, sizeof(g_store.unlocked));
    }
    std::fclose(file);
}

void read_names() {
    const std::string path = store_file("trophy_names.txt");
    FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return;
    }
    unsigned texts = 0;
    char line[kLineSize];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        TrophyNameLine parsed;
        if (parse_trophy_name_line(line, &parsed)) {
            // The parser refuses ids above 127, so the index fits both arrays. A later line for
            // the same id replaces the earlier one.
            g_store.names[parsed.id] = parsed.name;
            g_store.descriptions[parsed.id] = parsed.description;
            ++texts;
        }
    }
    std::fclose(file);
    std::printf("Runtime: trophies: %u texts read from %s\n", texts, path.c_str());
}

// The package through the guest file layer, so an update folder's copy wins.
bool read_package(std::vector<uint8_t>* bytes) {
    int32_t fd = guest_file_open("/app0/sce_sys/trophy/trophy00.trp", 0);
    if (fd < 0) {
        fd = guest_file_open("/app0/sce_sys/trophy00.trp", 0);
    }
    if (fd < 0) {
        return false;
    }
    size_t held = 0;
    // When memory runs out, the bytes read so far are kept and the file is still closed. If even
    // the first buffer fails, the result is empty and the header check refuses it.
    try {
        bytes->resize(kFirstReadBuffer);
        while (held < kMaxPackageBytes) {
            // The buffer grows only when full, from 4 to 8, 16 and at last 32 MiB, where reading
            // stops.
            if (held == bytes->size()) {
                bytes->resize(std::min(bytes->size() * 2, kMaxPackageBytes));
            }
            const int64_t got = guest_file_read(fd, bytes->data() + held, bytes->size() - held);
            if (got <= 0) {
                break;
            }
            held += static_cast<size_t>(got);
        }
    } catch (const std::bad_alloc&) {
    }
    guest_file_close(fd);
    // Cuts off the unread tail, so that the size the package checks rely on is the number of bytes
    // really read.
    bytes->resize(held);
    return true;
}

// The caller must hold service_mutex.
void load_store_locked() {
    if (g_store.loaded) {
        return;
    }
    // Set before any reading, so a missing or refused package is reported once and not looked for
    // again on each call.
    g_store.loaded = true;
    read_unlocks();
    read_names();
    default_list();
    std::vector<uint8_t> bytes;
    if (!read_package(&bytes)) {
        std::printf("Runtime: %s\n",
                    "trophies: trophy00.trp not found; 65 trophies assumed, no trophy icons");
        return;
    }
    TrophyPackageLayout layout;
    if (const char* problem = check_trophy_package(bytes.data(), bytes.size(), &layout)) {
        std::printf("Runtime: %s\n", problem);
        return;
    }
    // Stored only after the header check, so a package that is not empty always has a valid
    // layout.
    g_store.package = std::move(bytes);
    g_store.layout = layout;
    const std::vector<uint32_t> ids =
        trophy_package_ids(g_store.package.data(), g_store.package.size(), layout);
    if (!ids.empty()) {
        g_store.list = ids;
        g_store.reported = static_cast<uint32_t>(ids.size());
    }
    // Counts every set bit, including ids the package does not list.
    unsigned already = 0;
    for (const uint8_t byte : g_store.unlocked) {
        already += static_cast<unsigned>(std::popcount(byte));
    }
    std::printf("Runtime: trophies: %u in trophy00.trp, %u already unlocked\n",
                static_cast<unsigned>(ids.size()), already);
}

// A whole new file or the old one: an unlock is never lost to a write cut short. A failed
// write keeps the unlock in memory; the next unlock writes it again.
void save_store_locked() {
    const std::string path = store_file("trophies.dat");
    if (path.empty() ||
        ReplaceFileContents(path, std::string_view(reinterpret_cast<const char*>(g_store.unlocked),
                                                   sizeof(g_store.unlocked))) != 0) {
        std::printf("Runtime: trophies: cannot write %s\n", path.c_str());
    }
}

// Must be called without service_mutex, since it locks the mutex itself. The texts are copied
// under the lock and the sink runs after it is released, so a slow sink does not hold up the other
// services.
void show_trophy_notice(uint32_t id) {
    std::string title;
    std::string description;
    const uint8_t* icon = nullptr;
    size_t icon_size = 0;
    {
        std::lock_guard lock(service_mutex);
        title = !g_store.names[id].empty() ? g_store.names[id] : "Trophy ID " + std::to_string(id);
        description = g_store.descriptions[id];
        char icon_name[16];
        // Ids below 128 give 11 characters, such as "TROP007.PNG", which fit with their zero.
        std::snprintf(icon_name, sizeof(icon_name), "TROP%03u.PNG", id);
        // Without a package or a matching entry the notice goes out with a null icon of size 0.
        if (!g_store.package.empty() &&
            !find_trophy_package_entry(g_store.package.data(), g_store.package.size(),
                                       g_store.layout, icon_name, &icon, &icon_size)) {
            icon = nullptr;
            icon_size = 0;
        }
    }
    // The package bytes live to the end of the process, so the icon stays valid.
    g_sink(id, title.c_str(), description.c_str(), icon, icon_size);
}

} // namespace

// The shared sequence starts at 1, so early values pass the "<= 0" checks of the later calls.
// next_service_handle takes service_mutex, so it must not be held here.
int32_t sceNpTrophyCreateContext(int32_t* context) {
    if (context == nullptr) {
        return kTrophyErrorArgument;
    }
    *context = static_cast<int32_t>(next_service_handle());
    return 0;
}

int32_t sceNpTrophyCreateHandle(int32_t* handle) {
    return sceNpTrophyCreateContext(handle);
}

// Loads the store now, so the file reading does not wait for the first unlock.
int32_t sceNpTrophyRegisterContext() {
    std::lock_guard lock(service_mutex);
    load_store_locked();
    return 0;
}

// Neither context nor handle is looked at; the trophy id alone decides the outcome.
int32_t sceNpTrophyUnlockTrophy(int32_t context, int32_t handle, int32_t trophy_id,
                                int32_t* platinum_id) {
    // Set before any check, so the caller reads -1 on every path that does not unlock trophy 0.
    if (platinum_id != nullptr) {
        *platinum_id = -1;
    }
    // A negative id becomes a very large number (-1 becomes 4294967295), so one comparison refuses
    // both ends of the range.
    const uint32_t id = static_cast<uint32_t>(trophy_id);
    if (id >= kMaxTrophies) {
        return kTrophyErrorArgument;
    }
    bool platinum = false;
    bool already = false;
    {
        std::lock_guard lock(service_mutex);
        load_store_locked();
        already = is_unlocked(id);
        if (!already) {
            set_unlocked(id);
            save_store_locked();
        }
        // Trophy 0 is considered only after a new unlock of another id, so repeating an old unlock
        // never grants it.
        if (!already && id != 0 && !is_unlocked(0) && !g_store.list.empty()) {
            bool holds_zero = false;
            bool rest_unlocked = true;
            // With the list 0, 1, 2 and trophy 1 already unlocked, unlocking 2 leaves nothing but
            // 0 open, so 0 follows. A list without 0 never grants it.
            for (const uint32_t listed : g_store.list) {
                holds_zero = holds_zero || listed == 0;
                rest_unlocked = rest_unlocked && (listed == 0 || is_unlocked(listed));
            }
            platinum = holds_zero && rest_unlocked;
            if (platinum) {
                set_unlocked(0);
                save_store_locked();
            }
        }
    }
    if (already) {
        std::printf("Runtime: trophy %d already unlocked\n", trophy_id);
        return kTrophyErrorAlreadyUnlocked;
    }
    std::printf("Runtime: trophy %d unlocked\n", trophy_id);
    // Called after the locked block has ended, because show_trophy_notice locks the same mutex,
    // which is not recursive. The earned trophy is shown before trophy 0.
    show_trophy_notice(id);
    if (platinum) {
        if (platinum_id != nullptr) {
            *platinum_id = 0;
        }
        std::printf("Runtime: trophy 0 (platinum) unlocked\n");
        show_trophy_notice(0);
    }
    return 0;
}

// The flags buffer must hold 16 bytes, with the bit of an id at id % 8 of byte id / 8. The count
// is the number of trophies in the set, not the number unlocked.
int32_t sceNpTrophyGetTrophyUnlockState(int32_t context, int32_t handle, uint8_t* flags,
                                        uint32_t* count) {
    if (flags == nullptr || count == nullptr || context <= 0 || handle <= 0) {
        return kTrophyErrorArgument;
    }
    std::lock_guard lock(service_mutex);
    load_store_locked();
    std::memcpy(flags, g_store.unlocked, sizeof(g_store.unlocked));
    *count = g_store.reported;
    return 0;
}

// There is nothing to free, so only the sign of the number is checked, and destroying it twice
// succeeds both times.
int32_t sceNpTrophyDestroyHandle(int32_t handle) {
    return handle <= 0 ? kTrophyErrorArgument : 0;
}

int32_t sceNpTrophyDestroyContext(int32_t context) {
    return context <= 0 ? kTrophyErrorArgument : 0;
}

int32_t trophy_disc_map_no_entry() {
    return static_cast<int32_t>(0x81100004);
}

// Null brings back the GPU notice.
void set_trophy_notice_sink_for_test(TrophyNoticeSink sink) {
    g_sink = sink != nullptr ? sink : duskrend_gpu_trophy_notice;
}

// Clears the loaded flag along with the rest, so the next call that needs the store reads the
// files again, and unlocks saved on disk come back.
void reset_trophy_store_for_test() {
    std::lock_guard lock(service_mutex);
    g_store = TrophyStore{};
}
