// The file natives on temporary folders: open, read (short host reads completed), write, seek,
// status in the console layout, folder listings, rename, unlink, mkdir and rmdir, devices,
// descriptor limits, and a close racing reads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/kernel/files/file_state.h"

#include "runtime/kernel/threads/guest_thread.h"
#include "tests/kernel_files/files_fixture.h"

namespace {

using FileNativesTest = FilesTest;

// Drives the file calls against temporary host folders and checks both what the guest gets back
// and what is left on the host. Three families of calls report failure differently: the sceKernel
// ones return a KernelError value, the guest_ ones such as guest_rename return -1 and set the
// guest errno, and the guest_file_ ones return a negated host errno. Open hands out the lowest
// free number, starting at 3, so the tests that expect an exact number need earlier descriptors
// closed first. Pattern supplies contents in which a read from a wrong offset is likely to show.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // i * 7 alone would repeat every 26 bytes; the i / 251 term shifts the letters at each
        // multiple of 251. At i = 251 the sum is 1757 + 1, which gives 'q' where the plain product
        // would give 'p'.
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    }
    return bytes;
}

TEST_F(FileNativesTest, WriteSeekReadAndPositionedTransfers) {
    const int64_t fd = Open("/data/file.bin", kGuestOpenCreate | kGuestOpenReadWrite);
    // Numbers 0 to 2 belong to the standard streams, so the first open gets 3.
    ASSERT_EQ(fd, 3);
    const int32_t d = static_cast<int32_t>(fd);
    const std::string bytes = Pattern(10000);
    EXPECT_EQ(libkernel::sceKernelWrite(d, bytes.data(), bytes.size()), 10000);
    // Whence 1 with offset 0 moves nothing and reports the position, here the end of the 10000
    // bytes just written.
    EXPECT_EQ(libkernel::sceKernelLseek(d, 0, 1), 10000);
    EXPECT_EQ(libkernel::sceKernelLseek(d, 100, 0), 100);
    std::string got(50, '\0');
    EXPECT_EQ(libkernel::sceKernelRead(d, got.data(), got.size()), 50);
    EXPECT_EQ(got, bytes.substr(100, 50));
    // Whence 2 counts from the end: 10000 - 10 = 9990, which leaves ten bytes for the 50-byte read
    // that follows.
    EXPECT_EQ(libkernel::sceKernelLseek(d, -10, 2), 9990);
    EXPECT_EQ(libkernel::guest_read(d, got.data(), got.size()), 10);  // end of file
    EXPECT_EQ(libkernel::sceKernelRead(d, got.data(), got.size()), 0);

    // Positioned transfers leave the position where it was.
    EXPECT_EQ(libkernel::sceKernelPwrite(d, "XYZ", 3, 5000), 3);
    std::string middle(5, '\0');
    // The five bytes from 4999 take in one old byte, the three just written at 5000 to 5002, and
    // the old byte at 5003, so a write one byte off would show on either side.
    EXPECT_EQ(libkernel::sceKernelPread(d, middle.data(), 5, 4999), 5);
    EXPECT_EQ(middle, bytes.substr(4999, 1) + "XYZ" + bytes.substr(5003, 1));
    EXPECT_EQ(libkernel::sceKernelLseek(d, 0, 1), 10000);
    // Reading wholly past the end gives 0 bytes, not an error.
    EXPECT_EQ(libkernel::sceKernelPread(d, middle.data(), 5, 20000), 0);
    // An unknown whence and a target before the start of the file are both invalid arguments.
    EXPECT_EQ(libkernel::sceKernelLseek(d, 0, 3), KernelError(kEINVAL));
    EXPECT_EQ(libkernel::sceKernelLseek(d, -1, 0), KernelError(kEINVAL));

    // The position is still 10000 here; cutting the file to 4 bytes must not depend on it.
    EXPECT_EQ(libkernel::sceKernelFtruncate(d, 4), 0);
    EXPECT_EQ(libkernel::sceKernelFsync(d), 0);
    EXPECT_EQ(libkernel::sceKernelClose(d), 0);
    EXPECT_EQ(TempFolder::Read(data_ / "file.bin"), bytes.substr(0, 4));
    EXPECT_EQ(libkernel::sceKernelTruncate("/data/file.bin", 2), 0);
    EXPECT_EQ(TempFolder::Read(data_ / "file.bin"), bytes.substr(0, 2));

    // Append and exclusive creation.
    const int64_t append = Open("/data/file.bin", kGuestOpenWriteOnly | kGuestOpenAppend);
    ASSERT_EQ(append, 3);
    // The new descriptor was never moved to the end, so the two bytes land after the old ones only
    // because of the append flag.
    EXPECT_EQ(libkernel::sceKernelWrite(3, "++", 2), 2);
    libkernel::sceKernelClose(3);
    EXPECT_EQ(TempFolder::Read(data_ / "file.bin"), bytes.substr(0, 2) + "++");
    // Exclusive creation must fail when the file exists, even though a plain create would open it.
    EXPECT_EQ(Open("/data/file.bin", kGuestOpenCreate | kGuestOpenExclusive | kGuestOpenWriteOnly),
              KernelError(kEEXIST));
    // Nothing is written through this descriptor: the open itself empties the file.
    EXPECT_EQ(Open("/data/file.bin", kGuestOpenTruncate | kGuestOpenWriteOnly), 3);
    libkernel::sceKernelClose(3);
    EXPECT_EQ(TempFolder::Read(data_ / "file.bin"), "");
}

