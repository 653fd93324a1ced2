/*
 * Encodes the binaries of a pipeline into checksummed byte blocks, stores them through a temporary
 * file and a rename, and reads them back with full checks. A load goes from the whole file through
 * the checksum and field parser to a match of prefix and keys, then fetches the data of reference
 * entries from shared files. A save runs the other way and must write the shared files before the
 * file that refers to them. The writer and the parser have to keep the same field order and
 * limits. The counters and the folder index are shared by the whole process.
 */
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_binary_file.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"

namespace Vulkan {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kSaveEmbeddedBit = 1ull << 61;
// Data length + bytes so far + key length above this would take a kind-1 file past 64 MiB.
constexpr uint64_t kMaxRunningSize = 0x3FFFFF0;

// Both the writer and the parser refuse a key of 0 bytes or of more than 32.
bool KeySizeOk(size_t size) {
    return size >= 1 && size <= kPipelineBinaryMaxKey;
}

// One hash serves as the file checksum, as the data hash in reference entries and as the name of
// shared files, so changing it makes stored files unreadable.
uint64_t BinaryFileHash(BinaryBytes bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

// The lowest byte goes first whatever the host's byte order: 0x31425047 is written as 47 50 42 31,
// which reads "GPB1" in the file.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void Put64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

void PutBytes(std::vector<uint8_t>& out, BinaryBytes bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Front-to-back reader of the body; every read first checks that enough bytes remain.
struct BodyReader {
    BinaryBytes body;
    size_t pos = 0;

    // Hands out a view into the body, not a copy. pos never exceeds the body size, so the
    // subtraction cannot wrap, whereas pos + n could for a huge n. On failure neither pos nor out
    // changes.
    bool Take(size_t n, BinaryBytes& out) {
        if (n > body.size() - pos) {
            return false;
        }
        out = body.subspan(pos, n);
        pos += n;
        return true;
    }
    bool U32(uint32_t& v) {
        BinaryBytes b;
        if (!Take(4, b)) {
            return false;
        }
        v = 0;
        // Starts at the last byte because the lowest one is stored first; 47 50 42 31 becomes
        // 0x31425047 again.
        for (int i = 3; i >= 0; --i) {
            v = (v << 8) | b[i];
        }
        return true;
    }
    bool U64(uint64_t& v) {
        BinaryBytes b;
        if (!Take(8, b)) {
            return false;
        }
        v = 0;
        for (int i = 7; i >= 0; --i) {
            v = (v << 8) | b[i];
        }
        return true;
    }
    // Reads a 32-bit length and then that many bytes, copied so that they outlive the file buffer.
    // A failure can leave pos behind the length, so the caller has to give up on the body instead
    // of reading on.
    bool Sized(size_t min, size_t max, std::vector<uint8_t>& out) {
        uint32_t size = 0;
        BinaryBytes b;
        if (!U32(size) || size < min || size > max || !Take(size, b)) {
            return false;
        }
        out.assign(b.begin(), b.end());
        return true;
    }
};

// Two digits per byte with leading zeros kept, so the bytes 0a ff give "0aff" and different keys
// cannot share a text.
std::string BinaryKeyHex(BinaryBytes bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        fmt::format_to(std::back_inserter(text), "{:02x}", b);
    }
    return text;
}

bool SameBinaryBytes(BinaryBytes a, BinaryBytes b) {
    // The data pointer of an empty span may be null, which memcmp must not be given even for a
    // length of 0.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

using PrefixedIndex = std::unordered_multimap<std::string, std::pair<fs::path, uint64_t>>;

// The mutex covers both the lookup of a folder and the building of its index.
struct PrefixedIndexes {
    std::mutex mutex;
    std::map<fs::path, PrefixedIndex> folders;
};

PrefixedIndexes& Indexes() {
    static PrefixedIndexes indexes;
    return indexes;
}

// Indexes names made of 16 hexadecimal digits, an underscore and the key text:
// "00000000000000ab_0aff.bin" is stored under "0aff" with prefix 0xab. The contents are not read
// here; a load checks them later. A folder that cannot be listed gives an empty index, and an
// error midway keeps what was found so far.
PrefixedIndex BuildPrefixedIndex(const fs::path& folder) {
    PrefixedIndex index;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.extension() != ".bin") {
            continue;
        }
        const std::string stem = path.stem().string();
        // 18 characters are the 16 digits, the underscore and at least one character of key. A
        // name that is only key digits has no underscore at index 16 and is passed over.
        if (stem.size() < 18 || stem[16] != '_') {
            continue;
        }
        uint64_t prefix = 0;
        bool hex = true;
        for (size_t i = 0; i < 16 && hex; ++i) {
            const char c = stem[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            hex = digit >= 0;
            prefix = (prefix << 4) | static_cast<uint64_t>(digit < 0 ? 0 : digit);
        }
        if (hex) {
            // The key text is kept as spelled, and lookups use lower-case digits, so the case of
            // this part matters although the prefix may use either.
            index.emplace(stem.substr(17), std::make_pair(path, prefix));
        }
    }
    return index;
}

} // namespace

PipelineBinaryStats& PipelineBinaryCounters() {
    static PipelineBinaryStats stats;
    return stats;
}

void PrintPipelineBinaryStats() {
    const PipelineBinaryStats& s = PipelineBinaryCounters();
    // Average in milliseconds from a nanosecond total: 3,000,000 over 2 calls gives 1.5. A count
    // of 0 is replaced by 1 to avoid dividing by zero.
    const auto each = [](uint64_t time, uint64_t count) {
        return static_cast<double>(time) / 1'000'000.0 / static_cast<double>(count ? count : 1);
    };
    std::printf("Pipeline binary cache: %llu hits, %llu compiled, %llu rejected, %llu saved, "
                "%llu cache errors (restore %.3f ms, compile %.3f ms each)\n",
                static_cast<unsigned long long>(s.hits.load()),
                static_cast<unsigned long long>(s.compiled.load()),
                static_cast<unsigned long long>(s.rejected.load()),
                static_cast<unsigned long long>(s.saved.load()),
                static_cast<unsigned long long>(s.cache_errors.load()),
                each(s.restore_time.load(), s.restore_count.load()),
                each(s.compile_time.load(), s.compile_count.load()));
    std::printf("Pipeline binaries: %llu shared binaries written, %llu already shared\n",
                static_cast<unsigned long long>(s.shared_written.load()),
                static_cast<unsigned long long>(s.already_shared.load()));
    std::fflush(stdout);
}

// Field order is magic, kind, prefix, global key, pipeline key, entry count, entries, checksum,
// with a 32-bit length before each key and each embedded data block. With a 32-byte global key and
// a 16-byte pipeline key the part before the entries takes 76 bytes; one reference entry with a
// 32-byte key adds 44 and the checksum 8, 128 in all.
std::vector<uint8_t> SerializePipelineBinaries(BinaryBytes global_key, BinaryBytes pipeline_key,
                                               uint64_t name_prefix,
                                               std::span<const PipelineBinaryEntry> entries,
                                               uint32_t kind) {
    if (!KeySizeOk(global_key.size()) || !KeySizeOk(pipeline_key.size()) || entries.empty() ||
        entries.size() > kPipelineBinaryMaxEntries) {
        return {};
    }
    std::vector<uint8_t> out;
    Put32(out, kPipelineBinaryMagic);
    Put32(out, kind);
    Put64(out, name_prefix);
    Put32(out, static_cast<uint32_t>(global_key.size()));
    PutBytes(out, global_key);
    Put32(out, static_cast<uint32_t>(pipeline_key.size()));
    PutBytes(out, pipeline_key);
    Put32(out, static_cast<uint32_t>(entries.size()));
    const bool embedded = kind == kPipelineBinaryEmbedded;
    for (const PipelineBinaryEntry& entry : entries) {
        if (!KeySizeOk(entry.key.size())) {
            return {};
        }
        if (embedded && (entry.data.empty() || entry.data.size() > kPipelineBinaryMaxFile)) {
            return {};
        }
        const uint64_t data_size = embedded ? entry.data.size() : 0;
        // The limit leaves 16 bytes for what is not in the sum: two 4-byte lengths and the 8-byte
        // checksum. 0x3FFFFF0 + 16 is exactly the 0x4000000 that the parser still accepts.
        if (data_size + out.size() + entry.key.size() > kMaxRunningSize) {
            return {};
        }
        Put32(out, static_cast<uint32_t>(entry.key.size()));
        PutBytes(out, entry.key);
        if (embedded) {
            Put32(out, static_cast<uint32_t>(entry.data.size()));
            PutBytes(out, entry.data);
        } else {
            // The hash is taken from the data itself and entry.data_hash is not looked at, so the
            // caller must supply the data for a reference file too.
            Put64(out, BinaryFileHash(entry.data));
        }
    }
    // The argument is evaluated before Put64 appends anything, so the checksum covers all bytes
    // before it and not itself.
    Put64(out, BinaryFileHash(out));
    return out;
}

// The result counts only when valid is true: an early return can leave some fields filled in. The
// checksum is compared before any field is read, so a cut or altered file normally stops there.
PipelineBinaryFile ParsePipelineBinaryFile(BinaryBytes bytes) {
    PipelineBinaryFile file;
    if (bytes.size() < 8 || bytes.size() > kPipelineBinaryMaxFile) {
        return file;
    }
    const BinaryBytes body = bytes.first(bytes.size() - 8);
    BodyReader tail{bytes.last(8)};
    uint64_t checksum = 0;
    if (!tail.U64(checksum) || checksum != BinaryFileHash(body)) {
        return file;
    }
    BodyReader r{body};
    uint32_t magic = 0;
    uint32_t count = 0;
    if (!r.U32(magic) || magic != kPipelineBinaryMagic || !r.U32(file.kind) ||
        (file.kind != kPipelineBinaryEmbedded && file.kind != kPipelineBinaryReferences) ||
        !r.U64(file.name_prefix) || !r.Sized(1, kPipelineBinaryMaxKey, file.global_key) ||
        !r.Sized(1, kPipelineBinaryMaxKey, file.pipeline_key) || !r.U32(count) || count < 1 ||
        count > kPipelineBinaryMaxEntries) {
        return file;
    }
    // The count is already known to be 1 to 32, which bounds this allocation.
    file.entries.resize(count);
    for (PipelineBinaryEntry& entry : file.entries) {
        if (!r.Sized(1, kPipelineBinaryMaxKey, entry.key)) {
            return file;
        }
        // Embedded data has at least one byte, while a reference entry gets only its hash and
        // keeps empty data. LoadPipelineBinaries tells the two apart by that.
        const bool ok = file.kind == kPipelineBinaryEmbedded
                            ? r.Sized(1, kPipelineBinaryMaxFile, entry.data)
                            : r.U64(entry.data_hash);
        if (!ok) {
            return file;
        }
    }
    // Bytes left over after the last entry make the file invalid even though its checksum matched.
    file.valid = r.pos == body.size();
    return file;
}

std::optional<std::vector<PipelineBinaryEntry>> DecodePipelineBinaries(BinaryBytes bytes,
                                                                       BinaryBytes global_key,
                                                                       BinaryBytes pipeline_key,
                                                                       uint64_t expected_prefix) {
    if (!KeySizeOk(global_key.size()) || !KeySizeOk(pipeline_key.size())) {
        return std::nullopt;
    }
    PipelineBinaryFile file = ParsePipelineBinaryFile(bytes);
    // File names are not relied on: the prefix and both keys stored inside must match, so a file
    // written under another global key is treated as missing.
    if (!file.valid || file.name_prefix != expected_prefix ||
        !SameBinaryBytes(file.global_key, global_key) || !SameBinaryBytes(file.pipeline_key, pipeline_key)) {
        return std::nullopt;
    }
    return std::move(file.entries);
}

std::optional<std::vector<uint8_t>> ReadWholeFile(const fs::path& path) {
    // Opened at the end so that tellg gives the size. A failed tellg returns -1, which the lower
    // bound below rejects.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        return std::nullopt;
    }
    const std::streamoff size = in.tellg();
    if (size < 1 || static_cast<uint64_t>(size) > kPipelineBinaryMaxFile) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    // If the file got shorter after its size was taken, the read comes up short and the whole load
    // fails.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        return std::nullopt;
    }
    return bytes;
}

