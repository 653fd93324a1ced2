#pragma once
// Warnings about a dump or update that is not the build this release was tested with.
#include <string>

namespace setup {

struct TestedBuild {
    std::string title_id;
    std::string dump_digest;     // SHA-256 of the tested version 1.00 eboot.bin
    std::string update_digest;   // SHA-256 of the tested update's eboot.bin
    std::string update_version;
};

// The build this release was tested with.
const TestedBuild& tested_build();

// The warning text for the dump (`game` as typed: the folder or its eboot.bin) and the
// update folder (may be empty); empty when nothing is to be said. Never throws.
std::string version_warnings(const std::string& game, const std::string& update);
// The same against another tested build.
std::string version_warnings_for(const std::string& game, const std::string& update,
                                 const TestedBuild& tested);

// An APP_VER value as shown: "01.03" gives "1.03", empty gives "unknown".
std::string shaped_version(const std::string& app_ver);

} // namespace setup
