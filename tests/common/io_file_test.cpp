/*
 * Exercises HostFile on real files in a temporary folder: reading, writing, seeking, resizing,
 * mapping, moving and deleting. The tests separate three kinds of failure. Calls on a closed file
 * return zero values and log nothing, refused operations such as a bad seek return a failure and
 * log a line, and stream errors or an impossible origin end the program with code 23. Log lines
 * are checked by capturing stderr around the call, and endings in a death test's child process.
 * The last test covers GetDirectorySize.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <regex>

#include <fcntl.h>
#include <sys/mman.h>

#include "common/io_file.h"
#include "common/path_util.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Builds a pattern for the complete log line of a failed Open. Regex characters in the path are
// escaped first, "$&" being the matched character, so "file.txt" becomes "file\.txt" and its dot
// matches nothing but a dot. The error text goes in as it is.
std::string OpenFailureLine(const fs::path& path, const char* error) {
    return "^GPU \\[Common\\.Filesystem\\] <Error> io_file\\.cpp:[0-9]+ Open: Failed to open the file at "
           "path=" +
           std::regex_replace(path.string(), std::regex{R"([.^$|()\[\]{}*+?\\])"}, R"(\$&)") +
           ", error_message=" + error + "\n$";
}

TEST(HostFile, RoundTrip) {
    TempFolder temp;
    const fs::path path = temp.path() / "data.bin";
    const std::array<uint32_t, 3> words{0x11223344, 0, 0xFFFFFFFF};
    {
        HostFile file{path, HostFileAccessMode::Create};
        ASSERT_TRUE(file.IsOpen());
        // WriteSpan returns the number of elements, not bytes, while WriteString returns bytes.
        EXPECT_EQ(file.WriteSpan(std::span<const uint32_t>{words}.first(1)), 1u);
        EXPECT_EQ(file.WriteSpan(std::vector<uint32_t>{words.begin() + 1, words.end()}), 2u);
        // The explicit length of 6 keeps the zero byte and the '!' after it; a plain C string
        // would end at "tail".
        EXPECT_EQ(file.WriteString(std::string_view{"tail\0!", 6}), 6u);
        // Three words of 4 bytes and 6 bytes of text make 18.
        EXPECT_EQ(file.GetSize(), 18u);
        EXPECT_EQ(file.Tell(), 18);
        EXPECT_TRUE(file.Flush());
        EXPECT_TRUE(file.Commit());
    }
    // The writer's scope has ended, so its stream is closed before the file is opened again.
    HostFile file{path.string(), HostFileAccessMode::Read};
    ASSERT_TRUE(file.IsOpen());
    std::array<uint32_t, 3> read{};
    EXPECT_EQ(file.ReadRaw<uint32_t>(read.data(), read.size()), 3u);
    EXPECT_EQ(read, words);
    // Asking for more than is left returns the 6 remaining bytes, zero byte included.
    EXPECT_EQ(file.ReadString(100), std::string("tail\0!", 6));
    // Two bytes before the end is the zero byte in front of '!'.
    EXPECT_TRUE(file.Seek(-2, SeekOrigin::End));
    EXPECT_EQ(file.ReadString(1), std::string(1, '\0'));
    EXPECT_TRUE(file.Seek(4, SeekOrigin::Begin));
    // 4 + 8 = 12, the end of the three words and the start of "tail".
    EXPECT_TRUE(file.Seek(8, SeekOrigin::Current));
    EXPECT_EQ(file.Tell(), 12);
    EXPECT_EQ(file.ReadString(4), "tail");
}

TEST(HostFile, ResizeAndReadWrite) {
    TempFolder temp;
    const fs::path path = temp.Write("grow.bin", "abcdef");
    HostFile file{path.c_str(), HostFileAccessMode::ReadWrite};
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.SetSize(3));
    EXPECT_EQ(file.GetSize(), 3u);
    // Growing again fills with zeros: the "de" cut off by the smaller size does not come back.
    EXPECT_TRUE(file.SetSize(5));
    EXPECT_TRUE(file.Seek(0, SeekOrigin::End));
    file.WriteString("Z");
    // Closing first makes sure that buffered bytes have reached the file before it is read by
    // path.
    file.Close();
    EXPECT_EQ(TempFolder::Read(path), std::string("abc\0\0Z", 6));
}

// Mode and type are plain integers so that the table can hold values Open must refuse with EINVAL,
// such as mode 0 or type 2.
struct OpenCase {
    int32_t mode;
    int32_t type;
    bool exists;
    int error;                // 0: opens
    const char* content_after; // null: no file afterwards
};

TEST(HostFile, OpenModes) {
    // Modes 1 to 3 fail with ENOENT on a missing file. Mode 4 creates it but keeps existing
    // content, while mode 8 empties it. A refused mode leaves the file as it was.
    const OpenCase cases[] = {
        {1, 0, true, 0, "old"},       {1, 0, false, ENOENT, nullptr}, {1, 1, true, 0, "old"},
        {2, 0, true, 0, "old"},       {2, 0, false, ENOENT, nullptr}, {3, 0, false, ENOENT, nullptr},
        {4, 0, true, 0, "old"},       {4, 0, false, 0, ""},           {5, 1, false, 0, ""},
        {8, 0, true, 0, ""},          {8, 1, false, 0, ""},           {6, 0, true, EINVAL, "old"},
        {7, 0, false, EINVAL, nullptr}, {0, 0, true, EINVAL, "old"},  {1, 2, true, EINVAL, "old"},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " type " << c.type
                                        << (c.exists ? " existing" : " missing"));
        // A new folder for each case, so a file created by one case cannot exist already in the
        // next.
        TempFolder temp;
        const fs::path path = temp.path() / "file.txt";
        if (c.exists) {
            temp.Write("file.txt", "old");
        }
        HostFile file;
        testing::internal::CaptureStderr();
        const int error = file.Open(path, static_cast<HostFileAccessMode>(c.mode),
                                    static_cast<HostFileType>(c.type));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(file.IsOpen(), c.error == 0);
        if (c.error == 0) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_TRUE(std::regex_match(log, std::regex{OpenFailureLine(path, std::strerror(c.error))}))
                << log;
        }
        file.Close();
        EXPECT_EQ(fs::exists(path), c.content_after != nullptr);
        if (c.content_after) {
            EXPECT_EQ(TempFolder::Read(path), c.content_after);
        }
    }
}

// None of these calls may log or stop the program, although some of the same operations do so on
// an open file when they fail.
TEST(HostFile, ClosedFileDoesNothing) {
    HostFile file;
    char buffer[4];
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.Flush());
    EXPECT_FALSE(file.Commit());
    EXPECT_FALSE(file.SetSize(10));
    EXPECT_EQ(file.GetSize(), 0u);
    EXPECT_FALSE(file.Seek(1));
    EXPECT_EQ(file.Tell(), 0);
    EXPECT_EQ(file.ReadRaw<char>(buffer, sizeof(buffer)), 0u);
    EXPECT_EQ(file.ReadString(4), "");
    EXPECT_EQ(file.WriteString("abc"), 0u);
    file.DeleteOnClose();
    file.Close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(HostFile, ShortReads) {
    TempFolder temp;
    HostFile file{temp.Write("short.bin", "0123456789"), HostFileAccessMode::Read};
    char bytes[64];
    EXPECT_EQ(file.ReadRaw<char>(bytes, 4), 4u);
    uint32_t words[4];
    // Six bytes are left: one whole word, and the partial one is not counted.
    EXPECT_EQ(file.ReadRaw<uint32_t>(words, 4), 1u);
    // The read above ran into the end of the file, and a seek must make the stream readable again.
    ASSERT_TRUE(file.Seek(0));
    EXPECT_EQ(file.ReadString(64), "0123456789");
    // At the end of the file a read returns nothing and is not treated as a stream error.
    EXPECT_EQ(file.ReadString(64), "");
}

TEST(HostFile, FailuresAreLogged) {
    TempFolder temp;
    HostFile file{temp.Write("ro.bin", "abc"), HostFileAccessMode::Read};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.Seek(-5, SeekOrigin::Begin));
    EXPECT_FALSE(file.SetSize(1));
    const std::string log = testing::internal::GetCapturedStderr();
    // A search rather than a full match, because the captured log holds the lines of both
    // failures.
    EXPECT_TRUE(std::regex_search(
        log, std::regex{"Seek: Failed to seek the file at path=.*/ro\\.bin, offset=-5, origin=0, "
                        "ec_message=Invalid argument\n"}))
        << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex{"SetSize: Failed to resize the file at path=.*/ro\\.bin, size=1, ec_message=.+\n"}))
        << log;
}

