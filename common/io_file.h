#pragma once
// A host file through the C runtime's streams, reporting failures to the GPU log
// (class "Common.Filesystem"). Used by one thread at a time.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <ranges>
#include <span>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "platform/file.h"

enum class HostFileAccessMode : int32_t {
    Read = 1,       // "rb": must exist
    Write = 2,      // "r+b": must exist, kept
    ReadWrite = 3,  // "r+b"
    Append = 4,     // "ab"
    ReadAppend = 5, // "a+b"
    Create = 8,     // "wb": created or emptied
};

enum class HostFileType : int32_t {
    Binary = 0,
    Text = 1,
};

// Windows share modes. POSIX hosts have no mandatory sharing, so the flag is
// kept but has no effect there.
enum class HostFileShareFlag : int32_t {
    NoShare = 0,
    DenyWrite = 1,
    DenyRead = 2,
    DenyNone = 3,
    DenyReadWrite = 4,
};

enum class SeekOrigin : int32_t {
    Begin = 0,
    Current = 1,
    End = 2,
};

class HostFile {
public:
    HostFile() = default;
    HostFile(const std::filesystem::path& path, HostFileAccessMode mode,
             HostFileType type = HostFileType::Binary,
             HostFileShareFlag flag = HostFileShareFlag::DenyWrite);
    HostFile(const std::string& path, HostFileAccessMode mode, HostFileType type = HostFileType::Binary,
             HostFileShareFlag flag = HostFileShareFlag::DenyWrite);
    HostFile(std::string_view path, HostFileAccessMode mode, HostFileType type = HostFileType::Binary,
             HostFileShareFlag flag = HostFileShareFlag::DenyWrite);
    HostFile(const char* path, HostFileAccessMode mode, HostFileType type = HostFileType::Binary,
             HostFileShareFlag flag = HostFileShareFlag::DenyWrite)
        : HostFile(std::string_view{path}, mode, type, flag) {}
    ~HostFile();

    HostFile(HostFile&& other) noexcept;
    HostFile& operator=(HostFile&& other) noexcept;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;

    // 0 on success, else the errno value (the failure is logged).
    int Open(const std::filesystem::path& path, HostFileAccessMode mode,
             HostFileType type = HostFileType::Binary,
             HostFileShareFlag flag = HostFileShareFlag::DenyWrite);
    void Close();

    bool IsOpen() const {
        return stream != nullptr;
    }
    const std::filesystem::path& GetPath() const {
        return path;
    }
    HostFileAccessMode GetAccessMode() const {
        return access_mode;
    }
    HostFileType GetType() const {
        return file_type;
    }

    bool Flush() const;
    // Flushes and forces the data to the disk.
    bool Commit() const;
    bool SetSize(uint64_t size) const;
    // Includes bytes still buffered in the stream.
    uint64_t GetSize() const;
    bool Seek(int64_t offset, SeekOrigin origin = SeekOrigin::Begin) const;
    int64_t Tell() const;
    // The handle to map the file with; made once. A read-write file gets its own
    // handle, closed with the file.
    Platform::FileHandle GetFileMapping();
    // The file disappears once it is closed.
    void DeleteOnClose();

    // Elements read; fewer at the end of the file. A stream error stops the process.
    template <typename T>
    size_t ReadRaw(void* data, size_t count) const {
        if (!stream) {
            return 0;
        }
        const size_t read = std::fread(data, sizeof(T), count, stream);
        if (std::ferror(stream)) [[unlikely]] {
            ReadFailed();
        }
        return read;
    }

    std::string ReadString(size_t length) const;

    // Elements written, 0 when closed; flushes. A stream error stops the process.
    // Takes any contiguous range: a span, a vector, an array.
    template <std::ranges::contiguous_range Range>
    size_t WriteSpan(const Range& data) const {
        using T = std::ranges::range_value_t<Range>;
        if (!stream) {
            return 0;
        }
        const size_t written = std::fwrite(std::ranges::data(data), sizeof(T), std::ranges::size(data), stream);
        std::fflush(stream);
        if (std::ferror(stream)) [[unlikely]] {
            WriteFailed();
        }
        return written;
    }

    size_t WriteString(std::string_view text) const {
        return WriteSpan(std::span<const char>{text.data(), text.size()});
    }

private:
    [[noreturn]] void ReadFailed() const;
    [[noreturn]] void WriteFailed() const;

    std::FILE* stream = nullptr;
    std::filesystem::path path;
    HostFileAccessMode access_mode{};
    HostFileType file_type{};
    Platform::FileHandle mapping = Platform::kInvalidFileHandle;
};

// Total size of the regular files below `folder`; 0 when it does not exist.
uint64_t GetDirectorySize(const std::filesystem::path& folder);
