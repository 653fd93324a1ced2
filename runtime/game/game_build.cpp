/*
 * Selects the table entry whose digest equals the one recorded in analysis.json beside the boot
 * file. identify_game_build makes the selection; before it runs, and when the digest is absent,
 * malformed or not listed, selected_game_build returns null. Dropping the selection or replacing
 * the table also brings it back to null. The state is held in plain globals without a lock, so
 * identification has to finish before other threads read it.
 */
#include "runtime/game/game_build.h"

#include <cstdio>
#include <cstring>

namespace {

// The builds' digests are filled in from the dumps they were checked with; an empty digest
// never matches, so an unchecked build is never patched.
constexpr KnownBuild kKnownBuilds[] = {
    {"", "01.03", 0xE21940, 0xE21150, 0x1BF6958, 0x13B4920, 0x13B8000, 0x1BF6EF0, 0xC88010,
     0xCE352A, 0xCE3658, 0xCE2CF0, 0xCEBBD1, 0xCEB3DB, 0xDDADD7},
    {"", "01.00", 0xE1F600, 0xE1F4B0, 0x1BF26F8, 0x13B2418, 0x13B4000, 0x1BF2C90, 0xC866D0,
     0xCE17AA, 0xCE18D8, 0xCE0F70, 0xCE9E51, 0xCE965B, 0xDD9837},
};

// A span does not own its entries, so an array supplied by a test must outlive its use here.
std::span<const KnownBuild> g_builds = kKnownBuilds;
const KnownBuild* g_selected = nullptr;

constexpr char kDigestMarker[] = "\"source_sha256\": \"";
constexpr size_t kDigestLength = 64;
constexpr size_t kAnalysisReadLimit = 4095;

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The 64-digit digest after the marker, or an empty text.
std::string read_analysis_digest(const char* boot_path) {
    const std::string boot = boot_path != nullptr ? boot_path : "";
    const size_t slash = boot.find_last_of("/\\");
    // The separator is kept with the folder: "/app/eboot.bin" gives "/app/analysis.json", while a
    // path without one looks in the working directory.
    const std::string path =
        (slash == std::string::npos ? std::string() : boot.substr(0, slash + 1)) + "analysis.json";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return {};
    }
    std::string text(kAnalysisReadLimit, '\0');
    // A marker or digest that reaches past the first 4095 bytes counts as absent.
    text.resize(std::fread(text.data(), 1, kAnalysisReadLimit, file));
    std::fclose(file);
    const size_t marker = text.find(kDigestMarker);
    if (marker == std::string::npos) {
        return {};
    }
    const size_t start = marker + std::strlen(kDigestMarker);
    // A found marker lies wholly inside the text, so start is at most its size and the subtraction
    // cannot wrap.
    if (text.size() - start < kDigestLength) {
        return {};
    }
    for (size_t i = 0; i < kDigestLength; ++i) {
        if (!is_lower_hex(text[start + i])) {
            return {};
        }
    }
    return text.substr(start, kDigestLength);
}

} // namespace

std::span<const KnownBuild> known_game_builds() {
    return g_builds;
}

void set_known_game_builds_for_test(std::span<const KnownBuild> builds) {
    g_builds = builds.empty() ? std::span<const KnownBuild>(kKnownBuilds) : builds;
    // The old selection may point into the table just replaced, so it is cleared with it.
    g_selected = nullptr;
}

void identify_game_build(const char* title_id, const char* app_version, const char* game_folder,
                         const char* boot_path) {
    (void)game_folder;
    g_selected = nullptr;
    const std::string digest = read_analysis_digest(boot_path);
    // An empty digest means that none was read; it is kept out of the loop because it would equal
    // an entry whose digest is empty.
    if (!digest.empty()) {
        for (const KnownBuild& build : g_builds) {
            if (digest == build.digest) {
                g_selected = &build;
                break;
            }
        }
    }
    std::printf("Game: %s version %s, eboot.bin sha256 %s (%s%s)\n",
                title_id != nullptr && title_id[0] != '\0' ? title_id : "?",
                app_version != nullptr && app_version[0] != '\0' ? app_version : "unknown",
                digest.empty() ? "unknown" : digest.c_str(),
                g_selected != nullptr ? "known build " : "a build the runner was not checked with",
                g_selected != nullptr ? g_selected->version_label : "");
}

const KnownBuild* selected_game_build() {
    return g_selected;
}

void drop_selected_game_build() {
    g_selected = nullptr;
}