TEST(HostFile, ReadOnlyFolderRefusesNewFiles) {
    TempFolder temp;
    const fs::path existing = temp.Write("ro/kept.bin", "kept");
    // Without write permission on the folder no new name can be created in it, but files already
    // there can still be opened. The file above must therefore be written first.
    fs::permissions(temp.path() / "ro", fs::perms{0555});
    const fs::path refused = temp.path() / "ro" / "new.bin";
    const auto try_both = [&] {
        // Root ignores permission bits, so the check needs an ordinary user. This runs in the
        // death test's child process, and the test program keeps its own rights. Exit code 2 tells
        // a failed drop from a failed check, which gives 1.
        if (!DropPrivileges()) {
            _exit(2);
        }
        HostFile reader{existing, HostFileAccessMode::Read};
        HostFile writer;
        const int error = writer.Open(refused, HostFileAccessMode::Create);
        _exit(reader.ReadString(10) == "kept" && error == EACCES && !writer.IsOpen() ? 0 : 1);
    };
    EXPECT_EXIT(try_both(), testing::ExitedWithCode(0), OpenFailureLine(refused, "Permission denied"));
    EXPECT_FALSE(fs::exists(refused));
}

TEST(HostFile, MoveKeepsTheOpenStream) {
    TempFolder temp;
    const fs::path first_path = temp.Write("first.txt", "first");
    const fs::path second_path = temp.Write("second.txt", "second");
    HostFile first{first_path, HostFileAccessMode::Read};
    HostFile moved{std::move(first)};
    EXPECT_FALSE(first.IsOpen()); // NOLINT: moved-from is a closed file
    EXPECT_EQ(moved.GetPath(), first_path);
    HostFile second{second_path, HostFileAccessMode::Read};
    // Assignment does not close the stream that `moved` held; it stays open until `second` is
    // closed or destroyed.
    moved = std::move(second);
    EXPECT_EQ(moved.ReadString(10), "second");
    // The fields were exchanged: the earlier stream now sits in `second`.
    EXPECT_EQ(second.ReadString(10), "first"); // NOLINT
}

