#pragma once
// The disk shader store: one raw file per blob in the game's folder below the user cache folder,
// named after its key with an extension chosen by its kind. Writes are copied into jobs that
// one I/O thread writes in order, each under a ".tmp" name renamed into place, so a reader
// never sees a half-written blob. Reads are synchronous and whole-file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Storage {

enum class BlobType : uint32_t {
    Metadata = 0,
    Spirv = 1,
    PipelineKey = 2,
    Data = 3,
};

// "meta", "spv", "key", "bin"; another value is a GPU assertion stop.
std::string_view GetBlobFileExtension(BlobType type);
// Only letters, digits, '-' and '_', 1 to 64 of them: the name cannot leave the cache folder.
bool IsValidStoreFolderName(std::string_view name);

class BlobStore {
public:
    // The process-wide store, closed until Open.
    static BlobStore& Instance();

    BlobStore() = default;
    // Writes what is still queued (bounded), then ends the I/O thread.
    ~BlobStore();
    BlobStore(const BlobStore&) = delete;
    BlobStore& operator=(const BlobStore&) = delete;

    // The user cache folder joined with the game's title id ("UNKNOWN" without one).
    void Open();
    // Opens `cache_folder` / `title_id`; a title id that fails IsValidStoreFolderName or a
    // folder that cannot be created leaves the store closed, with a warning.
    bool OpenAt(const std::filesystem::path& cache_folder, std::string_view title_id);
    bool IsOpen() const { return opened.load(std::memory_order_acquire); }
    const std::filesystem::path& Root() const { return root; }

    // Queues a copy; false (nothing written) when the store is closed.
    bool Save(BlobType type, std::string_view name, std::span<const uint8_t> data);
    bool Save(BlobType type, std::string_view name, std::span<const uint32_t> words);
    // The whole file; `out` is empty when it is missing or is no regular file (a directory,
    // FIFO or link there is refused with one line and removed). Words: the whole words only.
    // A closed store leaves `out` untouched.
    void Load(BlobType type, std::string_view name, std::vector<uint8_t>& out) const;
    void Load(BlobType type, std::string_view name, std::vector<uint32_t>& out) const;
    // Removes a refused blob so that the next run does not meet it again.
    bool Remove(BlobType type, std::string_view name) const;

    uint64_t CountBlobs(BlobType type) const;
    std::vector<std::string> ListBlobs(BlobType type) const;
    // Every blob of the kind, whole, in listing order; a set `stop` returning true ends the walk.
    void ForEachBlob(BlobType type, const std::function<void(std::vector<uint8_t>)>& visit,
                     const std::function<bool()>& stop = {}) const;
    // The same with each blob's name (its file stem), so that a refused blob can be named.
    void ForEachNamedBlob(BlobType type,
                          const std::function<void(const std::string&, std::vector<uint8_t>)>& visit,
                          const std::function<bool()>& stop = {}) const;
    // Deletes the root's files, links and FIFOs and the folders named like blobs (other
    // sub-folders stay), and logs the count.
    void Clear() const;

    // Blocks until every job queued so far is written (or dropped when the store is closing).
    void WaitIdle();
    // How long the drain at shutdown may write queued jobs; later ones are dropped with a line.
    static constexpr auto kDrainLimit = std::chrono::seconds(10);

private:
    struct Job {
        std::filesystem::path path; // root / name, no extension
        BlobType type;
        std::vector<uint8_t> bytes;
    };

    enum class BlobRead { Read, Missing, Refused };
    // A blob's whole file; anything but a regular file is refused (one line) and removed.
    BlobRead ReadRegularFile(const std::filesystem::path& path, std::vector<uint8_t>& out) const;
    void RefuseEntry(const std::filesystem::path& path, const char* what) const;

    bool Queue(BlobType type, std::string_view name, const void* data, size_t size);
    void RunIoThread(std::stop_token stop);
    static void WriteJob(const Job& job);
    std::filesystem::path FilePath(BlobType type, std::string_view name) const;

    std::filesystem::path root;
    // Set once the root and the I/O thread exist; compile workers read it.
    std::atomic<bool> opened{false};

    std::mutex submit_mutex;
    std::condition_variable_any submit_cv;
    std::condition_variable idle_cv;
    uint32_t pending_jobs = 0;
    std::mutex request_mutex;
    std::deque<Job> requests;
    std::jthread io_thread;
    mutable std::mutex refused_mutex;
    mutable std::set<std::string> refused;
};

} // namespace Storage