// A host read that comes back short while the file holds more is finished through a host
// buffer, and the position follows the bytes delivered.
TEST_F(FileNativesTest, ShortHostReadsAreCompleted) {
    // The file is 123 bytes longer than 3 MiB, so the first request of 2 MiB lies wholly inside it
    // and a short host read there cannot mean the end of the file.
    const std::string bytes = Pattern(3 * 1024 * 1024 + 123);
    root_.Write("data/big.bin", bytes);
    const int32_t d = static_cast<int32_t>(Open("/data/big.bin"));
    ASSERT_EQ(d, 3);
    // From here a host read delivers at most 1000 bytes, which forces the completion path for the
    // larger requests below.
    set_host_read_limit_for_test(1000);
    std::string got(bytes.size() + 100, '\0');
    testing::internal::CaptureStdout();
    EXPECT_EQ(libkernel::sceKernelRead(d, got.data(), 2 * 1024 * 1024), 2 * 1024 * 1024);
    const std::string out = testing::internal::GetCapturedStdout();
    // The text is compared whole: 1000 bytes came from the first host read, and the final count
    // covers the full request.
    EXPECT_EQ(out, "Runtime: file read into guest memory came back short (1000 of 2097152 bytes, "
                   "errno 0, fd 3 /data/big.bin); finished through a host buffer: 2097152 bytes\n");
    EXPECT_EQ(got.substr(0, 2 * 1024 * 1024), bytes.substr(0, 2 * 1024 * 1024));
    EXPECT_EQ(libkernel::sceKernelLseek(d, 0, 1), 2 * 1024 * 1024);
    // Only what the file holds: the rest of the buffer is left alone.
    std::string tail(bytes.size(), '#');
    testing::internal::CaptureStdout();
    // The request is for the whole file size, but only 1 MiB + 123 = 1048699 bytes remain after
    // the position.
    EXPECT_EQ(libkernel::sceKernelRead(d, tail.data(), tail.size()), bytes.size() - 2 * 1024 * 1024);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(tail.substr(0, bytes.size() - 2 * 1024 * 1024), bytes.substr(2 * 1024 * 1024));
    // The first byte past the delivered ones still holds the filler, so the completion did not
    // write beyond its count.
    EXPECT_EQ(tail[bytes.size() - 2 * 1024 * 1024], '#');
    std::string positioned(5000, '\0');
    testing::internal::CaptureStdout();
    // 5000 is above the 1000-byte limit, so a positioned read goes through the completion as well,
    // counting from offset 77 instead of the current position.
    EXPECT_EQ(libkernel::sceKernelPread(d, positioned.data(), 5000, 77), 5000);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(positioned, bytes.substr(77, 5000));
    // A genuine end of file is no short read: nothing is printed.
    testing::internal::CaptureStdout();
    // The position was left at the end by the tail read; had it not followed the bytes delivered,
    // this would return data.
    EXPECT_EQ(libkernel::sceKernelRead(d, got.data(), 10), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    libkernel::sceKernelClose(d);
}

TEST_F(FileNativesTest, StatFillsTheConsoleLayout) {
    root_.Write("data/five", "12345");
    std::filesystem::create_directories(data_ / "folder");
    struct stat host;
    ASSERT_EQ(stat((data_ / "five").c_str(), &host), 0);
    GuestStat record;
    // The filler makes a field the call leaves unwritten visible: the zero checks below would find
    // 0xCC bytes instead.
    std::memset(&record, 0xCC, sizeof(record));
    ASSERT_EQ(libkernel::sceKernelStat("/data/five", &record), 0);
    EXPECT_EQ(record.st_mode, kGuestModeFile);
    EXPECT_EQ(record.st_size, 5);
    // Five bytes round up to one block.
    EXPECT_EQ(record.st_blocks, 1);
    EXPECT_EQ(record.st_blksize, 4096u);
    EXPECT_EQ(record.st_nlink, 1);
    EXPECT_EQ(record.st_dev, static_cast<uint32_t>(host.st_dev));
    const uint64_t inode = host.st_ino;
    // The 64-bit host inode is folded into 32 bits: the upper half is multiplied, then combined by
    // exclusive or with the lower half. An inode below 2^32 has an upper half of zero and so keeps
    // its number, for example 0x123 stays 0x123.
    EXPECT_EQ(record.st_ino, static_cast<uint32_t>(inode >> 32) * 0x9E3779B1u ^ static_cast<uint32_t>(inode));
    EXPECT_EQ(record.st_mtim.seconds, host.st_mtim.tv_sec);
    // Only whole seconds of the host time are carried over.
    EXPECT_EQ(record.st_mtim.nanoseconds, 0);
    // The record gives the change time as the birth time.
    EXPECT_EQ(record.st_birthtim.seconds, record.st_ctim.seconds);
    EXPECT_EQ(record.st_uid, 0u);
    EXPECT_EQ(record.spare, 0);
    // The same record through the descriptor, through fstat, and for a folder.
    const int32_t d = static_cast<int32_t>(Open("/data/five"));
    GuestStat by_descriptor;
    ASSERT_EQ(libkernel::sceKernelFstat(d, &by_descriptor), 0);
    // Comparing the raw bytes covers every field at once, including the spare one, so both routes
    // must fill the record alike.
    EXPECT_EQ(std::memcmp(&by_descriptor, &record, sizeof(record)), 0);
    ASSERT_EQ(libkernel::guest_fstat(d, &by_descriptor), 0);
    EXPECT_EQ(libkernel::sceKernelFstat(d, nullptr), KernelError(kEFAULT));
    libkernel::sceKernelClose(d);
    ASSERT_EQ(libkernel::sceKernelStat("/data/folder", &record), 0);
    EXPECT_EQ(record.st_mode, kGuestModeDirectory);
    // A folder opens without any flag, and its descriptor must report the same mode as the path
    // does.
    const int32_t dir = static_cast<int32_t>(Open("/data/folder"));
    ASSERT_EQ(libkernel::sceKernelFstat(dir, &record), 0);
    EXPECT_EQ(record.st_mode, kGuestModeDirectory);
    libkernel::sceKernelClose(dir);
    struct Case {
        const char* path;
        int64_t result;
    };
    // A missing name, a file used as a folder and a ".." component have separate errors; the last
    // is refused even though data/five exists.
    const Case failures[] = {
        {"/data/missing", KernelError(kENOENT)},
        {"/data/five/under", KernelError(kENOTDIR)},
        {"/data/../five", KernelError(kEACCES)},
    };
    for (const Case& c : failures) {
        EXPECT_EQ(libkernel::sceKernelStat(c.path, &record), c.result) << c.path;
    }
    EXPECT_EQ(libkernel::sceKernelStat("/data/five", nullptr), KernelError(kEFAULT));
    // No open in this test handed out 77, so the call fails on the number itself.
    EXPECT_EQ(libkernel::guest_fstat(77, &record), -1);
    EXPECT_EQ(*errno_location(), kEBADF);
}

TEST_F(FileNativesTest, GetdirentriesListsRecordsAndFollowsSeeks) {
    root_.Write("data/list/a", "1");
    // 255 characters is the longest name common Linux file systems take, so this entry tests the
    // largest record.
    root_.Write("data/list/" + std::string(255, 'L'), "2");
    std::filesystem::create_directories(data_ / "list" / "sub");
    const int32_t d = static_cast<int32_t>(Open("/data/list"));
    ASSERT_EQ(d, 3);
    char buffer[2048];
    // 512 bytes is the smallest buffer accepted, as the later call with exactly 512 shows; one
    // byte less is refused before any entry is stored.
    EXPECT_EQ(libkernel::sceKernelGetdirentries(d, buffer, 511, nullptr), KernelError(kEINVAL));
    EXPECT_EQ(libkernel::sceKernelGetdirentries(d, nullptr, 1024, nullptr), KernelError(kEFAULT));
    int64_t base = -1;
    // base receives the entry index at which this call starts: 0 now, 5 once the five entries are
    // consumed, 2 after the seek.
    const int64_t stored = libkernel::sceKernelGetdirentries(d, buffer, sizeof(buffer), &base);
    EXPECT_EQ(base, 0);
    struct Entry {
        GuestDirent header;
        std::string name;
    };
    std::vector<Entry> entries;
    // Records have varying lengths, so the walk must step by d_reclen; stepping by the header size
    // would land inside a name.
    for (int64_t at = 0; at < stored;) {
        Entry e;
        std::memcpy(&e.header, buffer + at, sizeof(e.header));
        // The name starts right after the 8-byte header and is NUL-terminated, although d_namlen
        // does not count the NUL.
        e.name.assign(buffer + at + 8, e.header.d_namlen);
        ASSERT_EQ(buffer[at + 8 + e.header.d_namlen], '\0');
        at += e.header.d_reclen;
        entries.push_back(e);
    }
    // "." and ".." are listed along with the two files and the folder.
    ASSERT_EQ(entries.size(), 5u);
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        SCOPED_TRACE(e.name);
        // The number in a record is its place in the listing counted from 1, not the host inode.
        EXPECT_EQ(e.header.d_fileno, i + 1);
        // Header, name and NUL are rounded up to a multiple of 8. A one-letter name gives (1 + 16)
        // & ~7 = 16, and 255 letters give 271 & ~7 = 264.
        EXPECT_EQ(e.header.d_reclen, (e.name.size() + 16) & ~size_t{7});
        if (e.name == "a") {
            EXPECT_EQ(e.header.d_reclen, 16);
            EXPECT_EQ(e.header.d_type, 8);
        } else if (e.name.size() == 255) {
            EXPECT_EQ(e.header.d_reclen, 264);
        } else {
            EXPECT_EQ(e.header.d_type, 4);  // ".", ".." and "sub"
        }
    }
    // At the end of the listing the call stores nothing and returns 0, which is how a reader knows
    // to stop.
    EXPECT_EQ(libkernel::sceKernelGetdirentries(d, buffer, sizeof(buffer), &base), 0);
    EXPECT_EQ(base, 5);
    // Seeking a folder sets the entry index.
    EXPECT_EQ(libkernel::sceKernelLseek(d, 2, 0), 2);
    // A relative seek is refused on a folder, while an absolute one is accepted.
    EXPECT_EQ(libkernel::sceKernelLseek(d, 1, 1), KernelError(kEINVAL));
    // Even the longest record takes 264 bytes, so a 512-byte buffer always has room for at least
    // one.
    const int64_t again = libkernel::sceKernelGetdirentries(d, buffer, 512, &base);
    EXPECT_EQ(base, 2);
    GuestDirent third;
    std::memcpy(&third, buffer, sizeof(third));
    // Index 2 is the third entry, whose number is 3.
    EXPECT_EQ(third.d_fileno, 3u);
    EXPECT_GT(again, 0);
    // A folder is no file.
    char byte;
    EXPECT_EQ(libkernel::sceKernelRead(d, &byte, 1), KernelError(kEBADF));
    EXPECT_EQ(libkernel::sceKernelWrite(d, &byte, 1), KernelError(kEBADF));
    libkernel::sceKernelClose(d);
    const int32_t file = static_cast<int32_t>(Open("/data/list/a"));
    // A live descriptor of the wrong kind is an invalid argument, whereas the same number after
    // its close is a bad descriptor.
    EXPECT_EQ(libkernel::sceKernelGetdirentries(file, buffer, sizeof(buffer), nullptr), KernelError(kEINVAL));
    libkernel::sceKernelClose(file);
    EXPECT_EQ(libkernel::sceKernelGetdirentries(file, buffer, sizeof(buffer), nullptr), KernelError(kEBADF));
}

