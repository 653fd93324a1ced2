// The mount table and guest path resolution: longest match, ".." refusal, containment through
// symbolic links, the case-insensitive fallback with its cached listings, and the update overlay.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/kernel_files/files_fixture.h"

namespace {

// Checks which host path a guest path leads to, and that the opens and changing calls built on
// this lookup agree with it. Resolve wraps the lookup and passes back its code, 0 or a plain
// positive errno, together with the path, while the sceKernel calls report a KernelError value for
// the same refusals. The mount table, the update folder and the cached listings are state that
// outlives a single call, so the steps inside a test depend on their order.
std::string Resolve(const char* guest, int* code, size_t size = 4096) {
    // The buffer is exactly as large as the size passed on, so a test can choose the limit to the
    // byte.
    std::vector<char> out(size, '\0');
    *code = guest_path_to_host(guest, out.data(), out.size());
    return *code == 0 ? std::string(out.data()) : std::string();
}

using MountTableTest = FilesTest;

TEST_F(MountTableTest, LongestMountWinsAndComponentsMustMatchWhole) {
    // The save and sub folders are separate on the host although one guest path lies below the
    // other, so the host path shows which mount was chosen.
    ASSERT_EQ(add_guest_mount("/savedata0", (root_.path() / "save").c_str()), 0);
    ASSERT_EQ(add_guest_mount("/savedata0/sub", (root_.path() / "sub").c_str()), 0);
    const std::string game = game_.string();
    const std::string save = (root_.path() / "save").string();
    const std::string sub = (root_.path() / "sub").string();
    struct Case {
        const char* guest;
        int code;
        std::string host;
    };
    // "/savedata0/sub/f" fits two mounts and goes to the longer one, while "/savedata0sub" merely
    // starts with the same letters and fits none. Dots inside a name, or three of them, are
    // ordinary characters; only a component that is exactly ".." is refused.
    const Case cases[] = {
        {"eboot.bin", 0, game + "/eboot.bin"},
        {"/app0/eboot.bin", 0, game + "/eboot.bin"},
        {"/app0", 0, game},
        {"/hostapp/x", 0, game + "/x"},
        {"/app0x/a", ENOENT, ""},
        {"/savedata0/sub/f", 0, sub + "/f"},
        {"/savedata0/f", 0, save + "/f"},
        {"/savedata0sub", ENOENT, ""},
        {"/app0/a..b", 0, game + "/a..b"},
        {"/app0/.../x", 0, game + "/.../x"},
        {"/app0/../x", EACCES, ""},
        {"/app0/..", EACCES, ""},
        {"..", EACCES, ""},
        {"", ENOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guest);
        int code = -1;
        const std::string host = Resolve(c.guest, &code);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(host, c.host);
    }
    int code = -1;
    // A null path is answered like an empty one.
    EXPECT_EQ(Resolve(nullptr, &code), "");
    EXPECT_EQ(code, ENOENT);
}

TEST_F(MountTableTest, MountsReplaceRemoveAndRefuseOverLimits) {
    const std::string other = (root_.path() / "other").string();
    ASSERT_EQ(add_guest_mount("/data", other.c_str()), 0);  // replaced, not added
    int code = -1;
    EXPECT_EQ(Resolve("/data/f", &code), other + "/f");
    remove_guest_mount("/data");
    // Removing a mount that does not exist must be harmless.
    remove_guest_mount("/never");
    Resolve("/data/f", &code);
    EXPECT_EQ(code, ENOENT);
    // "/app0" and "/hostapp" are two of the 64.
    for (int i = 0; i < 62; ++i) {
        ASSERT_EQ(add_guest_mount(("/m" + std::to_string(i)).c_str(), other.c_str()), 0) << i;
    }
    EXPECT_EQ(add_guest_mount("/one-too-many", other.c_str()), -1);
    EXPECT_EQ(add_guest_mount("/m0", game_.c_str()), 0);  // replacing still works when full
    // Frees one slot, so that the refusals below can come only from the lengths and not from a
    // full table.
    remove_guest_mount("/m5");
    // The slash and 126 letters make 127 characters, the longest guest path accepted; the attempt
    // with 127 letters is one too long.
    EXPECT_EQ(add_guest_mount(("/" + std::string(126, 'g')).c_str(), other.c_str()), 0);
    remove_guest_mount(("/" + std::string(126, 'g')).c_str());
    EXPECT_EQ(add_guest_mount(("/" + std::string(127, 'g')).c_str(), other.c_str()), -1);
    // 511 characters is the longest host path. The mount is removed again so that the slot is free
    // when the 512-character one is tried.
    EXPECT_EQ(add_guest_mount("/h", std::string(511, 'h').c_str()), 0);
    remove_guest_mount("/h");
    EXPECT_EQ(add_guest_mount("/h", std::string(512, 'h').c_str()), -1);
    EXPECT_STREQ(guest_user_dir(), (root_.path() / "user").c_str());
    EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "user"));
}

