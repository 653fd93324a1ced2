// The disk shader store's folder: names, kinds, the ordered I/O thread, temporary files, Clear,
// and the drain at exit.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/cache_storage/blob_store.h"

namespace {

namespace fs = std::filesystem;
using Storage::BlobStore;
using Storage::BlobType;
using TestSupport::GpuLogCapture;

std::vector<uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

class BlobStoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(store.OpenAt(temp.path() / "cache", "CUSA98765")); }
    fs::path Root() const { return temp.path() / "cache" / "CUSA98765"; }

    TempFolder temp;
    BlobStore store;
};

TEST(BlobStoreClosed, SaveBeforeOpenWritesNothing) {
    TempFolder temp;
    BlobStore store;
    EXPECT_FALSE(store.Save(BlobType::Data, "profile", Bytes("x")));
    std::vector<uint8_t> out{9};
    store.Load(BlobType::Data, "profile", out);
    EXPECT_EQ(out, std::vector<uint8_t>{9}); // untouched
    EXPECT_TRUE(store.ListBlobs(BlobType::Data).empty());
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(BlobStoreClosed, TitleIdsThatCouldLeaveTheCacheFolderKeepItClosed) {
    const std::string refused[] = {"..", "../CUSA1", "CUSA/1", "CU SA", "", "CUSA.1",
                                   std::string(65, 'A'), "CUSA\\1"};
    for (const std::string& title : refused) {
        TempFolder temp;
        GpuLogCapture log("warning");
        BlobStore store;
        EXPECT_FALSE(store.OpenAt(temp.path() / "cache", title)) << title;
        EXPECT_FALSE(store.IsOpen());
        EXPECT_FALSE(fs::exists(temp.path() / "cache"));
        const auto lines = GpuLogCapture::Take();
        ASSERT_EQ(lines.size(), 1u) << title;
        EXPECT_EQ(lines[0].level, GpuLogLevel::Warning);
    }
    for (const char* title : {"CUSA98765", "UNKNOWN", "my-game_2"}) {
        TempFolder temp;
        BlobStore store;
        EXPECT_TRUE(store.OpenAt(temp.path() / "cache", title)) << title;
        EXPECT_TRUE(fs::is_directory(temp.path() / "cache" / title));
    }
}

TEST_F(BlobStoreTest, FilesAreNamedByKindAndTheLastSaveWins) {
    struct Row {
        BlobType type;
        const char* name;
        const char* file;
    };
    const Row rows[] = {
        {BlobType::Metadata, "0x00000000000000ab", "0x00000000000000ab.meta"},
        {BlobType::Spirv, "0x00000000000000ab_1", "0x00000000000000ab_1.spv"},
        {BlobType::PipelineKey, "c_0x0000000000000001", "c_0x0000000000000001.key"},
        {BlobType::Data, "profile", "profile.bin"},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(store.Save(row.type, row.name, Bytes("first")));
        EXPECT_TRUE(store.Save(row.type, row.name, Bytes("second!")));
    }
    store.WaitIdle();
    for (const Row& row : rows) {
        EXPECT_EQ(TempFolder::Read(Root() / row.file), "second!") << row.file;
        std::vector<uint8_t> out;
        store.Load(row.type, row.name, out);
        EXPECT_EQ(out, Bytes("second!"));
    }
}

// A blob not written yet is what every first start finds: it reads as empty without a word. One
// that exists and cannot be read is refused with one line.
TEST_F(BlobStoreTest, AMissingBlobLoadsEmptyQuietlyAnUnreadableOneWithOneLine) {
    GpuLogCapture log("info");
    std::vector<uint8_t> bytes{1, 2};
    std::vector<uint32_t> words{3};
    store.Load(BlobType::Data, "profile", bytes);
    EXPECT_TRUE(bytes.empty());
    store.Load(BlobType::Spirv, "0x0000000000000001_0", words);
    EXPECT_TRUE(words.empty());
    EXPECT_TRUE(GpuLogCapture::Take().empty());

    // A link to itself: present, but opening it fails.
    fs::create_symlink(Root() / "0x0000000000000001.meta", Root() / "0x0000000000000001.meta");
    bytes = {1, 2};
    store.Load(BlobType::Metadata, "0x0000000000000001", bytes);
    EXPECT_TRUE(bytes.empty());
    const auto lines = GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, GpuLogLevel::Warning);
}

