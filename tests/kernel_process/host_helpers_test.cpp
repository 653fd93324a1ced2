// The host helpers that other modules share: error tables, positioned reads and writes,
// recursive deletion and the random source.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/host_info.h"
#include "platform/virtual_memory.h"
#include "runtime/kernel/process/host_errno.h"
#include "runtime/kernel/process/host_file_io.h"
#include "runtime/kernel/process/host_random.h"
#include "tests/common/temp_folder.h"

namespace {

// Checks the host helpers through their visible results. Two tables drive the error mappings, from
// host errno to console number and from Windows code to host errno. A fixture gives the positioned
// reads and writes a fresh file, whose descriptor position must survive them. The deletion tests
// build real folder trees, and one runs in a child process so that permissions take effect. The
// last tests cover random filling and memory reads across pages of different protection.
struct ErrnoCase {
    int host;
    int32_t console;
};

class HostErrnoTest : public testing::TestWithParam<ErrnoCase> {};

TEST_P(HostErrnoTest, MapsToTheConsoleNumber) {
    EXPECT_EQ(map_host_errno(GetParam().host), GetParam().console) << "host errno " << GetParam().host;
}

// The rows where the numbers differ catch a mapping that merely passes the value through. On Linux
// EAGAIN is 11 and EDEADLK is 35, exactly the reverse of the console, so passing them through
// would swap the two errors. Values outside the errno range, -1 and 100000, must also land on 5.
INSTANTIATE_TEST_SUITE_P(
    Names, HostErrnoTest,
    testing::Values(ErrnoCase{0, 0}, ErrnoCase{EPERM, 1}, ErrnoCase{ENOENT, 2}, ErrnoCase{EIO, 5},
                    ErrnoCase{EBADF, 9}, ErrnoCase{ENOMEM, 12}, ErrnoCase{EACCES, 13},
                    ErrnoCase{EEXIST, 17}, ErrnoCase{ENOTDIR, 20}, ErrnoCase{EINVAL, 22},
                    ErrnoCase{ENOSPC, 28}, ErrnoCase{ERANGE, 34},
                    // Numbered differently on the two sides.
                    ErrnoCase{EAGAIN, 35}, ErrnoCase{EDEADLK, 11}, ErrnoCase{ENAMETOOLONG, 63},
                    ErrnoCase{ENOSYS, 78}, ErrnoCase{ENOTEMPTY, 66}, ErrnoCase{ECANCELED, 85},
                    ErrnoCase{ELOOP, 62}, ErrnoCase{EOVERFLOW, 84}, ErrnoCase{ETIMEDOUT, 60},
                    // No counterpart: EIO.
                    ErrnoCase{ENOTBLK, 5}, ErrnoCase{ETXTBSY, 5}, ErrnoCase{EDOM, 5},
                    ErrnoCase{ENOLCK, 5}, ErrnoCase{EILSEQ, 5}, ErrnoCase{ECONNRESET, 5},
                    ErrnoCase{-1, 5}, ErrnoCase{100000, 5}));

struct WindowsCase {
    uint32_t code;
    int host;
};

class WindowsErrorTest : public testing::TestWithParam<WindowsCase> {};

TEST_P(WindowsErrorTest, MapsToTheHostErrno) {
    EXPECT_EQ(win32_error_to_errno(GetParam().code), GetParam().host) << GetParam().code;
}

// Codes 0 and 38 both count as no error. The mapping cannot be reversed, since several codes share
// an errno: 2, 3 and 123 all become ENOENT.
INSTANTIATE_TEST_SUITE_P(
    Codes, WindowsErrorTest,
    testing::Values(WindowsCase{0, 0}, WindowsCase{38, 0}, WindowsCase{2, ENOENT}, WindowsCase{3, ENOENT},
                    WindowsCase{123, ENOENT}, WindowsCase{4, EMFILE}, WindowsCase{5, EACCES},
                    WindowsCase{32, EACCES}, WindowsCase{6, EBADF}, WindowsCase{8, ENOMEM},
                    WindowsCase{1455, ENOMEM}, WindowsCase{112, ENOSPC}, WindowsCase{183, EEXIST},
                    WindowsCase{87, EINVAL}, WindowsCase{206, ENAMETOOLONG}, WindowsCase{145, ENOTEMPTY},
                    WindowsCase{267, ENOTDIR}, WindowsCase{998, EFAULT}, WindowsCase{1, EIO},
                    WindowsCase{0xFFFFFFFFu, EIO}));

class HostFileTest : public testing::Test {
protected:
    void SetUp() override {
        path_ = (folder_.path() / "data.bin").string();
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A fatal failure here makes the framework skip the test body, so the tests can rely on an
        // open descriptor.
        ASSERT_GE(fd_, 0);
    }
    // This runs before the members are destroyed, so the descriptor is closed before folder_ goes
    // away.
    void TearDown() override { close(fd_); }