TEST_F(MountTableTest, GamePathsAreTheRelativeAppAndHostappOnes) {
    // A path without a leading slash counts as the game's, and the two mount names must match as
    // whole components.
    const std::pair<const char*, bool> cases[] = {
        {"eboot.bin", true},  {"/app0", true},      {"/app0/x", true},  {"/app0x", false},
        {"/hostapp", true},   {"/hostapp/y", true}, {"/hostapps", false}, {"/data/x", false},
    };
    for (const auto& [path, game] : cases) {
        EXPECT_EQ(is_game_path(path), game) << path;
    }
}

// Each hostile path with what an open for reading and an open that creates answer. Whatever the
// answer, every operation leaves the folder outside the mount as it was.
TEST_F(MountTableTest, HostilePathsStayInsideTheirMount) {
    std::filesystem::create_directories(data_ / "sub");
    root_.Write("data/sub/inner", "inner bytes");
    // Link targets are taken from the folder holding the link, so "../outside" leads to the
    // neighbour of the data folder.
    std::filesystem::create_directory_symlink("../outside", data_ / "escape");
    std::filesystem::create_symlink("../outside/secret", data_ / "escape_file");
    // The target does not exist, so an open that creates would follow the link and make a new file
    // outside; a check of existing files alone would not notice it.
    std::filesystem::create_symlink("../outside/created", data_ / "dangling");
    std::filesystem::create_directory_symlink("sub", data_ / "inner_link");
    // Reaches the outside in two steps, so looking at the first link's target alone is not enough.
    std::filesystem::create_directory_symlink("escape", data_ / "chain");
    const auto before = OutsideSnapshot();
    const std::string long_guest = "/data/" + std::string(1100, 'x');
    // The guest path has just 306 characters, well under 1023; it is the single 300-character name
    // that the host refuses.
    const std::string long_name = "/data/" + std::string(300, 'n');
    struct Case {
        const char* name;
        std::string path;
        int64_t read;    // open for reading: a descriptor (>= 0) or the kernel error
        int64_t create;  // open with O_CREAT | O_WRONLY
    };
    // The read and create results differ only for the backslash name: it does not exist at first,
    // and creating it makes an ordinary file in the mount. The expected 3 relies on each
    // descriptor being closed before the next open.
    const Case cases[] = {
        {"DotDotChain", "/data/../outside/secret", KernelError(kEACCES), KernelError(kEACCES)},
        {"DotDotDeep", "/data/sub/../../outside/secret", KernelError(kEACCES), KernelError(kEACCES)},
        {"DotDotAtEnd", "/data/..", KernelError(kEACCES), KernelError(kEACCES)},
        {"UnderNoMount", "/nowhere/secret", KernelError(kENOENT), KernelError(kENOENT)},
        {"GuestPathOver1023", long_guest, KernelError(kENAMETOOLONG), KernelError(kENAMETOOLONG)},
        {"HostNameTooLong", long_name, KernelError(kENAMETOOLONG), KernelError(kENAMETOOLONG)},
        {"LinkedFolderOut", "/data/escape/secret", KernelError(kEACCES), KernelError(kEACCES)},
        {"LinkedFolderOutNewFile", "/data/escape/new", KernelError(kEACCES), KernelError(kEACCES)},
        {"LinkedFileOut", "/data/escape_file", KernelError(kEACCES), KernelError(kEACCES)},
        {"DanglingLinkOut", "/data/dangling", KernelError(kEACCES), KernelError(kEACCES)},
        {"LinkToLinkOut", "/data/chain/secret", KernelError(kEACCES), KernelError(kEACCES)},
        {"CaseFoldedLinkOut", "/data/ESCAPE/secret", KernelError(kEACCES), KernelError(kEACCES)},
        {"BackslashesAreNames", "/data/..\\..\\outside\\secret", KernelError(kENOENT), 3},
        {"LinkInsideWorks", "/data/inner_link/inner", 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t read = Open(c.path);
        EXPECT_EQ(read, c.read);
        if (read >= 0) {
            EXPECT_EQ(libkernel::sceKernelClose(static_cast<int32_t>(read)), 0);
        }
        const int64_t create = Open(c.path, kGuestOpenCreate | kGuestOpenWriteOnly);
        EXPECT_EQ(create, c.create);
        if (create >= 0) {
            EXPECT_EQ(libkernel::sceKernelWrite(static_cast<int32_t>(create), "w", 1), 1);
            EXPECT_EQ(libkernel::sceKernelClose(static_cast<int32_t>(create)), 0);
        }
        // None of the changing calls may reach outside either.
        GuestStat record;
        libkernel::sceKernelStat(c.path.c_str(), &record);
        libkernel::sceKernelTruncate(c.path.c_str(), 0);
        libkernel::sceKernelMkdir((c.path + "/made").c_str(), 0777);
        // The two renames try the path as the source and then as the target, and a move that
        // succeeds is undone by the second.
        libkernel::sceKernelRename(c.path.c_str(), "/data/moved");
        libkernel::sceKernelRename("/data/moved", c.path.c_str());
        libkernel::sceKernelUnlink(c.path.c_str());
        libkernel::sceKernelRmdir(c.path.c_str());
        // Checked per path, so a failure names the one that caused it.
        EXPECT_EQ(OutsideSnapshot(), before);
    }
    // The backslash name was created as one entry of the mount.
    EXPECT_FALSE(std::filesystem::exists(data_ / "..\\..\\outside\\secret"));  // unlinked again
    int code = -1;
    // A backslash does not separate components, so the dots before it are part of a name and no
    // step upwards.
    EXPECT_EQ(Resolve("/data/..\\x", &code), data_.string() + "/..\\x");
    EXPECT_EQ(code, 0);
}

TEST_F(MountTableTest, HostPathThatDoesNotFitIsRefused) {
    int code = -1;
    const std::string fits = data_.string() + "/abc";
    // The buffer needs one more byte than the path for the NUL.
    EXPECT_EQ(Resolve("/data/abc", &code, fits.size() + 1), fits);
    EXPECT_EQ(code, 0);
    // Now the characters fit but the NUL does not, and the path is refused rather than cut short.
    Resolve("/data/abc", &code, fits.size());
    EXPECT_EQ(code, ENAMETOOLONG);
    // 1023 characters are a guest path; 1024 are not.
    std::string longest = "/data";
    // Starting from five characters, ten steps of 100 reach 1005. The last component adds a slash
    // and 17 letters to make 1023, and no component exceeds 99 letters, so only the total length
    // is tested.
    while (longest.size() + 100 < 1023) {
        longest += "/" + std::string(99, 'a');
    }
    longest += "/" + std::string(1023 - longest.size() - 1, 'b');
    ASSERT_EQ(longest.size(), 1023u);
    Resolve(longest.c_str(), &code);
    EXPECT_EQ(code, 0);
    Resolve((longest + "b").c_str(), &code);
    EXPECT_EQ(code, ENAMETOOLONG);
}

TEST_F(MountTableTest, CaseMismatchedPathsFindTheHostNames) {
    root_.Write("data/Save/Slot1/Profile.DAT", "profile");
    struct Case {
        const char* guest;
        const char* host;  // below the mount, or null for not found
    };
    // From the first component the host lacks, the rest keeps the guest's spelling: in the last
    // case "save" becomes "Save", while "slot2" and "x" stay as given.
    const Case cases[] = {
        {"/data/save/slot1/profile.dat", "/Save/Slot1/Profile.DAT"},
        {"/data/SAVE/SLOT1/PROFILE.DAT", "/Save/Slot1/Profile.DAT"},
        {"/data/Save/Slot1/Profile.DAT", "/Save/Slot1/Profile.DAT"},
        {"/data/save/slot1/new.bin", "/Save/Slot1/new.bin"},  // missing leaf keeps its case
        {"/data/save/slot2/x", "/Save/slot2/x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.guest);
        int code = -1;
        EXPECT_EQ(Resolve(c.guest, &code), data_.string() + c.host);
        EXPECT_EQ(code, 0);
    }
    const int64_t fd = Open("/data/SAVE/slot1/profile.dat");
    ASSERT_GE(fd, 3);
    // The zeros beyond the seven bytes read end the string for the comparison below.
    char bytes[16] = {};
    EXPECT_EQ(libkernel::sceKernelRead(static_cast<int32_t>(fd), bytes, sizeof(bytes)), 7);
    EXPECT_STREQ(bytes, "profile");
    EXPECT_EQ(libkernel::sceKernelClose(static_cast<int32_t>(fd)), 0);
}

// A listing cached by one lookup must not hide what this module creates, renames or removes.
TEST_F(MountTableTest, CachedListingsFollowTheModulesOwnChanges) {
    root_.Write("data/dir/Alpha", "a");
    int code = -1;
    // The lookup ignores case by listing the folder, so the changes below meet a listing that is
    // already stored.
    EXPECT_EQ(Resolve("/data/dir/ALPHA", &code), data_.string() + "/dir/Alpha");  // listing cached

    const int64_t fd = Open("/data/dir/Beta", kGuestOpenCreate | kGuestOpenWriteOnly);
    ASSERT_GE(fd, 3);
    libkernel::sceKernelClose(static_cast<int32_t>(fd));
    // Beta is newer than the stored listing, so it is found only if the create updated or dropped
    // that listing.
    EXPECT_EQ(Resolve("/data/dir/BETA", &code), data_.string() + "/dir/Beta");

    ASSERT_EQ(libkernel::sceKernelRename("/data/dir/Alpha", "/data/dir/Gamma"), 0);
    EXPECT_EQ(Resolve("/data/dir/GAMMA", &code), data_.string() + "/dir/Gamma");
    // No host name matches any more, so the guest's own spelling comes back; a stale listing would
    // still answer Alpha.
    EXPECT_EQ(Resolve("/data/dir/ALPHA", &code), data_.string() + "/dir/ALPHA");  // gone

    ASSERT_EQ(libkernel::sceKernelMkdir("/data/dir/Sub", 0777), 0);
    EXPECT_EQ(Resolve("/data/dir/SUB/x", &code), data_.string() + "/dir/Sub/x");
    // Written straight to the host folder, not through a file call, and the next lookup must still
    // find it.
    root_.Write("data/dir/Sub/Leaf", "l");
    EXPECT_EQ(Resolve("/data/dir/sub/LEAF", &code), data_.string() + "/dir/Sub/Leaf");
    // A renamed folder takes its cached listing with it.
    ASSERT_EQ(libkernel::sceKernelRename("/data/dir/Sub", "/data/dir/Moved"), 0);
    // A new folder takes the old name Sub but has no Leaf. The lookup below must keep "leaf" as
    // given, since an old listing kept under this path would turn it into "Leaf".
    root_.Write("data/dir/Sub/Other", "o");
    EXPECT_EQ(Resolve("/data/dir/sub/leaf", &code), data_.string() + "/dir/Sub/leaf");
    EXPECT_EQ(Resolve("/data/dir/moved/LEAF", &code), data_.string() + "/dir/Moved/Leaf");

    ASSERT_EQ(libkernel::sceKernelUnlink("/data/dir/Beta"), 0);
    EXPECT_EQ(Resolve("/data/dir/BETA", &code), data_.string() + "/dir/BETA");
}

TEST_F(MountTableTest, UpdateCopyWinsAndListingsMergeOnce) {
    const std::filesystem::path update = root_.path() / "update";
    // x exists in both folders, y only in the game and z only in the update, which covers the
    // three ways a name can be found.
    root_.Write("game/data/x", "game x");
    root_.Write("game/data/y", "game y");
    root_.Write("update/data/x", "update x");
    root_.Write("update/data/z", "update z");
    set_update_folder(update.c_str());
    int code = -1;
    EXPECT_EQ(Resolve("/app0/data/x", &code), update.string() + "/data/x");
    EXPECT_EQ(Resolve("/app0/data/y", &code), game_.string() + "/data/y");
    // The case-insensitive lookup also applies inside the update folder.
    EXPECT_EQ(Resolve("/hostapp/data/X", &code), update.string() + "/data/x");
    EXPECT_EQ(Resolve("data/z", &code), update.string() + "/data/z");

    const int64_t fd = Open("/app0/data/x");
    ASSERT_GE(fd, 3);
    char bytes[16] = {};
    EXPECT_EQ(libkernel::sceKernelRead(static_cast<int32_t>(fd), bytes, sizeof(bytes)), 8);
    EXPECT_STREQ(bytes, "update x");
    libkernel::sceKernelClose(static_cast<int32_t>(fd));

    // The folder itself comes from the update: its names first, then the game's others.
    const int64_t dir = Open("/app0/data");
    ASSERT_GE(dir, 3);
    char buffer[4096];
    const int64_t stored = libkernel::sceKernelGetdirentries(static_cast<int32_t>(dir), buffer,
                                                             sizeof(buffer), nullptr);
    ASSERT_GT(stored, 0);
    std::vector<std::string> names;
    for (int64_t at = 0; at < stored;) {
        GuestDirent header;
        std::memcpy(&header, buffer + at, sizeof(header));
        names.emplace_back(buffer + at + sizeof(header), header.d_namlen);
        at += header.d_reclen;
    }
    libkernel::sceKernelClose(static_cast<int32_t>(dir));
    // The update folder supplies four names, in whatever order the host lists them.
    const auto update_names = std::vector<std::string>(names.begin(), names.begin() + 4);
    EXPECT_THAT(update_names, ::testing::UnorderedElementsAre(".", "..", "x", "z"));
    // The game's ".", ".." and x are left out as repeats, so y alone remains.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()), std::vector<std::string>{"y"});

    // A null folder switches the update off, and the game's own copy of x is visible again.
    set_update_folder(nullptr);
    EXPECT_EQ(Resolve("/app0/data/x", &code), game_.string() + "/data/x");
}

} // namespace
