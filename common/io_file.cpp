/*
 * Wraps a C stream in a movable object that owns it. Open drops whatever was held, derives the
 * fopen mode from the access mode and type, and keeps the path for later log lines. Operations on
 * a closed file return false, zero or an empty string, while asking it for a mapping handle trips
 * an assertion. System failures are logged and reported to the caller, except that element reads
 * and writes treat a stream error as fatal.
 */
#include "common/io_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "common/path_util.h"

namespace fs = std::filesystem;

namespace {

// Returns an empty string for a type or mode outside the enums, which Open reports as EINVAL
// without calling fopen.
const char* ModeString(HostFileAccessMode mode, HostFileType type) {
    const bool text = type == HostFileType::Text;
    if (type != HostFileType::Binary && !text) {
        return "";
    }
    switch (mode) {
    case HostFileAccessMode::Read:
        return text ? "r" : "rb";
    // Uses "r+" rather than "w", since "w" would empty an existing file and create a missing one.
    case HostFileAccessMode::Write:
    case HostFileAccessMode::ReadWrite:
        return text ? "r+" : "r+b";
    case HostFileAccessMode::Append:
        return text ? "a" : "ab";
    case HostFileAccessMode::ReadAppend:
        return text ? "a+" : "a+b";
    case HostFileAccessMode::Create:
        return text ? "w" : "wb";
    }
    return "";
}

int ToSeekOrigin(SeekOrigin origin) {
    switch (origin) {
    case SeekOrigin::Begin:
        return SEEK_SET;
    case SeekOrigin::Current:
        return SEEK_CUR;
    case SeekOrigin::End:
        return SEEK_END;
    }
    UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<int32_t>(origin));
}

std::string ErrnoText(int code) {
    return std::generic_category().message(code);
}

} // namespace

HostFile::HostFile(const fs::path& path_, HostFileAccessMode mode, HostFileType type,
                   HostFileShareFlag flag) {
    Open(path_, mode, type, flag);
}

HostFile::HostFile(const std::string& path_, HostFileAccessMode mode, HostFileType type,
                   HostFileShareFlag flag)
    : HostFile(std::string_view{path_}, mode, type, flag) {}

HostFile::HostFile(std::string_view path_, HostFileAccessMode mode, HostFileType type,
                   HostFileShareFlag flag) {
    // POSIX paths are bytes; the text is UTF-8 already.
    Open(fs::path{std::u8string{path_.begin(), path_.end()}}, mode, type, flag);
}

HostFile::~HostFile() {
    Close();
}

// The members start at their defaults, so the swap in the assignment leaves `other` closed and
// without a mapping.
HostFile::HostFile(HostFile&& other) noexcept {
    *this = std::move(other);
}

// Swapping hands this object's old stream to `other`. That file is therefore closed when `other`
// is closed, reopened or destroyed, not at the assignment itself.
HostFile& HostFile::operator=(HostFile&& other) noexcept {
    std::swap(stream, other.stream);
    std::swap(path, other.path);
    std::swap(access_mode, other.access_mode);
    std::swap(file_type, other.file_type);
    std::swap(mapping, other.mapping);
    return *this;
}

int HostFile::Open(const fs::path& path_, HostFileAccessMode mode, HostFileType type,
                   HostFileShareFlag flag) {
    // Must come before the members change: Close needs the old path for its log line and the old
    // access mode to decide whether the mapping handle is its own to release.
    Close();
    path = path_;
    access_mode = mode;
    file_type = type;
    (void)flag;
    // Cleared so that a code left by an earlier call is not taken for the cause of this failure.
    errno = 0;
    const char* mode_string = ModeString(mode, type);
    if (mode_string[0] == '\0') {
        errno = EINVAL;
    } else {
        stream = std::fopen(path.c_str(), mode_string);
    }
    if (!stream) {
        // Saved at once, because converting the path and logging may change errno before it is
        // returned.
        const int error = errno;
        LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}",
                  PathToUtf8(path), ErrnoText(error));
        return error;
    }
    return 0;
}

void HostFile::Close() {
    if (!stream) {
        return;
    }
    errno = 0;
    if (std::fclose(stream) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to close the file at path={}, ec_message={}",
                  PathToUtf8(path), ErrnoText(errno));
    }
    // Dropped even when fclose failed, because the stream may not be used again after that call
    // either way.
    stream = nullptr;
    // Only a read-write file holds a duplicated handle that needs its own close. In the other
    // modes the mapping is the stream's handle, which went away with fclose.
    if (access_mode == HostFileAccessMode::ReadWrite) {
        Platform::CloseFileHandle(mapping);
    }
    mapping = Platform::kInvalidFileHandle;
}

