/*
 * Keeps a table from folder kind to path and searches for game folders by title id. Lookups and
 * replacements share one table, and whichever comes first builds it, creating folders on disk, so
 * SetUserPath can throw for that reason too. The search does not use the table; it works only from
 * the root it is given.
 */
#include "common/path_util.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "common/gpu_log.h"
#include "common/string_util.h"

namespace fs = std::filesystem;

namespace {

using UserPathMap = std::unordered_map<UserPathKind, fs::path>;

UserPathMap* BuildUserPaths() {
    const char* configured = std::getenv("DUSKREND_GPU_USER_DIR");
    // An empty value names no folder; it would make every lookup throw.
    const fs::path root = configured && configured[0] != '\0' ? fs::path{configured}
                                                              : fs::current_path() / "user";
    // Owned by the unique_ptr until every folder exists, so that a throw from create_directories
    // frees the half-filled map.
    auto map = std::make_unique<UserPathMap>();
    map->max_load_factor(1.0f);
    fs::create_directories(root);
    map->emplace(UserPathKind::Root, root);
    constexpr std::pair<UserPathKind, const char*> kFolders[] = {
        {UserPathKind::Log, "log"},
        {UserPathKind::Screenshots, "screenshots"},
        {UserPathKind::Shader, "shader"},
        {UserPathKind::Cache, "cache"},
    };
    for (const auto& [kind, name] : kFolders) {
        fs::path folder = root / name;
        fs::create_directories(folder);
        map->emplace(kind, std::move(folder));
    }
    return map.release();
}

UserPathMap& UserPaths() {
    // Built once; a throw leaves it unbuilt so the next call retries. Leaked on
    // purpose: worker threads may still look paths up while the process ends.
    static UserPathMap* map = BuildUserPaths();
    return *map;
}

// Needs both files inside a real folder. Errors count as "no", so an unreadable candidate is
// passed over instead of throwing.
bool IsGameFolder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_directory(folder, ec) && fs::exists(folder / "sce_sys" / "param.sfo", ec) &&
           fs::exists(folder / "eboot.bin", ec);
}

} // namespace

// The reference points into the shared map, so a later SetUserPath for the same kind changes the
// path a caller is still holding.
const fs::path& UserPathFor(UserPathKind kind) {
    UserPathMap& map = UserPaths();
    const auto it = map.find(kind);
    if (it == map.end()) {
        throw std::out_of_range("unordered_map::at: key not found");
    }
    return it->second;
}

std::string UserPathStringFor(UserPathKind kind) {
    return PathToUtf8(UserPathFor(kind));
}

void SetUserPath(UserPathKind kind, const fs::path& path) {
    UserPathMap& map = UserPaths();
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        LOG_ERROR("Common.Filesystem", "Filesystem object at new_path={} is not a directory",
                  PathToUtf8(path));
        return;
    }
    // Also adds a kind that had no entry, after which UserPathFor no longer throws for it.
    map.insert_or_assign(kind, path);
}

std::string PathToUtf8(const fs::path& path) {
    // u8string yields char8_t elements, which std::string cannot take directly, so the bytes are
    // copied over one by one.
    const std::u8string text = path.u8string();
    return std::string{text.begin(), text.end()};
}

bool ValidatePath(const fs::path& path) {
    if (path.empty()) {
        LOG_ERROR("Common.Filesystem", "Input path is empty, path={}", PathToUtf8(path));
        return false;
    }
    // The limit is counted in UTF-16 units; a name that is not valid UTF-8 is
    // counted by its bytes, which is never fewer.
    const std::string text = PathToUtf8(path);
    const std::u16string wide = Common::Utf8ToWide(text);
    const size_t units = wide.empty() ? text.size() : wide.size();
    // 259 units pass and 260 fail. A character outside the basic plane counts as two units.
    if (units >= 260) {
        LOG_ERROR("Common.Filesystem", "Input path is too long, path={}", text);
        return false;
    }
    return true;
}

std::optional<fs::path> FindGameFolder(const fs::path& root, std::string_view title_id, int depth) {
    if (depth < 0) {
        return std::nullopt;
    }
    // A trailing separator leaves filename() empty, so "games/ABC/" takes its name from the parent
    // path and still gives "ABC".
    const fs::path last = root.has_filename() ? root.filename() : root.parent_path().filename();
    if (last == fs::path{title_id} && IsGameFolder(root)) {
        return root / "eboot.bin";
    }
    // Direct children are tried before any descent, so a match here wins over a deeper one. This
    // also happens at depth 0, where the recursive calls below return at once.
    for (const fs::path& candidate : {root / title_id, root / (std::string{title_id} + ".zar")}) {
        if (IsGameFolder(candidate)) {
            return candidate / "eboot.bin";
        }
    }
    std::error_code ec;
    // If the folder cannot be opened, ec is set and the loop is skipped, so the search moves on to
    // the caller's next folder.
    fs::directory_iterator it{root, ec};
    for (; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) {
            continue;
        }
        // Goes to the bottom of one sub-folder before trying the next. Directory order is
        // unspecified, so with several deeper copies of a title, which one is found is not fixed.
        if (auto found = FindGameFolder(it->path(), title_id, depth - 1)) {
            return found;
        }
    }
    return std::nullopt;
}
