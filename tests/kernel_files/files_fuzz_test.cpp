// Seeded random guest paths made of separators, dots, backslashes, case-varied names and
// links: every resolution either fails or names a host path inside its mount's folder, and
// no open, creation or removal changes anything outside it.
#include <random>
#include <string>

#include "tests/kernel_files/files_fixture.h"

namespace {

using FilesFuzzTest = FilesTest;

TEST_F(FilesFuzzTest, RandomGuestPathsNeverLeaveTheirMount) {
    root_.Write("data/Sub/File", "inside");
    std::filesystem::create_directory_symlink("../outside", data_ / "out");
    std::filesystem::create_directory_symlink("Sub", data_ / "in");
    const auto before = OutsideSnapshot();
    const char* const pieces[] = {"/", "/", "..", ".", "\\", "sub", "SUB", "file", "File", "out",
                                  "OUT", "in", "secret", "x", "//", "../", "..\\", "...", "a.."};
    const char* const roots[] = {"/data", "/data/", "/app0/", "", "/dev/", "/nowhere/"};
    std::mt19937 random(1234);
    std::string root = std::filesystem::canonical(data_).string();
    for (int i = 0; i < 3000; ++i) {
        std::string path = roots[random() % std::size(roots)];
        const int count = static_cast<int>(random() % 8);
        for (int k = 0; k < count; ++k) {
            path += pieces[random() % std::size(pieces)];
        }
        SCOPED_TRACE(path);
        char host[4096];
        if (guest_path_to_host(path.c_str(), host, sizeof(host)) == 0 &&
            path.rfind("/data", 0) == 0 && std::filesystem::exists(host)) {
            const std::string canonical = std::filesystem::canonical(host).string();
            EXPECT_EQ(canonical.rfind(root, 0), 0u) << canonical;
        }
        const int32_t fd = guest_file_open(path.c_str(), kGuestOpenCreate | kGuestOpenWriteOnly);
        if (fd >= 0) {
            guest_file_close(fd);
        }
        libkernel::sceKernelUnlink(path.c_str());
        libkernel::sceKernelMkdir(path.c_str(), 0777);
        libkernel::sceKernelRmdir(path.c_str());
    }
    EXPECT_EQ(OutsideSnapshot(), before);
}

} // namespace