    TempFolder folder_;
    std::string path_;
    int fd_ = -1;
};

TEST_F(HostFileTest, PositionedWritesAndReadsLeaveThePositionAlone) {
    // Position 3 matches neither the offsets used below nor where those transfers end, so a helper
    // that moved the descriptor would show.
    ASSERT_EQ(lseek(fd_, 3, SEEK_SET), 3);
    const std::string text = "positioned";
    // Ten bytes at offset 100 put the end of the file at 110, which the short reads below depend
    // on.
    ASSERT_EQ(host_pwrite(fd_, text.data(), text.size(), 100), static_cast<int64_t>(text.size()));
    ASSERT_EQ(host_pwrite(fd_, "ab", 2, 0), 2);
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 3);
    std::vector<char> buffer(64, '#');
    EXPECT_EQ(host_pread(fd_, buffer.data(), text.size(), 100), static_cast<int64_t>(text.size()));
    EXPECT_EQ(std::string(buffer.data(), text.size()), text);
    // A read across the end of the file gives what is there.
    EXPECT_EQ(host_pread(fd_, buffer.data(), 64, 105), 5);
    // From offset 105 only 110 - 105 = 5 bytes remain, the second half of "positioned", although
    // 64 were asked for.
    EXPECT_EQ(std::string(buffer.data(), 5), "ioned");
    // Starting beyond the end is an ordinary end of file, giving 0 and not -1.
    EXPECT_EQ(host_pread(fd_, buffer.data(), 64, 1000), 0);
    EXPECT_EQ(host_pread(fd_, buffer.data(), 2, 0), 2);
    EXPECT_EQ(std::string(buffer.data(), 2), "ab");
    EXPECT_EQ(lseek(fd_, 0, SEEK_CUR), 3);
}

