/*
 * Checks setup::sha256_file_hex against answers that don't come from it: generated files are
 * hashed a second time by the sha256sum program through RunTool, and one published vector is
 * written out as a literal. The files live in a TempFolder, and a path that cannot be read must
 * give an empty string instead of a digest.
 */
#include <gtest/gtest.h>

#include <random>

#include "setup/core/sha256_file.h"
#include "tests/setup/setup_test_support.h"

namespace {

std::string Sha256sumOf(const std::string& path) {
    int status = -1;
    // The tool prints the 64 hex digits first and the path after them, so the first 64 characters
    // are the digest. The path stands in single quotes and must not hold one itself.
    const std::string out = RunTool(std::string{SHA256SUM} + " -b -- '" + path + "'", &status);
    EXPECT_EQ(status, 0) << out;
    return out.substr(0, 64);
}

TEST(SetupSha256, DigestsOfGeneratedFilesEqualSha256sums) {
    ASSERT_TRUE(std::filesystem::is_regular_file(SHA256SUM)) << "sha256sum is needed: " << SHA256SUM;
    TempFolder folder;
    // The fixed seed gives the same bytes in every run.
    std::mt19937 random{7};
    // Sizes around the 64-byte block, the 55/56-byte padding edge and the 1 MiB read piece.
    const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 1000, 1048575, 1048576, 1048577, 3 * 1048576 + 17};
    for (size_t size : sizes) {
        std::string bytes(size, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        const std::string path = Str(folder.Write("file-" + std::to_string(size), bytes));
        const std::string digest = setup::sha256_file_hex(path);
        EXPECT_EQ(digest.size(), 64u) << size;
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << size;
        EXPECT_EQ(digest, Sha256sumOf(path)) << size;
    }
    // The standard test vector, to be independent of the tool too.
    EXPECT_EQ(setup::sha256_file_hex(Str(folder.Write("abc", "abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SetupSha256, UnreadableFilesGiveEmpty) {
    TempFolder folder;
    EXPECT_EQ(setup::sha256_file_hex(Str(folder.path() / "missing")), "");
    EXPECT_EQ(setup::sha256_file_hex(Str(folder.path())), "") << "a folder opens but does not read";
}

} // namespace
