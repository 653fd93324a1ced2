/*
 * Stores named blobs as files in one folder per title. Save copies the bytes into a queue and
 * returns; a single I/O thread writes each job under a temporary name and renames it into place.
 * Loads and walks read the folder directly on the calling thread, so a queued blob is not found
 * until its write is done, which WaitIdle waits for. The queue and the count of pending jobs have
 * separate mutexes, and the count falls only after a write has ended.
 */
#include "video_core/cache_storage/blob_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "common/path_util.h"
#include "common/thread.h"
#include "runtime/gpu_services/gpu_services.h"

namespace Storage {

namespace fs = std::filesystem;

std::string_view GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::Metadata:
        return "meta";
    case BlobType::Spirv:
        return "spv";
    case BlobType::PipelineKey:
        return "key";
    case BlobType::Data:
        return "bin";
    }
    LOG_CRITICAL("Debug", "Unreachable code!");
    assert_fail_stop();
}

// Dots and slashes are refused, so names such as ".." or "a/b" cannot lead out of the cache
// folder. A name of 64 characters passes, one of 65 does not.
bool IsValidStoreFolderName(std::string_view name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

BlobStore& BlobStore::Instance() {
    static BlobStore store;
    return store;
}

BlobStore::~BlobStore() {
    // A store that was never opened has no thread to join. Otherwise the join waits for the
    // bounded drain of the queue, while the members the thread uses still exist.
    if (io_thread.joinable()) {
        io_thread.request_stop();
        io_thread.join();
    }
}

// A failure here is not fatal: the store stays closed, saves return false and loads leave their
// output as it was.
void BlobStore::Open() {
    if (opened) {
        return;
    }
    const GpuGameInfo& info = gpu_game_info();
    const std::string title = info.set ? info.title_id : std::string("UNKNOWN");
    std::error_code ec;
    fs::path cache;
    try {
        cache = UserPathFor(UserPathKind::Cache);
    } catch (const std::exception& e) {
        LOG_WARNING("Render", "Pipeline cache folder unavailable ({}): the disk store stays closed",
                    e.what());
        return;
    }
    OpenAt(cache, title);
}

bool BlobStore::OpenAt(const fs::path& cache_folder, std::string_view title_id) {
    // An open store keeps its first folder, whatever folder and title are passed now.
    if (opened) {
        return true;
    }
    if (!IsValidStoreFolderName(title_id)) {
        LOG_WARNING("Render",
                    "Title id \"{}\" is not a plain folder name: the disk shader store stays closed",
                    title_id);
        return false;
    }
    fs::path folder = cache_folder / fs::path(std::u8string(title_id.begin(), title_id.end()));
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (status.type() == fs::file_type::not_found || status.type() == fs::file_type::none) {
        fs::create_directories(folder, ec);
    }
    // This test alone decides, so the error of the creation above need not be checked: a folder
    // made by another process in the meantime is just as good.
    if (!fs::is_directory(folder, ec)) {
        LOG_WARNING("Render", "Disk shader store folder {} cannot be made: the store stays closed",
                    PathToUtf8(folder));
        return false;
    }
    root = std::move(folder);
    io_thread = std::jthread([this](std::stop_token stop) { RunIoThread(stop); });
    // Set last: a thread that sees `opened` also sees the finished `root`, which the other methods
    // read without a lock.
    opened.store(true, std::memory_order_release);
    return true;
}

fs::path BlobStore::FilePath(BlobType type, std::string_view name) const {
    fs::path path = root / fs::path(std::u8string(name.begin(), name.end()));
    const std::string_view ext = GetBlobFileExtension(type);
    // Replaces what follows the last dot of the name, so a name should hold none: "a.b" and "a.c"
    // would both become "a.spv".
    path.replace_extension(fs::path(std::string(".") + std::string(ext)));
    return path;
}

// The bytes are copied, so the caller may free `src` on return. True means queued, not written.
// Jobs are written in queue order, so of two saves under one name the later one stays on disk.
bool BlobStore::Queue(BlobType type, std::string_view name, const void* src, size_t size) {
    if (!opened) {
        return false;
    }
    Job job{root / fs::path(std::u8string(name.begin(), name.end())), type, {}};
    job.bytes.resize(size);
    if (size != 0) {
        std::memcpy(job.bytes.data(), src, size);
    }
    {
        std::scoped_lock lock{request_mutex};
        requests.push_back(std::move(job));
    }
    bool was_idle = false;
    {
        std::scoped_lock lock{submit_mutex};
        // The count rises after the job is in the queue, so a thread woken by it finds the job
        // there. It is raised under the mutex the thread waits with, or the wake-up could fall
        // between its test and its sleep.
        was_idle = pending_jobs++ == 0;
    }
    // A busy I/O thread takes the job without a wake-up: it works until the count is 0.
    if (was_idle) {
        submit_cv.notify_one();
    }
    return true;
}

bool BlobStore::Save(BlobType type, std::string_view name, std::span<const uint8_t> data) {
    return Queue(type, name, data.data(), data.size());
}

bool BlobStore::Save(BlobType type, std::string_view name, std::span<const uint32_t> words) {
    // The size is passed in bytes: 3 words make a 12-byte file in the host's byte order.
    return Queue(type, name, words.data(), words.size_bytes());
}

// For a SPIR-V job named "k" the bytes go to "k.spv.tmp", which then becomes "k.spv". The single
// I/O thread writes one job at a time, so two jobs never share a temporary file.
void BlobStore::WriteJob(const Job& job) {
    fs::path final_path = job.path;
    final_path.replace_extension(fs::path(std::string(".") +
                                          std::string(GetBlobFileExtension(job.type))));
    fs::path temp_path = final_path;
    temp_path += ".tmp";
    // A full disk or a failing write loses this blob only: the process goes on, the old file
    // stays, and the next run compiles what is missing.
    // A leftover under the temporary name goes first (a FIFO there would block the open); a
    // folder there makes the open fail below, and the blob is not kept.
    std::error_code ignored;
    if (fs::symlink_status(temp_path, ignored).type() != fs::file_type::directory) {
        fs::remove(temp_path, ignored);
    }
    // O_EXCL makes the open fail if something appears under the name after the removal, and
    // O_CLOEXEC keeps the descriptor out of programs the process starts.
    const int fd = ::open(temp_path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    // The stream owns the descriptor only once fdopen succeeds; before that it has to be closed
    // here.
    if (fd >= 0 && !file) {
        ::close(fd);
    }
    if (!file) {
        LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}",
                  PathToUtf8(temp_path), std::strerror(errno));
        return;
    }
    // An empty blob skips the write and still leaves an empty file.
    const size_t written =
        job.bytes.empty() ? 0 : std::fwrite(job.bytes.data(), 1, job.bytes.size(), file);
    // The flush pushes the buffered bytes out now, so a full disk shows here and not first at the
    // close.
    const bool failed = std::fflush(file) != 0 || std::ferror(file) != 0;
    // Saved before fclose, which may change errno.
    const int saved_errno = errno;
    const bool closed = std::fclose(file) == 0;
    std::error_code ec;
    if (failed || !closed || written != job.bytes.size()) {
        LOG_ERROR("Render", "Disk shader store: writing {} failed ({}); the blob is not kept",
                  PathToUtf8(final_path), std::strerror(saved_errno));
        fs::remove(temp_path, ec);
        return;
    }
    // rename(2) replaces the target atomically: readers see the old or the new whole file.
    fs::rename(temp_path, final_path, ec);
    // The rename fails when, for instance, a directory holds the final name; the temporary file is
    // then removed so it does not pile up.
    if (ec) {
        fs::remove(temp_path, ec);
    }
}