TEST_F(HostFileTest, BadHandleAndNegativeOffsetAreRefused) {
    char byte = 0;
    // errno is cleared before each call, because a successful call need not reset it and an old
    // value could satisfy the next check.
    errno = 0;
    EXPECT_EQ(host_pread(Platform::kInvalidFileHandle, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    // The descriptor is valid here, so EINVAL can only come from the negative offset.
    EXPECT_EQ(host_pwrite(fd_, &byte, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(host_pread(fd_, &byte, 1, -5), -1);
    EXPECT_EQ(errno, EINVAL);
    // A descriptor that is not open fails with the host's errno.
    errno = 0;
    EXPECT_EQ(host_pread(12345, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(map_host_errno(errno), 9);
}

void write_file(const std::filesystem::path& path, const char* text) {
    std::ofstream(path) << text;
}

TEST(RemoveTreeTest, RemovesNestedFoldersFilesAndLinksButNotLinkTargets) {
    TempFolder folder;
    const std::filesystem::path root = folder.path() / "tree";
    const std::filesystem::path outside = folder.path() / "outside";
    std::filesystem::create_directories(root / "a" / "b" / "c");
    std::filesystem::create_directories(outside);
    write_file(root / "top.txt", "1");
    write_file(root / "a" / "b" / "c" / "deep.txt", "2");
    write_file(outside / "keep.txt", "3");
    // A read-only file must still go: on POSIX systems, deleting an entry depends on write access
    // to its folder, not to the file.
    std::filesystem::permissions(root / "top.txt", std::filesystem::perms::owner_read);
    // One link leads to a folder and the other to a file, both outside the tree. The links
    // themselves must be removed without following them.
    std::filesystem::create_directory_symlink(outside, root / "a" / "link_to_outside");
    std::filesystem::create_symlink(outside / "keep.txt", root / "file_link");
    EXPECT_EQ(remove_tree(root.c_str()), 0);
    // symlink_status does not follow links, so even a dangling link left at this path would count
    // as still existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root)));
    EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt")) << "a link's target was entered";
}

TEST(RemoveTreeTest, MissingPathIsDoneAndSingleFileIsRemoved) {
    TempFolder folder;
    // A path that is already absent counts as success, so callers need not check for it first.
    EXPECT_EQ(remove_tree((folder.path() / "nothing").c_str()), 0);
    write_file(folder.path() / "single", "x");
    EXPECT_EQ(remove_tree((folder.path() / "single").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "single"));
}

// Root may remove anything, so the check runs in a child that has become "nobody".
TEST(RemoveTreeDeathTest, AnEntryThatCannotGoFailsTheResultAndTheRestStillGoes) {
    // In this style the child starts the test program again and runs this test up to the exit
    // check, so it builds its own tree before giving up its rights.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempFolder folder;
    const std::filesystem::path root = folder.path() / "tree";
    std::filesystem::create_directories(root / "locked");
    write_file(root / "locked" / "file", "x");
    write_file(root / "free.txt", "y");
    // Removing free.txt needs write access to the root folder, so that is opened to everyone. Mode
    // 0555 on "locked" then denies removal of the file inside it, which also keeps that folder
    // from being empty.
    std::filesystem::permissions(root, std::filesystem::perms::all);
    std::filesystem::permissions(root / "locked", std::filesystem::perms{0555});
    EXPECT_EXIT(
        {
            if (!DropPrivileges()) {
                // Status 2 tells a failed change of user apart from 1, a wrong deletion result;
                // the parent accepts only 0.
                std::_Exit(2);
            }
            const int result = remove_tree(root.c_str());
            const bool kept = std::filesystem::exists(root / "locked" / "file");
            const bool removed = !std::filesystem::exists(root / "free.txt");
            std::_Exit(result == -1 && kept && removed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FillRandomTest, FillsEverySizeAndDiffersBetweenCalls) {
    for (const size_t size : {size_t{1}, size_t{16}, size_t{4096}, size_t{300000}}) {
        std::vector<uint8_t> a(size, 0);
        std::vector<uint8_t> b(size, 0);
        ASSERT_EQ(fill_random(a.data(), size), 0);
        ASSERT_EQ(fill_random(b.data(), size), 0);
        // Two single random bytes match once in 256 tries, so only sizes where a match is
        // practically impossible are compared.
        if (size >= 16) {
            EXPECT_NE(a, b) << size;
        }
    }
    // An empty request succeeds even with a null pointer.
    EXPECT_EQ(fill_random(nullptr, 0), 0);
}

// The throw trace asks the host which pages it may read and write back, and reads the game's
// type names without faulting.
TEST(HostMemoryTest, SafeReadsAndReportedProtections) {
    const uint64_t page = Platform::HostPageSize();
    auto* area = static_cast<uint8_t*>(Platform::AllocateAnywhere(3 * page, Platform::HostProtection::ReadWrite, false));
    ASSERT_NE(area, nullptr);
    const uint64_t base = reinterpret_cast<uint64_t>(area);
    // The fill must come before the protection changes; only the first page is written, and it
    // stays writable.
    std::memset(area, 0x5A, page);
    ASSERT_EQ(Platform::ProtectRange(base + page, page, Platform::HostProtection::NoAccess), 0u);
    ASSERT_EQ(Platform::ProtectRange(base + 2 * page, page, Platform::HostProtection::ReadOnly), 0u);
    uint8_t bytes[16] = {};
    EXPECT_TRUE(Platform::ReadMemorySafely(bytes, base + 8, sizeof(bytes)));
    EXPECT_EQ(bytes[15], 0x5A);
    // Eight of the 16 bytes lie in the readable page and eight in the blocked one; a partly
    // readable range fails as a whole.
    EXPECT_FALSE(Platform::ReadMemorySafely(bytes, base + page - 8, sizeof(bytes))) << "runs into no access";
    EXPECT_FALSE(Platform::ReadMemorySafely(bytes, base + page, 1));
    EXPECT_TRUE(Platform::ReadMemorySafely(bytes, base + 2 * page, 1));
    EXPECT_FALSE(Platform::ReadMemorySafely(bytes, 0, 1));
    std::vector<Platform::OccupiedPiece> pieces;
    ASSERT_EQ(Platform::QueryOccupiedPieces(base, base + 3 * page, pieces), 0u);
    // Neighbouring pages differ in protection, so each page forms its own piece, listed in address
    // order.
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].protection, Platform::HostProtection::ReadWrite);
    EXPECT_EQ(pieces[1].protection, Platform::HostProtection::NoAccess);
    EXPECT_EQ(pieces[2].protection, Platform::HostProtection::ReadOnly);
    Platform::ReleaseAddressRange(base, 3 * page);
}

} // namespace