TEST_F(BlobStoreTest, WordsAreTheWholeWordsOfTheFile) {
    std::string raw;
    for (int i = 0; i < 4 * 3 + 2; ++i) {
        raw.push_back(static_cast<char>(i + 1));
    }
    temp.Write(fs::path("cache") / "CUSA98765" / "odd.spv", raw);
    std::vector<uint32_t> words;
    store.Load(BlobType::Spirv, "odd", words);
    EXPECT_EQ(words, (std::vector<uint32_t>{0x04030201, 0x08070605, 0x0C0B0A09}));
}

TEST_F(BlobStoreTest, TemporaryFilesAreNotBlobsButAreCleared) {
    temp.Write(fs::path("cache") / "CUSA98765" / "a.spv", "abcd");
    temp.Write(fs::path("cache") / "CUSA98765" / "b.key", "k");
    temp.Write(fs::path("cache") / "CUSA98765" / "c.spv.tmp", "half");
    temp.Write(fs::path("cache") / "CUSA98765" / "pipeline-binaries" / "x.bin", "kept");
    EXPECT_EQ(store.ListBlobs(BlobType::Spirv), std::vector<std::string>{"a"});
    EXPECT_EQ(store.CountBlobs(BlobType::Spirv), 1u);
    EXPECT_EQ(store.CountBlobs(BlobType::PipelineKey), 1u);
    EXPECT_EQ(store.ListBlobs(BlobType::PipelineKey), std::vector<std::string>{"b"});
    std::vector<std::vector<uint8_t>> visited;
    store.ForEachBlob(BlobType::Spirv, [&](std::vector<uint8_t> b) { visited.push_back(b); });
    ASSERT_EQ(visited.size(), 1u);
    EXPECT_EQ(visited[0], Bytes("abcd"));

    GpuLogCapture log("warning");
    store.Clear();
    const auto lines = GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Pipeline cache cleared (3 files): it is rebuilt for this build");
    EXPECT_FALSE(fs::exists(Root() / "c.spv.tmp"));
    EXPECT_FALSE(fs::exists(Root() / "a.spv"));
    EXPECT_EQ(TempFolder::Read(Root() / "pipeline-binaries" / "x.bin"), "kept");
}

// Runs `read` on a thread of its own and answers whether it returned within the limit; a read
// blocked in open(2) (a FIFO without a writer) is a failure, not a hung test.
bool ReturnsInTime(const std::function<void()>& read) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([read, done] {
        read();
        done->set_value();
    }).detach();
    return finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
}

