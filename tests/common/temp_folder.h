#pragma once
// A fresh folder under /tmp, removed with everything in it at the end of the test.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/duskrend-common-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            std::perror("TempFolder: mkdtemp");
            std::abort();
        }
        path_ = made;
        // Traversable by an unprivileged user (see DropPrivileges).
        std::filesystem::permissions(path_, std::filesystem::perms{0755});
    }
    ~TempFolder() {
        std::error_code ec;
        // Read-only folders below must become writable again to be removed.
        for (auto it = std::filesystem::recursive_directory_iterator{path_, ec};
             !ec && it != std::filesystem::recursive_directory_iterator{}; it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const {
        return path_;
    }

    std::filesystem::path Write(const std::filesystem::path& relative, std::string_view bytes) const {
        const std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream{file, std::ios::binary}.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }

    static std::string Read(const std::filesystem::path& file) {
        std::ifstream in{file, std::ios::binary};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    }

private:
    std::filesystem::path path_;
};

// Root ignores file permissions; a death-test child becomes "nobody" so that a
// read-only folder refuses it too. Returns false when that failed.
inline bool DropPrivileges() {
    if (geteuid() != 0) {
        return true;
    }
    return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
           setresuid(65534, 65534, 65534) == 0;
}
