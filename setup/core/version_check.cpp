/*
 * Compares the user's dump and update with a tested build and words the differences as a list of
 * warnings. Title and version come from param.sfo, while the match itself is decided by the
 * SHA-256 of eboot.bin. version_warnings supplies this release's build; version_warnings_for does
 * the work for whatever build it is given. Which files are hashed depends on the title and on
 * whether an update is chosen.
 */
#include "setup/core/version_check.h"

#include <vector>

#include "setup/core/paths.h"
#include "setup/core/sfo_reader.h"
#include "setup/core/sha256_file.h"
#include "setup/core/text.h"

namespace setup {

namespace {

// The game build this release is tested with. The digests are the SHA-256 of the two
// eboot.bin files; a release without them says nothing about the builds it cannot tell apart.
constexpr const char* kTestedTitleId = "CUSA98765";
constexpr const char* kTestedDumpDigest = "";
constexpr const char* kTestedUpdateDigest = "";
constexpr const char* kTestedUpdateVersion = "1.03";

// An unreadable file (empty digest) never counts as the tested one; without a tested digest
// every file passes.
bool is_tested_file(const std::string& path, const std::string& tested_digest) {
    if (tested_digest.empty()) {
        return true;
    }
    // The comparison is exact and sha256_file_hex writes lower-case digits, so a tested digest
    // must be in lower case as well.
    const std::string digest = sha256_file_hex(path);
    return !digest.empty() && digest == tested_digest;
}

std::string param_sfo_of(const std::string& folder) {
    return join_path(join_path(folder, "sce_sys"), "param.sfo");
}

// A file that cannot be read or has no APP_VER gives an empty value, which shaped_version turns
// into "unknown".
std::string shown_app_ver(const std::string& folder) {
    return valid_utf8(shaped_version(read_sfo_string(param_sfo_of(folder), "APP_VER")));
}

} // namespace

const TestedBuild& tested_build() {
    // Built once, on the first call. The values must follow the order of TestedBuild's members,
    // since four strings in the wrong order would still compile.
    static const TestedBuild build{kTestedTitleId, kTestedDumpDigest, kTestedUpdateDigest,
                                   kTestedUpdateVersion};
    return build;
}

std::string shaped_version(const std::string& app_ver) {
    if (app_ver.empty()) {
        return "unknown";
    }
    // Drops one leading zero at most, and not the one right before the point: "01.03" gives
    // "1.03", "00.90" gives "0.90", and "0.90" and "10.01" stay.
    if (app_ver.size() > 1 && app_ver[0] == '0' && app_ver[1] != '.') {
        return app_ver.substr(1);
    }
    return app_ver;
}

std::string version_warnings(const std::string& game, const std::string& update) {
    return version_warnings_for(game, update, tested_build());
}

std::string version_warnings_for(const std::string& game, const std::string& update,
                                 const TestedBuild& tested) {
    const std::string dump = dump_folder_of(game);
    std::vector<std::string> warnings;

    const std::string title = read_sfo_string(param_sfo_of(dump), "TITLE_ID");
    // A title that cannot be read is not taken for another title, so the eboot.bin test below
    // still runs.
    const bool other_title = !title.empty() && title != tested.title_id;
    if (other_title) {
        warnings.push_back("Your dump is " + valid_utf8(title) + ", but this release was tested with " +
                           tested.title_id + " (other regions may differ).");
    }
    // The dump's eboot.bin is hashed only when its title gives no warning and no update is chosen;
    // with an update, the update's eboot.bin is the one compared.
    if (!other_title && update.empty() &&
        !is_tested_file(join_path(dump, "eboot.bin"), tested.dump_digest)) {
        warnings.push_back("Your dump's eboot.bin (version " + shown_app_ver(dump) +
                           ") isn't the 1.00 one this release was tested with.");
    }
    if (!update.empty()) {
        if (!is_tested_file(join_path(update, "eboot.bin"), tested.update_digest)) {
            warnings.push_back("Your update is version " + shown_app_ver(update) +
                               ", but this release was tested with " + tested.update_version +
                               " (or its eboot.bin differs from the tested one).");
        }
    } else {
        // Added whenever no update is chosen, so an empty result is possible only with an update.
        warnings.push_back("You haven't chosen an update folder. This release was tested with update " +
                           tested.update_version + " (e.g. " + tested.title_id +
                           "-patch); without it you play the dump's own version.");
    }

    if (warnings.empty()) {
        return {};
    }
    std::string text;
    for (const std::string& warning : warnings) {
        text += "- " + warning + "\n";
    }
    return text + "\nThe game may crash or misbehave with a version it wasn't tested with.";
}

} // namespace setup