bool HostFile::Flush() const {
    if (!stream) {
        return false;
    }
    errno = 0;
    if (std::fflush(stream) != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to flush the file at path={}, ec_message={}",
                  PathToUtf8(path), ErrnoText(errno));
        return false;
    }
    return true;
}

bool HostFile::Commit() const {
    if (!stream) {
        return false;
    }
    if (const int error = Platform::CommitFile(stream); error != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to commit the file at path={}, ec_message={}",
                  PathToUtf8(path), ErrnoText(error));
        return false;
    }
    return true;
}

bool HostFile::SetSize(uint64_t size) const {
    if (!stream) {
        return false;
    }
    if (const int error = Platform::ResizeFile(stream, size); error != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUtf8(path), size, ErrnoText(error));
        return false;
    }
    return true;
}

uint64_t HostFile::GetSize() const {
    if (!stream) {
        return 0;
    }
    // Bytes still in the stream's buffer are unknown to the file system, so without this flush the
    // size would come out too small after recent writes.
    std::fflush(stream);
    // Asked of the open file rather than its name, which DeleteOnClose removes.
    uint64_t size = 0;
    if (const int error = Platform::FileSize(stream, size); error != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUtf8(path), ErrnoText(error));
        return 0;
    }
    return size;
}

bool HostFile::Seek(int64_t offset, SeekOrigin origin) const {
    const int whence = ToSeekOrigin(origin);
    if (!stream) {
        return false;
    }
    errno = 0;
    if (fseeko(stream, static_cast<off_t>(offset), whence) != 0) {
        LOG_ERROR("Common.Filesystem",
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUtf8(path), offset, static_cast<int32_t>(origin), ErrnoText(errno));
        return false;
    }
    return true;
}

int64_t HostFile::Tell() const {
    if (!stream) {
        return 0;
    }
    errno = 0;
    // A failing ftello gives -1, which is passed on. Zero can mean either a closed file or the
    // start of an open one.
    return static_cast<int64_t>(ftello(stream));
}

Platform::FileHandle HostFile::GetFileMapping() {
    // The handle is kept after the first call, so repeated calls do not make further duplicates
    // that Close would not know about.
    if (mapping != Platform::kInvalidFileHandle) {
        return mapping;
    }
    errno = 0;
    if (stream) {
        mapping = access_mode == HostFileAccessMode::ReadWrite ? Platform::DuplicateFileHandle(stream)
                                                               : Platform::StreamHandle(stream);
    }
    // Without a stream, errno still holds the 0 set above, so the message falls back to EBADF.
    ASSERT_MSG(mapping != Platform::kInvalidFileHandle, "{}",
               ErrnoText(errno != 0 ? errno : EBADF));
    return mapping;
}

void HostFile::DeleteOnClose() {
    if (!stream) {
        return;
    }
    if (const int error = Platform::DeleteFileOnClose(stream, path); error != 0) {
        LOG_ERROR("Common.Filesystem", "Failed to mark the file for deletion at path={}, ec_message={}",
                  PathToUtf8(path), ErrnoText(error));
    }
}

std::string HostFile::ReadString(size_t length) const {
    if (!stream) {
        return {};
    }
    // Allocates the full length up front, then cuts the text to what was read: asking for 100
    // bytes with 40 left returns 40 characters.
    std::string text(length, '\0');
    text.resize(ReadRaw<char>(text.data(), length));
    return text;
}

// Declared noreturn, so this relies on ASSERT_MSG ending the process; ReadRaw has no error value
// for its caller.
void HostFile::ReadFailed() const {
    ASSERT_MSG(false, "Failed to read file, error = {}", ErrnoText(errno));
}

void HostFile::WriteFailed() const {
    ASSERT_MSG(false, "Failed to write to file, error = {}", ErrnoText(errno));
}

uint64_t GetDirectorySize(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        return 0;
    }
    uint64_t total = 0;
    // The error_code overloads keep the walk from throwing. An error while iterating ends it, and
    // the total gathered so far is returned. Links to folders are not followed by default.
    for (fs::recursive_directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        // Separate from the walk's code, so that a file whose type or size cannot be read is left
        // out without stopping the loop.
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec)) {
            const uint64_t size = it->file_size(entry_ec);
            if (!entry_ec) {
                total += size;
            }
        }
    }
    return total;
}