void BlobStore::RunIoThread(std::stop_token stop) {
    NameCurrentThread("Vexel:PipelineCacheIO");
    // Takes and writes one job, and answers false when the queue is empty. The queue's lock is
    // held only for the pop, so savers do not wait for the disk.
    const auto run_front = [this]() -> bool {
        std::optional<Job> job;
        {
            std::scoped_lock lock{request_mutex};
            if (requests.empty()) {
                return false;
            }
            job.emplace(std::move(requests.front()));
            requests.pop_front();
        }
        // An exception leaving the thread would end the process. Caught here, it costs one blob,
        // and the count below still falls, so WaitIdle does not hang.
        try {
            WriteJob(*job);
        } catch (const std::exception& e) {
            LOG_ERROR("Render", "Disk shader store: a write failed: {}", e.what());
        }
        {
            std::scoped_lock lock{submit_mutex};
            --pending_jobs;
        }
        idle_cv.notify_all();
        return true;
    };
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock{submit_mutex};
            // The stop token ends this wait too, so a stop request wakes an idle thread.
            submit_cv.wait(lock, stop, [this] { return pending_jobs != 0; });
        }
        // The stop is tested between jobs: a write under way is finished, and the rest is left to
        // the drain below.
        while (!stop.stop_requested() && run_front()) {
        }
    }
    // What was published last is still queued at exit: write it, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
    // The deadline is tested before each job, so the last write may run past it.
    while (std::chrono::steady_clock::now() < deadline && run_front()) {
    }
    size_t dropped = 0;
    {
        std::scoped_lock lock{request_mutex};
        dropped = requests.size();
        requests.clear();
    }
    if (dropped != 0) {
        LOG_WARNING("Render", "Disk shader store: {} queued blobs not written at exit", dropped);
        std::scoped_lock lock{submit_mutex};
        // The dropped jobs will never be counted down, so the count is cleared here; without this
        // a WaitIdle caller would wait for ever.
        pending_jobs = 0;
    }
    idle_cv.notify_all();
}