// What a damaged folder may hold where a blob belongs: each is a miss with one line, removed so
// that the blob can be written again, and never opened as a file (a FIFO would block the
// reader for ever). A link's target outside the folder is left alone.
TEST_F(BlobStoreTest, EntriesThatAreNoRegularFilesAreMissesAndRemoved) {
    const fs::path outside = temp.path() / "outside.bin";
    temp.Write("outside.bin", "kept");
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    const Row rows[] = {
        {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
        {"a link to a file elsewhere", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
        {"a dangling link", [&](const fs::path& p) { fs::create_symlink(Root() / "gone", p); }},
    };
    const struct {
        BlobType type;
        const char* ext;
    } kinds[] = {{BlobType::Metadata, ".meta"},
                 {BlobType::Spirv, ".spv"},
                 {BlobType::PipelineKey, ".key"},
                 {BlobType::Data, ".bin"}};
    for (const Row& row : rows) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(row.what) + " as " + kind.ext);
            // A store of its own for each entry: each is refused once per store.
            BlobStore fresh;
            ASSERT_TRUE(fresh.OpenAt(temp.path() / "cache", "CUSA00002"));
            const fs::path entry = fresh.Root() / (std::string("x") + kind.ext);
            row.make(entry);
            ASSERT_FALSE(HasFatalFailure());
            GpuLogCapture log("warning");
            std::vector<uint8_t> bytes{1};
            std::vector<uint32_t> words{1};
            int visits = 0;
            EXPECT_TRUE(ReturnsInTime([&] {
                fresh.Load(kind.type, "x", bytes);
                fresh.Load(kind.type, "x", words);
                fresh.ForEachBlob(kind.type, [&](std::vector<uint8_t>) { ++visits; });
            }));
            EXPECT_TRUE(bytes.empty());
            EXPECT_TRUE(words.empty());
            EXPECT_EQ(visits, 0);
            // After the refusal the entry is gone: the later reads find no file (their own
            // error line), not a second refusal.
            std::vector<std::string> refusals;
            for (const auto& line : GpuLogCapture::Take()) {
                if (line.message.find(" refused (") != std::string::npos) {
                    refusals.push_back(line.message);
                }
            }
            EXPECT_EQ(refusals.size(), 1u);
            std::error_code ec;
            EXPECT_FALSE(fs::exists(fs::symlink_status(entry, ec))) << "removed";
            // The blob can be written again in its place.
            fresh.Save(kind.type, "x", Bytes("new"));
            fresh.WaitIdle();
            fresh.Load(kind.type, "x", bytes);
            EXPECT_EQ(bytes, Bytes("new"));
            fs::remove(entry);
        }
    }
    EXPECT_EQ(TempFolder::Read(outside), "kept");
}

// Clear removes what it can: files, links, FIFOs and folders named like blobs; the pipeline
// binaries' folder stays.
TEST_F(BlobStoreTest, ClearRemovesEveryEntryButOtherFolders) {
    temp.Write(fs::path("cache") / "CUSA98765" / "a.spv", "abcd");
    temp.Write(fs::path("cache") / "CUSA98765" / "pipeline-binaries" / "x.bin", "kept");
    temp.Write("outside.bin", "kept");
    fs::create_directories(Root() / "b.meta" / "inside");
    ASSERT_EQ(mkfifo((Root() / "c.key").c_str(), 0644), 0);
    fs::create_symlink(temp.path() / "outside.bin", Root() / "d.bin");
    GpuLogCapture log("warning");
    EXPECT_TRUE(ReturnsInTime([&] { store.Clear(); }));
    const auto lines = GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Pipeline cache cleared (4 files): it is rebuilt for this build");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(Root())) {
        left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"pipeline-binaries"});
    EXPECT_EQ(TempFolder::Read(temp.path() / "outside.bin"), "kept");
}

// A FIFO where a blob's temporary file goes would block the writer's open: it is replaced.
TEST_F(BlobStoreTest, AFifoInTheWritersPlaceDoesNotStopIt) {
    ASSERT_EQ(mkfifo((Root() / "m.meta.tmp").c_str(), 0644), 0);
    store.Save(BlobType::Metadata, "m", Bytes("whole"));
    EXPECT_TRUE(ReturnsInTime([&] { store.WaitIdle(); }));
    EXPECT_EQ(TempFolder::Read(Root() / "m.meta"), "whole");
}

TEST_F(BlobStoreTest, AStopPredicateEndsTheWalk) {
    for (int i = 0; i < 4; ++i) {
        store.Save(BlobType::Metadata, "m" + std::to_string(i), Bytes("x"));
    }
    store.WaitIdle();
    int visits = 0;
    store.ForEachBlob(
        BlobType::Metadata, [&](std::vector<uint8_t>) { ++visits; }, [&] { return visits == 2; });
    EXPECT_EQ(visits, 2);
}

