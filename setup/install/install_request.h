#pragma once
// What a front end hands to the install pipeline.
#include <optional>
#include <string>

namespace setup {

struct InstallRequest {
    std::string setup_dir;         // the folder that holds the unpacked release
    std::string game;              // the dump folder or its eboot.bin, as the user gave it
    std::string save;              // the save folder
    std::string copy_from;         // the old save folder, read when copy_saves is set
    bool copy_saves = false;
    std::optional<bool> skip_intro; // absent: settings.ini's skip_intro is left alone
    std::string update;            // empty: the dump's own version is played
    bool prepare_mode = false;     // launcher mode: the update may lie in setup_dir/update
};

} // namespace setup