bool WriteFileAtomic(const fs::path& target, BinaryBytes bytes) {
    if (bytes.empty() || bytes.size() > kPipelineBinaryMaxFile) {
        return false;
    }
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) {
            return false;
        }
    }
    static std::atomic<uint64_t> counter{0};
    const uint64_t clock = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    fs::path temp = target;
    // The temporary file lies beside the target so that the rename stays within one folder. The
    // counter separates threads that read the same clock value, and the ".tmp" ending keeps
    // leftovers out of the listings, which take only ".bin".
    temp += fmt::format(".{}.{}.tmp", clock, counter.fetch_add(1));
    {
        std::FILE* file = std::fopen(temp.c_str(), "wb");
        if (!file) {
            return false;
        }
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                             std::fflush(file) == 0;
        // Closed even after a failed write to release the handle; its result counts as well, since
        // buffered data can still fail to be written at this point.
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed) {
            fs::remove(temp, ec);
            return false;
        }
    }
    // rename(2) replaces the target in one step: readers see the old or the new whole file.
    fs::rename(temp, target, ec);
    if (ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

fs::path CanonicalBinaryPath(const fs::path& folder, BinaryBytes pipeline_key) {
    return folder / (BinaryKeyHex(pipeline_key) + ".bin");
}

// The name is a hash over the global key, the binary key and the data hash, so saving and loading
// arrive at the same path from the entry alone. Pipelines with an identical binary under one
// global key share one file.
fs::path SharedBinaryPath(const fs::path& folder, BinaryBytes global_key, BinaryBytes binary_key,
                          uint64_t data_hash) {
    std::vector<uint8_t> named;
    PutBytes(named, global_key);
    PutBytes(named, binary_key);
    Put64(named, data_hash);
    return folder / "shared" / fmt::format("{:016x}.bin", BinaryFileHash(named));
}

std::vector<std::pair<fs::path, uint64_t>> PrefixedBinaryCandidates(const fs::path& folder,
                                                                    BinaryBytes pipeline_key) {
    PrefixedIndexes& indexes = Indexes();
    const std::string hex = BinaryKeyHex(pipeline_key);
    std::vector<std::pair<fs::path, uint64_t>> candidates;
    std::scoped_lock lock{indexes.mutex};
    auto it = indexes.folders.find(folder);
    if (it == indexes.folders.end()) {
        // Built under the lock, so a second thread asking for the same folder waits instead of
        // listing it again. Files added later do not appear in this index.
        it = indexes.folders.emplace(folder, BuildPrefixedIndex(folder)).first;
    }
    const auto [first, last] = it->second.equal_range(hex);
    for (auto c = first; c != last; ++c) {
        // Copied out so that the caller can use the list after the lock is released.
        candidates.push_back(c->second);
    }
    return candidates;
}

std::optional<std::vector<PipelineBinaryEntry>> LoadPipelineBinaries(const fs::path& path,
                                                                      BinaryBytes global_key,
                                                                      BinaryBytes pipeline_key,
                                                                      uint64_t expected_prefix) {
    const std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(path);
    if (!bytes) {
        return std::nullopt;
    }
    std::optional<std::vector<PipelineBinaryEntry>> entries =
        DecodePipelineBinaries(*bytes, global_key, pipeline_key, expected_prefix);
    if (!entries) {
        return std::nullopt;
    }
    for (PipelineBinaryEntry& entry : *entries) {
        if (!entry.data.empty()) {
            continue;
        }
        // A shared file is a one-entry embedded file; its own prefix is 0.
        const fs::path shared = SharedBinaryPath(path.parent_path(), global_key, entry.key,
                                                 entry.data_hash);
        std::optional<std::vector<PipelineBinaryEntry>> one =
            LoadPipelineBinaries(shared, global_key, entry.key, 0);
        // The shared file's name is only a hash, so the entry's key and the hash of the data are
        // checked again before the data is used.
        if (!one || one->size() != 1 || !SameBinaryBytes((*one)[0].key, entry.key) ||
            (*one)[0].data.empty() || BinaryFileHash((*one)[0].data) != entry.data_hash) {
            return std::nullopt;
        }
        entry.data = std::move((*one)[0].data);
    }
    return entries;
}

bool SavePipelineBinaries(const fs::path& path, BinaryBytes global_key, BinaryBytes pipeline_key,
                          uint64_t name_prefix, std::span<const PipelineBinaryEntry> entries) {
    if (gpu_disabled_optimizations_mask() & kSaveEmbeddedBit) {
        const std::vector<uint8_t> bytes = SerializePipelineBinaries(
            global_key, pipeline_key, name_prefix, entries, kPipelineBinaryEmbedded);
        // An empty result means the serializer refused the input; nothing is written then and a
        // file already at the path stays as it was.
        return !bytes.empty() && WriteFileAtomic(path, bytes);
    }
    return SavePipelineBinariesShared(path, global_key, pipeline_key, name_prefix, entries);
}

// Shared files come first and the reference file last, so a failure on the way leaves the old file
// at the path in place and never a new one pointing to data that was not written.
bool SavePipelineBinariesShared(const fs::path& path, BinaryBytes global_key,
                                BinaryBytes pipeline_key, uint64_t name_prefix,
                                std::span<const PipelineBinaryEntry> entries) {
    PipelineBinaryStats& stats = PipelineBinaryCounters();
    const fs::path folder = path.parent_path();
    for (const PipelineBinaryEntry& entry : entries) {
        const uint64_t hash = BinaryFileHash(entry.data);
        const fs::path shared = SharedBinaryPath(folder, global_key, entry.key, hash);
        const std::optional<std::vector<PipelineBinaryEntry>> present =
            LoadPipelineBinaries(shared, global_key, entry.key, 0);
        // Compares the stored data byte for byte. A shared file that is missing, damaged or
        // different is written anew below.
        if (present && present->size() == 1 && SameBinaryBytes((*present)[0].data, entry.data)) {
            stats.already_shared.fetch_add(1);
            continue;
        }
        const std::vector<uint8_t> bytes = SerializePipelineBinaries(
            global_key, entry.key, 0, std::span(&entry, 1), kPipelineBinaryEmbedded);
        if (bytes.empty() || !WriteFileAtomic(shared, bytes)) {
            return false;
        }
        stats.shared_written.fetch_add(1);
        // Counts the size of the whole shared file, keys and checksum included; the conversion
        // below uses it to work out the space gained.
        stats.shared_bytes.fetch_add(bytes.size());
    }
    const std::vector<uint8_t> bytes = SerializePipelineBinaries(
        global_key, pipeline_key, name_prefix, entries, kPipelineBinaryReferences);
    return !bytes.empty() && WriteFileAtomic(path, bytes);
}

std::pair<uint64_t, uint64_t> ConvertPipelineBinariesToShared(const fs::path& folder,
                                                              const std::function<bool()>& stop) {
    PipelineBinaryStats& stats = PipelineBinaryCounters();
    uint64_t converted = 0;
    int64_t freed = 0;
    std::error_code ec;
    // The listing does not descend, so the files in "shared" are not visited. A file replaced
    // during the walk that turns up again is now a reference file and is skipped, which also lets
    // a stopped conversion be resumed by a later call.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Asked before each folder entry, so a stop takes effect between files; an empty function
        // means run to the end.
        if (stop && stop()) {
            break;
        }
        std::error_code entry_ec;
        if (it->path().extension() != ".bin" || !it->is_regular_file(entry_ec)) {
            continue;
        }
        const std::optional<std::vector<uint8_t>> bytes = ReadWholeFile(it->path());
        if (!bytes) {
            continue;
        }
        const PipelineBinaryFile file = ParsePipelineBinaryFile(*bytes);
        if (!file.valid || file.kind != kPipelineBinaryEmbedded) {
            continue;
        }
        const uint64_t shared_before = stats.shared_bytes.load();
        // On failure the embedded file stays as it is and can still be loaded.
        if (!SavePipelineBinariesShared(it->path(), file.global_key, file.pipeline_key,
                                        file.name_prefix, file.entries)) {
            continue;
        }
        const uint64_t new_size = fs::file_size(it->path(), entry_ec);
        const uint64_t growth = stats.shared_bytes.load() - shared_before;
        ++converted;
        // Old size minus the reference file minus newly written shared bytes. With the 128-byte
        // reference file above and 100,000 data bytes, the embedded file has 100,124 bytes and its
        // shared file 100,140: the change is -144 if the shared file is new and 99,996 if it
        // already existed. Hence the signed sum.
        const int64_t change = static_cast<int64_t>(bytes->size()) -
                               static_cast<int64_t>(entry_ec ? 0 : new_size) -
                               static_cast<int64_t>(growth);
        freed += change;
    }
    // A folder with few duplicates can grow overall; that is reported as 0 bytes freed.
    return {converted, freed > 0 ? static_cast<uint64_t>(freed) : 0};
}

} // namespace Vulkan