TEST(HostFile, MappingHandles) {
    TempFolder temp;
    const fs::path path = temp.Write("map.bin", "mapped bytes");
    for (const HostFileAccessMode mode : {HostFileAccessMode::Read, HostFileAccessMode::ReadWrite}) {
        SCOPED_TRACE(static_cast<int>(mode));
        HostFile file{path, mode};
        const Platform::FileHandle handle = file.GetFileMapping();
        ASSERT_NE(handle, Platform::kInvalidFileHandle);
        // A second call must return the same handle, not open another one.
        EXPECT_EQ(file.GetFileMapping(), handle);
        // 12 is the length of "mapped bytes".
        void* view = mmap(nullptr, 12, PROT_READ, MAP_SHARED, static_cast<int>(handle), 0);
        ASSERT_NE(view, MAP_FAILED);
        EXPECT_EQ(std::string_view(static_cast<const char*>(view), 12), "mapped bytes");
        munmap(view, 12);
        file.Close();
        // Both the stream's own handle and the read-write duplicate are gone.
        EXPECT_EQ(fcntl(static_cast<int>(handle), F_GETFD), -1);
    }
}

TEST(HostFile, DeleteOnClose) {
    TempFolder temp;
    const fs::path path = temp.Write("scratch.bin", "scratch");
    {
        HostFile file{path, HostFileAccessMode::Read};
        file.DeleteOnClose();
        // The name goes away at once, but the data lives on until the open handle is closed.
        EXPECT_FALSE(fs::exists(path));
        // Still usable until closed.
        EXPECT_EQ(file.GetSize(), 7u);
        EXPECT_EQ(file.ReadString(10), "scratch");
    }
    // A file whose name now leads elsewhere is not deleted through it.
    const fs::path moved = temp.path() / "moved.bin";
    temp.Write("scratch.bin", "one");
    HostFile file{path, HostFileAccessMode::Read};
    // The open stream still belongs to the file holding "one", now under another name, while
    // `path` will lead to a new file. Deleting by name would remove the wrong one, so the request
    // must fail and leave "two" in place.
    fs::rename(path, moved);
    temp.Write("scratch.bin", "two");
    testing::internal::CaptureStderr();
    file.DeleteOnClose();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to mark the file for deletion"), std::string::npos) << log;
    EXPECT_EQ(TempFolder::Read(path), "two");
}

TEST(HostFileDeathTest, StreamErrorsStop) {
    TempFolder temp;
    const fs::path path = temp.Write("death.bin", "abc");
    // The lambdas open the file themselves, so it happens in the child process that EXPECT_EXIT
    // starts, and the stop ends that child instead of the test program.
    const auto read_write_only = [&] {
        // A file opened for appending cannot be read, which makes the read fail with EBADF.
        HostFile file{path, HostFileAccessMode::Append};
        char buffer[4];
        file.ReadRaw<char>(buffer, 4);
    };
    const auto write_read_only = [&] {
        HostFile file{path, HostFileAccessMode::Read};
        file.WriteString("x");
    };
    const auto bad_origin = [&] {
        HostFile file{path, HostFileAccessMode::Read};
        file.Seek(0, static_cast<SeekOrigin>(7));
    };
    EXPECT_EXIT(read_write_only(), testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to read file, error = Bad file descriptor");
    EXPECT_EXIT(write_read_only(), testing::ExitedWithCode(23),
                "Assertion Failed!\nFailed to write to file, error = Bad file descriptor");
    EXPECT_EXIT(bad_origin(), testing::ExitedWithCode(23), "Unreachable code!\nImpossible SeekOrigin 7");
}

TEST(HostFile, DirectorySize) {
    TempFolder temp;
    temp.Write("tree/a.bin", "123");
    temp.Write("tree/sub/b.bin", "12345");
    temp.Write("tree/sub/deeper/c.bin", "1234567");
    fs::create_directories(temp.path() / "tree" / "empty");
    // 3 + 5 + 7 = 15 bytes over all levels; the empty folder adds nothing, and a missing one
    // counts as 0.
    EXPECT_EQ(GetDirectorySize(temp.path() / "tree"), 15u);
    EXPECT_EQ(GetDirectorySize(temp.path() / "tree" / "sub"), 12u);
    EXPECT_EQ(GetDirectorySize(temp.path() / "missing"), 0u);
}

} // namespace