// Returns at once when nothing is pending. It says nothing about success, since failed and dropped
// jobs leave the count as well.
void BlobStore::WaitIdle() {
    std::unique_lock lock{submit_mutex};
    idle_cv.wait(lock, [this] { return pending_jobs == 0; });
}

namespace {

const char* EntryKindName(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    // The caller has ruled out regular files, so what is left after the tests above is a character
    // or block device.
    return "a device";
}

} // namespace

// A store entry that is no regular file cannot be a blob: it is said once and removed, so that
// the next write of the blob lands (a directory would refuse the rename for ever).
void BlobStore::RefuseEntry(const fs::path& path, const char* what) const {
    {
        // Two readers (the warm-up's and a lookup's) may meet it at once: one line.
        std::scoped_lock lock{refused_mutex};
        if (!refused.insert(PathToUtf8(path)).second) {
            return;
        }
    }
    LOG_WARNING("Render", "Disk shader store entry {} refused ({}): it is removed",
                PathToUtf8(path), what);
    std::error_code ec;
    // The link itself is looked at, not its target: a link to a folder is removed as a link and
    // the folder's contents stay.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (!ec && status.type() == fs::file_type::directory) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
}

// The whole file, opened without following a link and without blocking (a FIFO opens at once),
// and read only when it is a regular file.
BlobStore::BlobRead BlobStore::ReadRegularFile(const fs::path& path,
                                               std::vector<uint8_t>& out) const {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Copied at once, because later calls may overwrite errno.
        const int error = errno;
        if (error == ENOENT) {
            // A blob not written yet (every blob at a first start) is no error: it reads as empty.
            return BlobRead::Missing;
        }
        // O_NOFOLLOW on a link, or an entry this process may not read.
        RefuseEntry(path, error == ELOOP ? "a symbolic link" : std::strerror(error));
        return BlobRead::Refused;
    }
    struct stat info{};
    // Asked of the open descriptor and not of the path, so the type tested belongs to the very
    // file that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const mode_t mode = info.st_mode;
        ::close(fd);
        RefuseEntry(path, EntryKindName(mode));
        return BlobRead::Refused;
    }
    // The size is fixed here, so bytes appended after fstat are not read.
    out.resize(static_cast<size_t>(info.st_size));
    size_t got = 0;
    // One read may return less than asked for, so it repeats until the buffer is full or the file
    // ends.
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            // A failed read leaves no partial blob with the caller.
            out.clear();
            RefuseEntry(path, std::strerror(error));
            return BlobRead::Refused;
        }
        if (n == 0) {
            break; // shrunk since fstat: what is there
        }
        got += static_cast<size_t>(n);
    }
    // If fstat gave 100 bytes and only 60 were there, `out` ends with 60.
    out.resize(got);
    ::close(fd);
    return BlobRead::Read;
}

// A closed store leaves `out` untouched, while an open one empties it first, so a missing or
// refused blob gives an empty vector.
void BlobStore::Load(BlobType type, std::string_view name, std::vector<uint8_t>& out) const {
    if (!opened) {
        return;
    }
    ReadRegularFile(FilePath(type, name), out);
}

void BlobStore::Load(BlobType type, std::string_view name, std::vector<uint32_t>& out) const {
    if (!opened) {
        return;
    }
    std::vector<uint8_t> bytes;
    ReadRegularFile(FilePath(type, name), bytes);
    // Bytes beyond the last full word are dropped: a 10-byte file gives 2 words.
    out.resize(bytes.size() / sizeof(uint32_t));
    if (!out.empty()) {
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(uint32_t));
    }
}

// Also false when there was no such file. A queued save of the same blob is not cancelled and
// writes the file again.
bool BlobStore::Remove(BlobType type, std::string_view name) const {
    if (!opened) {
        return false;
    }
    std::error_code ec;
    return fs::remove(FilePath(type, name), ec);
}

