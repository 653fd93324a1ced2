#pragma once
// A release folder, a crafted dump and stub child programs in a temporary tree, for
// running the install pipeline and duskrend-setup itself.
//
// The release's private interpreter runs each ".py" script with /bin/sh, so the
// preparation and rewrite stubs are shell scripts; each records its arguments beside
// the release folder.
#include <filesystem>
#include <string>

#include "setup/core/state_files.h"
#include "tests/setup/setup_test_support.h"
#include "tests/setup/sfo_builder.h"

namespace setup_tree {

namespace fs = std::filesystem;

inline constexpr const char* kPrepareScript =
    "printf '%s\\n' \"$@\" > ../../prepare-args\n"
    "echo \"reading $3\"\n"
    "mkdir -p \"$5\" && printf 'boot' > \"$5/boot-linked.bin\"\n"
    "echo 'AppContent profile written'\n"
    "printf 'Linked modules: 3\\r\\n'\n"
    "echo \"encoding $PYTHONIOENCODING\"\n";

inline constexpr const char* kRewriteScript =
    "printf '%s\\n' \"$@\" > ../../rewrite-args\n"
    "printf 'table' > \"$3/isa-rewrite.bin\"\n"
    "echo 'rewrote 2 sites'\n";

// A runtime that answers the processor check like this machine's: every set present.
inline constexpr const char* kCompleteRuntime = "echo 'CPU: complete'\n";

class SetupTree {
public:
    SetupTree() {
        MakeDump(dump());
        root_.Write("release/release.txt", "duskrend 1.0.5\r\n");
        root_.Write("release/prepare/settings.example.ini", "; settings\r\nskip_intro=0\r\nvsync=1\r\n");
        Script("release/prepare/python/bin/python3", "exec /bin/sh \"$@\"\n");
        Script("release/prepare/run.py", kPrepareScript);
        Script("release/prepare/scripts/isa_rewrite.py", kRewriteScript);
        Runtime(kCompleteRuntime);
    }

    const fs::path& root() const { return root_.path(); }
    std::string release() const { return Str(root_.path() / "release"); }
    std::string dump() const { return Str(root_.path() / "dump"); }
    std::string saves() const { return Str(root_.path() / "saves"); }
    std::string prepared() const { return release() + "/game"; }
    std::string runtime() const { return release() + "/" + setup::kRuntimeProgramName; }

    // The minimal dump: the files the completeness check asks for, and a param.sfo with
    // the keys the version check reads.
    void MakeDump(const std::string& folder, const std::string& app_ver = "01.00") const {
        const fs::path at{folder};
        fs::create_directories(at / "sce_sys");
        fs::create_directories(at / "sce_module");
        Put(at / "eboot.bin", "eboot of " + app_ver);
        Put(at / "sce_module/libc.prx", "libc");
        Put(at / "sce_module/libSceFios2.prx", "fios");
        Put(at / "sce_sys/param.sfo",
            SfoBuilder{}.Text("TITLE_ID", "CUSA98765").Text("APP_VER", app_ver).Build());
    }

    // An executable shell script at `relative` below the tree.
    void Script(const std::string& relative, const std::string& body) const {
        const fs::path file = root_.Write(relative, "#!/bin/sh\n" + body);
        fs::permissions(file, fs::perms{0755});
    }
    void Runtime(const std::string& body) const { Script("release/duskrend", body); }
    void Write(const std::string& relative, const std::string& bytes) const { root_.Write(relative, bytes); }
    std::string Read(const std::string& relative) const { return TempFolder::Read(root_.path() / relative); }
    bool Exists(const std::string& relative) const { return fs::exists(root_.path() / relative); }

    static void Put(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream{file, std::ios::binary} << bytes;
    }

private:
    TempFolder root_;
};

} // namespace setup_tree