TEST_F(FileNativesTest, RenameUnlinkMkdirAndRmdir) {
    root_.Write("data/old", "moving");
    root_.Write("data/target", "replaced");
    // An existing target is replaced, not refused.
    EXPECT_EQ(libkernel::sceKernelRename("/data/old", "/data/target"), 0);
    EXPECT_FALSE(std::filesystem::exists(data_ / "old"));
    EXPECT_EQ(TempFolder::Read(data_ / "target"), "moving");
    // The source went away with the first rename, so the guest_ form can be checked for its -1 and
    // errno.
    EXPECT_EQ(libkernel::guest_rename("/data/old", "/data/x"), -1);
    EXPECT_EQ(*errno_location(), kENOENT);

    EXPECT_EQ(libkernel::sceKernelMkdir("/data/dir", 0777), 0);
    EXPECT_TRUE(std::filesystem::is_directory(data_ / "dir"));
    EXPECT_EQ(libkernel::guest_mkdir("/data/dir", 0777), -1);
    EXPECT_EQ(*errno_location(), kEEXIST);
    root_.Write("data/dir/f", "f");
    // A folder with an entry is refused; it goes only after the file inside is unlinked.
    EXPECT_EQ(libkernel::sceKernelRmdir("/data/dir"), KernelError(kENOTEMPTY));
    EXPECT_EQ(libkernel::sceKernelUnlink("/data/dir/f"), 0);
    EXPECT_EQ(libkernel::sceKernelUnlink("/data/dir/f"), KernelError(kENOENT));
    EXPECT_EQ(libkernel::guest_rmdir("/data/dir"), 0);
    EXPECT_FALSE(std::filesystem::exists(data_ / "dir"));
}

