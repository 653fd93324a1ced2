#include "video_core/cache_storage/blob_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "common/assert.h"
#include "common/gpu_log.h"
#include "common/io_file.h"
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
    if (io_thread.joinable()) {
        io_thread.request_stop();
        io_thread.join();
    }
}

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
    if (!fs::is_directory(folder, ec)) {
        LOG_WARNING("Render", "Disk shader store folder {} cannot be made: the store stays closed",
                    PathToUtf8(folder));
        return false;
    }
    root = std::move(folder);
    io_thread = std::jthread([this](std::stop_token stop) { RunIoThread(stop); });
    opened.store(true, std::memory_order_release);
    return true;
}

fs::path BlobStore::FilePath(BlobType type, std::string_view name) const {
    fs::path path = root / fs::path(std::u8string(name.begin(), name.end()));
    const std::string_view ext = GetBlobFileExtension(type);
    path.replace_extension(fs::path(std::string(".") + std::string(ext)));
    return path;
}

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
    return Queue(type, name, words.data(), words.size_bytes());
}

void BlobStore::WriteJob(const Job& job) {
    fs::path final_path = job.path;
    final_path.replace_extension(fs::path(std::string(".") +
                                          std::string(GetBlobFileExtension(job.type))));
    fs::path temp_path = final_path;
    temp_path += ".tmp";
    // A full disk or a failing write loses this blob only: the process goes on, the old file
    // stays, and the next run compiles what is missing.
    std::FILE* file = std::fopen(temp_path.c_str(), "wb");
    if (!file) {
        LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}",
                  PathToUtf8(temp_path), std::strerror(errno));
        return;
    }
    const size_t written =
        job.bytes.empty() ? 0 : std::fwrite(job.bytes.data(), 1, job.bytes.size(), file);
    const bool failed = std::fflush(file) != 0 || std::ferror(file) != 0;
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
    if (ec) {
        fs::remove(temp_path, ec);
    }
}

void BlobStore::RunIoThread(std::stop_token stop) {
    NameCurrentThread("Vexel:PipelineCacheIO");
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
            submit_cv.wait(lock, stop, [this] { return pending_jobs != 0; });
        }
        while (!stop.stop_requested() && run_front()) {
        }
    }
    // What was published last is still queued at exit: write it, within a bound.
    const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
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
        pending_jobs = 0;
    }
    idle_cv.notify_all();
}

void BlobStore::WaitIdle() {
    std::unique_lock lock{submit_mutex};
    idle_cv.wait(lock, [this] { return pending_jobs == 0; });
}

namespace {

// A blob not written yet (every blob at a first start) is no error: it reads as empty.
bool Present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) || ec;
}

} // namespace

void BlobStore::Load(BlobType type, std::string_view name, std::vector<uint8_t>& out) const {
    if (!opened) {
        return;
    }
    const fs::path path = FilePath(type, name);
    if (!Present(path)) {
        out.clear();
        return;
    }
    const HostFile file(path, HostFileAccessMode::Read);
    out.resize(static_cast<size_t>(file.GetSize()));
    if (file.IsOpen() && !out.empty()) {
        out.resize(file.ReadRaw<uint8_t>(out.data(), out.size()));
    }
}

void BlobStore::Load(BlobType type, std::string_view name, std::vector<uint32_t>& out) const {
    if (!opened) {
        return;
    }
    const fs::path path = FilePath(type, name);
    if (!Present(path)) {
        out.clear();
        return;
    }
    const HostFile file(path, HostFileAccessMode::Read);
    out.resize(static_cast<size_t>(file.GetSize() / sizeof(uint32_t)));
    if (file.IsOpen() && !out.empty()) {
        out.resize(file.ReadRaw<uint32_t>(out.data(), out.size()));
    }
}

bool BlobStore::Remove(BlobType type, std::string_view name) const {
    if (!opened) {
        return false;
    }
    std::error_code ec;
    return fs::remove(FilePath(type, name), ec);
}

namespace {

bool ExtensionEndsWith(const fs::path& entry, std::string_view ext) {
    const std::string text = PathToUtf8(entry.extension());
    return text.size() >= ext.size() && text.compare(text.size() - ext.size(), ext.size(), ext) == 0;
}

} // namespace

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
    if (!opened) {
        return;
    }
    const std::string_view ext = GetBlobFileExtension(type);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (stop && stop()) {
            return;
        }
        if (!ExtensionEndsWith(it->path(), ext)) {
            continue;
        }
        const HostFile file(it->path(), HostFileAccessMode::Read);
        if (!file.IsOpen()) {
            continue;
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(file.GetSize()));
        if (!bytes.empty()) {
            bytes.resize(file.ReadRaw<uint8_t>(bytes.data(), bytes.size()));
        }
        visit(std::move(bytes));
    }
}

void BlobStore::Clear() const {
    if (!opened) {
        return;
    }
    uint64_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (it->is_regular_file(entry_ec) && fs::remove(it->path(), entry_ec)) {
            ++removed;
        }
    }
    LOG_WARNING("Render", "Pipeline cache cleared ({} files): it is rebuilt for this build",
                removed);
}

} // namespace Storage