TEST_F(BlobStoreTest, RemoveDeletesOneRefusedBlob) {
    store.Save(BlobType::Metadata, "m", Bytes("x"));
    store.WaitIdle();
    EXPECT_TRUE(store.Remove(BlobType::Metadata, "m"));
    EXPECT_FALSE(fs::exists(Root() / "m.meta"));
    EXPECT_FALSE(store.Remove(BlobType::Metadata, "m"));
}

// A blob whose temporary file cannot be written leaves the old file and the process going.
TEST_F(BlobStoreTest, AFailedWriteKeepsTheOldBlob) {
    store.Save(BlobType::Data, "profile", Bytes("old"));
    store.WaitIdle();
    fs::create_directory(Root() / "profile.bin.tmp"); // the temporary name cannot be a file
    GpuLogCapture log("error");
    store.Save(BlobType::Data, "profile", Bytes("new"));
    store.WaitIdle();
    EXPECT_EQ(TempFolder::Read(Root() / "profile.bin"), "old");
    EXPECT_EQ(GpuLogCapture::Take().size(), 1u);
    // The store goes on with the next job.
    store.Save(BlobType::Data, "other", Bytes("ok"));
    store.WaitIdle();
    EXPECT_EQ(TempFolder::Read(Root() / "other.bin"), "ok");
}

// A writer killed at any moment leaves the old or the new whole blob, never a part of one.
TEST_F(BlobStoreTest, AKilledWriterLeavesAWholeBlob) {
    const std::vector<uint8_t> a(1 << 20, 'a');
    const std::vector<uint8_t> b(1 << 20, 'b');
    store.Save(BlobType::Spirv, "victim", a);
    store.WaitIdle();
    for (int round = 0; round < 8; ++round) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            // The parent's I/O thread is not in this process: a store of its own writes here.
            BlobStore writer;
            writer.OpenAt(temp.path() / "cache", "CUSA98765");
            for (int i = 0;; ++i) {
                writer.Save(BlobType::Spirv, "victim", (i & 1) ? a : b);
                writer.WaitIdle();
                const char done = 1;
                (void)!write(ready[1], &done, 1);
            }
        }
        close(ready[1]);
        for (int seen = 0; seen <= round;) {
            char done = 0;
            if (read(ready[0], &done, 1) == 1) {
                ++seen;
            }
        }
        kill(child, SIGKILL);
        close(ready[0]);
        int status = 0;
        waitpid(child, &status, 0);
        std::vector<uint8_t> out;
        store.Load(BlobType::Spirv, "victim", out);
        EXPECT_TRUE(out == a || out == b) << "round " << round << ": " << out.size();
    }
}

// A process that queues blobs and exits at once still leaves every one of them: the I/O thread
// drains its queue before it ends. The child opens the store through DUSKREND_GPU_USER_DIR.
TEST(BlobStoreExit, QueuedBlobsAreWrittenWhenTheProcessExits) {
    // Forked, not re-run: the child must use this test's folder. This process never touched the
    // process-wide store, so the child starts with a closed one.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempFolder temp;
    constexpr int kBlobs = 400;
    EXPECT_EXIT(
        {
            setenv("DUSKREND_GPU_USER_DIR", temp.path().c_str(), 1);
            BlobStore& store = BlobStore::Instance();
            store.Open();
            std::vector<uint8_t> payload(4096, 0x5A);
            for (int i = 0; i < kBlobs; ++i) {
                payload[0] = static_cast<uint8_t>(i);
                store.Save(BlobType::Spirv, "blob" + std::to_string(i), payload);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const fs::path root = temp.path() / "cache" / "UNKNOWN";
    int found = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_EQ(entry.path().extension(), ".spv");
        EXPECT_EQ(fs::file_size(entry.path()), 4096u);
        ++found;
    }
    EXPECT_EQ(found, kBlobs);
}

} // namespace