// A mount's own folder, and a folder that holds another mount's folder, stay where they are:
// removing or moving them would change the host folder above the mount.
TEST_F(FileNativesTest, MountFoldersCannotBeRemovedOrMoved) {
    std::filesystem::create_directories(data_ / "inner");
    std::filesystem::create_directories(data_ / "nest");
    std::filesystem::create_directories(data_ / "empty");
    std::filesystem::create_directories(root_.path() / "nested-parent" / "leaf");
    // This mount lies at its natural place below /data, so its host folder is also reached by
    // plain lookup through the outer mount.
    ASSERT_EQ(add_guest_mount("/data/inner", (data_ / "inner").c_str()), 0);
    // The host folder nest now has two guest names, /other and /data/nest. A check that compares
    // guest paths alone would miss the second.
    ASSERT_EQ(add_guest_mount("/other", (data_ / "nest").c_str()), 0);
    ASSERT_EQ(add_guest_mount("/parent", (root_.path() / "nested-parent").c_str()), 0);
    // leaf is a mount of its own and also an entry of /parent, the second case of one host folder
    // under two names.
    ASSERT_EQ(add_guest_mount("/leaf", (root_.path() / "nested-parent" / "leaf").c_str()), 0);
    struct Case {
        const char* from;
        const char* to; // null: rmdir
    };
    // Both ends of a rename are covered: a mount's folder as the source, and as the target that
    // would be replaced. In the last two cases the source is an ordinary empty folder, so the
    // refusal can come only from the target.
    const Case cases[] = {
        {"/data", nullptr},         {"/data/", nullptr},
        {"/data/inner", nullptr},   {"/data/nest", nullptr},
        {"/other", nullptr},        {"/leaf", nullptr},
        {"/data", "/data/moved"},   {"/data/inner", "/data/moved"},
        {"/data/nest", "/data/moved"}, {"/parent/leaf", "/parent/moved"},
        {"/data/empty", "/data"},   {"/data/empty", "/other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + (c.to != nullptr ? c.to : "rmdir"));
        if (c.to == nullptr) {
            EXPECT_EQ(libkernel::sceKernelRmdir(c.from), KernelError(kEBUSY));
            EXPECT_EQ(libkernel::guest_rmdir(c.from), -1);
        } else {
            EXPECT_EQ(libkernel::sceKernelRename(c.from, c.to), KernelError(kEBUSY));
            EXPECT_EQ(libkernel::guest_rename(c.from, c.to), -1);
        }
        // The guest errno was set by the guest_ call just above in either branch, so that call has
        // to stay the last one before this check.
        EXPECT_EQ(*errno_location(), kEBUSY);
    }
    for (const char* folder : {"inner", "nest", "empty"}) {
        EXPECT_TRUE(std::filesystem::is_directory(data_ / folder)) << folder;
    }
    EXPECT_TRUE(std::filesystem::is_directory(root_.path() / "nested-parent" / "leaf"));
    EXPECT_FALSE(std::filesystem::exists(data_ / "moved"));
    // Folders that hold no mount still move and go.
    EXPECT_EQ(libkernel::sceKernelRename("/data/empty", "/data/moved"), 0);
    EXPECT_EQ(libkernel::sceKernelRmdir("/data/moved"), 0);
}

// A pipe or socket in a mounted folder is refused at once instead of holding the thread until
// a writer comes.
TEST_F(FileNativesTest, PipesAndSocketsAreRefusedWithoutWaiting) {
    const std::filesystem::path pipe = data_ / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
    const std::filesystem::path socket_path = data_ / "sock";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strcpy checks no length, so a long temporary path must stop the test here, before the copy.
    ASSERT_LT(socket_path.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socket_path.c_str());
    // Binding creates the socket's entry in the folder; nothing needs to listen, since the test
    // only opens the path.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    struct Case {
        const char* path;
        int32_t flags;
    };
    const Case cases[] = {{"/data/pipe", 0},
                          {"/data/pipe", kGuestOpenWriteOnly},
                          {"/data/pipe", kGuestOpenReadWrite},
                          {"/data/sock", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " flags " + std::to_string(c.flags));
        std::atomic<bool> done{false};
        int64_t result = 0;
        // The open runs on its own thread so that one that blocks costs five seconds instead of
        // hanging the whole run.
        std::thread opener([&] {
            result = Open(c.path, c.flags);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        // The outcome is saved before the rescue below, because a freed open would set done and
        // look as if it had been in time.
        const bool in_time = done;
        if (!in_time) { // let a blocked open go so that the test can end
            // Opening the pipe for both reading and writing supplies the missing other end, which
            // wakes an open waiting on it, and O_NONBLOCK keeps this call from waiting itself.
            close(open(pipe.c_str(), O_RDWR | O_NONBLOCK));
        }
        // result is a plain variable, so it may be read only after the join has ordered it behind
        // the thread's write.
        opener.join();
        EXPECT_TRUE(in_time);
        EXPECT_EQ(result, KernelError(kEACCES));
    }
    close(listener);
    root_.Write("data/plain", "p");
    EXPECT_EQ(Open("/data/plain"), 3) << "a refused open keeps no descriptor";
}

// The game folder is read-only for the game, whatever the call.
TEST_F(FileNativesTest, GamePathsRefuseEveryChange) {
    root_.Write("game/file", "game");
    // Each flag is tried alone, so any one of them is enough to count as a wish to change the
    // file.
    const int32_t write_flags[] = {kGuestOpenWriteOnly, kGuestOpenReadWrite, kGuestOpenAppend,
                                   kGuestOpenCreate, kGuestOpenTruncate, kGuestOpenExclusive};
    for (const int32_t flags : write_flags) {
        EXPECT_EQ(Open("/app0/file", flags), KernelError(kEROFS)) << flags;
        // This name does not exist in the game folder, yet the answer is the read-only error and
        // not "not found".
        EXPECT_EQ(Open("/app0/new", flags), KernelError(kEROFS)) << flags;
        // A relative path also belongs to the game folder.
        EXPECT_EQ(Open("file", flags), KernelError(kEROFS)) << flags;
    }
    EXPECT_EQ(libkernel::sceKernelTruncate("/app0/file", 0), KernelError(kEROFS));
    // One game path is enough to refuse a rename, as the source here and as the target in the next
    // call.
    EXPECT_EQ(libkernel::sceKernelRename("/app0/file", "/data/file"), KernelError(kEROFS));
    EXPECT_EQ(libkernel::sceKernelRename("/data/file", "/hostapp/file"), KernelError(kEROFS));
    EXPECT_EQ(libkernel::sceKernelMkdir("/app0/d", 0777), KernelError(kEROFS));
    // The folder of a mount would otherwise answer busy; for the game folder the read-only error
    // comes first.
    EXPECT_EQ(libkernel::sceKernelRmdir("/app0"), KernelError(kEROFS));
    EXPECT_EQ(libkernel::sceKernelUnlink("/app0/file"), KernelError(kEROFS));
    EXPECT_EQ(TempFolder::Read(game_ / "file"), "game");
    EXPECT_FALSE(std::filesystem::exists(game_ / "new"));
    const int64_t read = Open("/app0/file");
    EXPECT_EQ(read, 3);
    libkernel::sceKernelClose(3);
    // Open's own refusals.
    EXPECT_EQ(Open("/data", kGuestOpenWriteOnly), KernelError(kEISDIR));
    root_.Write("data/plain", "p");
    // The directory flag demands a folder, so an existing plain file is refused with a different
    // error from a missing name.
    EXPECT_EQ(Open("/data/plain", kGuestOpenDirectory), KernelError(kENOTDIR));
    testing::internal::CaptureStdout();
    EXPECT_EQ(Open("/data/none", kGuestOpenDirectory), KernelError(kENOENT));
    EXPECT_EQ(Open("/data/none"), KernelError(kENOENT));
    // The line is printed for each failed open, with no merging of repeats.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: open(/data/none) -> not found\nRuntime: open(/data/none) -> not found\n");
}

TEST_F(FileNativesTest, DevicesBypassTheMounts) {
    struct Case {
        const char* path;
        int kind;  // 0 zero, 1 null, 2 random
    };
    const Case cases[] = {{"/dev/zero", 0},    {"/dev/null", 1},    {"/dev/urandom", 2},
                          {"/dev/random", 2},  {"/dev/srandom", 2}, {"/dev/rng", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const int64_t fd = Open(c.path, kGuestOpenReadWrite);
        ASSERT_EQ(fd, 3);
        // The filler tells a buffer left alone from one filled with zeros.
        std::vector<uint8_t> buffer(4096, 0xAB);
        const int64_t got = libkernel::sceKernelRead(3, buffer.data(), buffer.size());
        // The null device is at its end at once: no bytes are delivered and the buffer keeps its
        // filler.
        if (c.kind == 1) {
            EXPECT_EQ(got, 0);
            EXPECT_EQ(buffer[0], 0xAB);
        } else {
            EXPECT_EQ(got, 4096);
            size_t zeros = 0;
            for (uint8_t b : buffer) {
                zeros += b == 0;
            }
            // The comparison works both ways: the zero device must give nothing but zeros, and the
            // random ones must not. 4096 random bytes that are all zero are too unlikely to
            // matter.
            EXPECT_EQ(zeros == buffer.size(), c.kind == 0);
        }
        // A write is taken in full even on the random devices, and the positioned form ignores its
        // offset.
        EXPECT_EQ(libkernel::sceKernelWrite(3, "abc", 3), 3);
        EXPECT_EQ(libkernel::sceKernelPwrite(3, "abc", 3, 10), 3);
        // A device keeps no position, so a seek to 100 succeeds but reports 0.
        EXPECT_EQ(libkernel::sceKernelLseek(3, 100, 0), 0);
        GuestStat record;
        ASSERT_EQ(libkernel::sceKernelFstat(3, &record), 0);
        EXPECT_EQ(record.st_mode, kGuestModeDevice);
        EXPECT_EQ(record.st_size, 0);
        ASSERT_EQ(libkernel::sceKernelStat(c.path, &record), 0);
        EXPECT_EQ(record.st_mode, kGuestModeDevice);
        EXPECT_EQ(libkernel::sceKernelFsync(3), KernelError(kEBADF));
        EXPECT_EQ(libkernel::sceKernelClose(3), 0);
    }
    // Only the exact names are devices.
    EXPECT_EQ(Open("/dev/zero/"), KernelError(kENOENT));
    EXPECT_EQ(Open("/DEV/ZERO"), KernelError(kENOENT));
}

TEST_F(FileNativesTest, DescriptorLimitGivesEmfileAndLeavesNothingOpen) {
    root_.Write("data/f", "x");
    std::vector<int32_t> open;
    // Numbers run from 3 to 1023, which makes 1021 opens before the table is full.
    for (int i = 0; i < 1021; ++i) {
        const int64_t fd = Open("/data/f");
        ASSERT_EQ(fd, 3 + i);
        open.push_back(static_cast<int32_t>(fd));
    }
    // Counts this process's open host descriptors. The listing itself holds one while it runs, but
    // it does so in both counts, so they stay comparable.
    const auto host_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = host_descriptors();
    EXPECT_EQ(Open("/data/f"), KernelError(kEMFILE));
    EXPECT_EQ(Open("/data"), KernelError(kEMFILE));
    EXPECT_EQ(Open("/dev/zero"), KernelError(kEMFILE));
    // A host file opened before the table was found full must be closed again, or this count would
    // grow.
    EXPECT_EQ(host_descriptors(), before);
    // The lower-level call reports the same failure as a negated host errno.
    EXPECT_EQ(guest_file_open("/data/f", 0), -EMFILE);
    // The lowest free number is taken again.
    EXPECT_EQ(libkernel::sceKernelClose(500), 0);
    EXPECT_EQ(Open("/data/f"), 500);
    // The list still holds 500, which now names the reopened file, so that descriptor is closed
    // here too.
    for (const int32_t fd : open) {
        EXPECT_EQ(libkernel::sceKernelClose(fd), 0);
    }
    EXPECT_EQ(libkernel::sceKernelClose(3), KernelError(kEBADF));
    // 1024 is one past the highest number and -1 is below the lowest; both must be refused and not
    // used as an index.
    EXPECT_EQ(libkernel::sceKernelClose(1024), KernelError(kEBADF));
    EXPECT_EQ(libkernel::sceKernelClose(-1), KernelError(kEBADF));
}

TEST_F(FileNativesTest, StandardStreamsStayUsable) {
    for (int32_t fd = 0; fd < 3; ++fd) {
        // The close reports success but leaves the stream working, as the write to 1 below proves.
        EXPECT_EQ(libkernel::sceKernelClose(fd), 0);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(libkernel::sceKernelWrite(1, "to stdout\n", 10), 10);
    // Text held back in the stdio buffer must be pushed out before the capture is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    // The streams take writes, but a seek on them is refused.
    EXPECT_EQ(libkernel::sceKernelLseek(1, 0, 0), KernelError(kEBADF));
    char byte;
    EXPECT_EQ(libkernel::sceKernelRead(1500, &byte, 1), KernelError(kEBADF));
    EXPECT_EQ(libkernel::guest_write(40, &byte, 1), -1);
    EXPECT_EQ(*errno_location(), kEBADF);
}

// A close while a call uses the entry: the number and its host descriptor stay taken until the
// call is done, so nothing opened meanwhile can take the host descriptor from under it.
TEST_F(FileNativesTest, CloseWaitsForTheCallUsingTheEntry) {
    root_.Write("data/first", "AAAA");
    root_.Write("data/second", "BBBB");
    const int32_t fd = guest_file_open("/data/first", 0);
    ASSERT_EQ(fd, 3);
    // Holding the entry stands in for a call in progress, which makes the order of events fixed
    // without a second thread.
    GuestDescriptor* held = hold_descriptor(fd);
    ASSERT_NE(held, nullptr);
    const int host = held->host_descriptor;
    // The close returns at once with success; only the freeing of the number and the host
    // descriptor is put off.
    EXPECT_EQ(guest_file_close(fd), 0);
    EXPECT_EQ(hold_descriptor(fd), nullptr);  // closed for every new call
    char byte = 0;
    EXPECT_EQ(guest_file_read(fd, &byte, 1), -EBADF);
    // A second close fails although the entry is still held, so the pending close cannot be
    // carried out twice.
    EXPECT_EQ(guest_file_close(fd), -EBADF);
    const int32_t other = guest_file_open("/data/second", 0);
    // Number 3 is still taken by the held entry, so the lowest free one is 4.
    EXPECT_EQ(other, 4);
    GuestDescriptor* other_entry = hold_descriptor(other);
    EXPECT_NE(other_entry->host_descriptor, host);
    // This hold served only to read the host descriptor; kept, it would put off any later close of
    // the second file.
    release_descriptor(other_entry);
    // Reading through the saved host number shows that it is still open and still refers to the
    // first file.
    EXPECT_EQ(pread(host, &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'A');
    release_descriptor(held);  // the last use finishes the close
    // F_GETFD fails on a closed descriptor. The check has to come before the next open, which
    // could receive the same host number.
    EXPECT_EQ(fcntl(host, F_GETFD), -1);
    // The guest number is free again only now.
    EXPECT_EQ(guest_file_open("/data/second", 0), 3);
}

// Reads racing closes and new opens: a read returns bytes of the file its number named, or
// EBADF, never bytes of a file opened meanwhile under a reused host descriptor.
TEST_F(FileNativesTest, CloseRacingReadsNeverRedirectsThem) {
    root_.Write("data/first", std::string(4096, 'A'));
    root_.Write("data/second", std::string(4096, 'B'));
    // Shared with the reader: the number it should read, or -1 to keep it idle.
    std::atomic<int32_t> target{-1};
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        std::vector<char> buffer(4096);
        while (!stop.load()) {
            const int32_t fd = target.load();
            if (fd < 0) {
                continue;
            }
            const int64_t got = guest_file_pread(fd, buffer.data(), buffer.size(), 0);
            // Only a 'B' is a wrong answer. An 'A' is the right file, zeros come from the device
            // that took over the number, and a negative result is a refused read.
            if (got > 0 && buffer[0] == 'B') {
                wrong.fetch_add(1);
            }
            // Failed reads count as well; otherwise the waits below would never end once the
            // number is closed.
            reads.fetch_add(1);
        }
    });
    for (int round = 0; round < 100; ++round) {
        const int32_t fd = guest_file_open("/data/first", 0);
        ASSERT_GE(fd, 3);
        target.store(fd);
        const int seen = reads.load();
        // Waits until the reader has finished a read since the number was published, so that the
        // close falls among reads in progress.
        while (reads.load() < seen + 1) {
        }
        ASSERT_EQ(guest_file_close(fd), 0);
        // The number goes to a device once its last use is done (then nothing can reach the
        // other file through it), the freed host descriptor to the other file.
        std::vector<int32_t> zeros;
        for (;;) {
            const int32_t zero = guest_file_open("/dev/zero", 0);
            ASSERT_GE(zero, 3);
            if (zero == fd) {
                zeros.push_back(zero);
                break;
            }
            // Opens take the lowest free number, so one below fd must be kept; closed, it would be
            // handed out again and fd never reached.
            if (zero < fd) {
                zeros.push_back(zero);  // a hole below
            } else {
                guest_file_close(zero);  // the read still holds fd
                std::this_thread::yield();
            }
        }
        // Opened only after the old host descriptor was freed, so this file is likely to receive
        // that very number, which is the case under test.
        const int32_t other = guest_file_open("/data/second", 0);
        ASSERT_GE(other, 3);
        const int after = reads.load();
        // The first read counted may have started before the second file was opened. The reads run
        // one after another, so the second must have started after it.
        while (reads.load() < after + 2) {
        }
        // The reader is idled before the numbers are closed, since they will name other files in
        // the next round.
        target.store(-1);
        ASSERT_EQ(guest_file_close(other), 0);
        // Closing the devices frees the numbers for the next round.
        for (const int32_t zero : zeros) {
            ASSERT_EQ(guest_file_close(zero), 0);
        }
    }
    stop.store(true);
    reader.join();
    // Checked after the join, so no late read is missed.
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(FileNativesTest, StatisticsCountOpensReadsWritesAndMisses) {
    root_.Write("data/f", "12345678");
    // Together with the device below this makes two opens; the missing file counts only as not
    // found.
    const int32_t d = static_cast<int32_t>(Open("/data/f", kGuestOpenReadWrite));
    char buffer[8];
    libkernel::sceKernelRead(d, buffer, 3);
    // Positioned reads count like plain ones: 3 + 8 = 11 bytes in two reads.
    libkernel::sceKernelPread(d, buffer, 8, 0);
    libkernel::sceKernelWrite(d, "x", 1);
    libkernel::sceKernelPwrite(d, "x", 1, 0);  // not counted
    libkernel::sceKernelClose(d);
    Open("/dev/zero");
    // The capture starts before the failing open because that open prints a line of its own, which
    // is part of the expected text.
    testing::internal::CaptureStdout();
    Open("/data/missing");
    print_file_statistics();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Runtime: open(/data/missing) -> not found\n"
              "Runtime: files opened=2, reads=2 (11 bytes), writes=1, not found=1\n");
}

} // namespace