namespace {

// An entry with one of the blob kinds' extensions (or a blob's ".tmp").
bool IsBlobEntryName(const fs::path& entry) {
    std::string ext = PathToUtf8(entry.extension());
    if (ext == ".tmp") {
        // For "x.spv.tmp" the stem is "x.spv", whose own extension ".spv" is then compared.
        ext = PathToUtf8(entry.stem().extension());
    }
    for (const BlobType type :
         {BlobType::Metadata, BlobType::Spirv, BlobType::PipelineKey, BlobType::Data}) {
        if (ext == std::string(".") + std::string(GetBlobFileExtension(type))) {
            return true;
        }
    }
    return false;
}

// The entry's extension carries its dot and `ext` does not, so ".spv" matches "spv". A longer
// extension with the same ending matches too, unlike in ListBlobs, which compares the whole.
bool ExtensionEndsWith(const fs::path& entry, std::string_view ext) {
    const std::string text = PathToUtf8(entry.extension());
    return text.size() >= ext.size() && text.compare(text.size() - ext.size(), ext.size(), ext) == 0;
}

} // namespace

// Counts by name without opening anything, so an entry need not be a readable blob to count. A
// folder that cannot be walked gives 0.
uint64_t BlobStore::CountBlobs(BlobType type) const {
    const std::string_view ext = GetBlobFileExtension(type);
    uint64_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (ExtensionEndsWith(it->path(), ext)) {
            ++count;
        }
    }
    return count;
}

// The names come without extension, ready to pass to Load with the same type, and in the order the
// folder yields them, which is unspecified.
std::vector<std::string> BlobStore::ListBlobs(BlobType type) const {
    std::vector<std::string> names;
    if (!opened) {
        return names;
    }
    const std::string wanted = std::string(".") + std::string(GetBlobFileExtension(type));
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (PathToUtf8(it->path().extension()) == wanted) {
            names.push_back(PathToUtf8(it->path().stem()));
        }
    }
    return names;
}

void BlobStore::ForEachBlob(BlobType type, const std::function<void(std::vector<uint8_t>)>& visit,
                            const std::function<bool()>& stop) const {
    ForEachNamedBlob(
        type, [&visit](const std::string&, std::vector<uint8_t> bytes) { visit(std::move(bytes)); },
        stop);
}

// Visits run on the calling thread, one file in memory at a time, and the visitor owns the bytes
// it gets. An empty blob is visited too.
void BlobStore::ForEachNamedBlob(
    BlobType type, const std::function<void(const std::string&, std::vector<uint8_t>)>& visit,
    const std::function<bool()>& stop) const {
    if (!opened) {
        return;
    }
    const std::string_view ext = GetBlobFileExtension(type);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Asked before each entry, matching or not, so a long walk ends soon; an empty `stop`
        // means walk to the end.
        if (stop && stop()) {
            return;
        }
        if (!ExtensionEndsWith(it->path(), ext)) {
            continue;
        }
        std::vector<uint8_t> bytes;
        // Missing covers a file removed since the walk listed it. A refused entry is skipped as
        // well, and the walk goes on.
        if (ReadRegularFile(it->path(), bytes) != BlobRead::Read) {
            continue;
        }
        visit(PathToUtf8(it->path().stem()), std::move(bytes));
    }
}

// Works on what is in the folder now: jobs still queued are not dropped and their files appear
// afterwards.
void BlobStore::Clear() const {
    if (!opened) {
        return;
    }
    uint64_t removed = 0;
    std::error_code ec;
    // Collected first: removing while the folder is walked may skip entries.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // Links are not followed, so a link to a folder counts as a plain entry and is removed.
        const fs::file_type kind = it->symlink_status(entry_ec).type();
        // Sub-folders stay (the pipeline binaries), except one named like a blob.
        if (kind != fs::file_type::directory || IsBlobEntryName(it->path())) {
            doomed.push_back(it->path());
        }
    }
    for (const fs::path& path : doomed) {
        std::error_code entry_ec;
        const bool folder = fs::symlink_status(path, entry_ec).type() == fs::file_type::directory;
        // On failure remove_all returns the largest integer and not 0, so the error is tested too.
        // A folder counts as one removal, however much it held.
        if (folder ? fs::remove_all(path, entry_ec) != 0 && !entry_ec
                   : fs::remove(path, entry_ec)) {
            ++removed;
        }
    }
    LOG_WARNING("Render", "Pipeline cache cleared ({} files): it is rebuilt for this build",
                removed);
}

} // namespace Storage
