// The file natives through a guest program's imports, with the game folder given by --app0.
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/common/temp_folder.h"
#include "tests/runtime_game/psf_builder.h"
#include "tests/support/run_duskrend.h"

namespace {

// Starts the guest image as a separate run with chosen command-line folders and judges it by its
// exit code and captured output. Each test lays out a temporary folder first, passes it as the
// game folder, then compares the printed start-up lines. The guest turns what it read into its
// exit code, so a matching checksum shows that the bytes passed through the file calls intact.
TEST(FilesGuestRun, GuestReadsAnApp0FileAndExitsWithItsChecksum) {
    TempFolder game;
    std::string bytes(5000, '\0');
    uint64_t sum = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Multiplying by an odd number makes the byte values repeat only after 256 steps: 7, 38,
        // 69 and so on.
        bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
        // The weight i + 1 makes the sum depend on order: the first two bytes add 7 * 1 + 38 * 2 =
        // 83. Without the uint8_t cast a byte such as 131 (i = 4) could count as negative where
        // char is signed.
        sum += static_cast<uint8_t>(bytes[i]) * (i + 1);
    }
    game.Write("data/payload.bin", bytes);
    const RunResult run = RunDuskrend({FILES_GUEST_IMAGE, "--cpu-only", "--timeout", "20", "--app0",
                                       game.path().string(), "--user",
                                       (game.path() / "user").string()},
                                      {});
    EXPECT_FALSE(run.timed_out);
    // The remainder stays within 0 to 198, so it fits an exit status and cannot be mistaken for
    // the 201 of a failed open.
    EXPECT_EQ(run.exit_code, static_cast<int>(sum % 199)) << run.out << run.err;
    // No param.sfo and no analysis.json: the build stays unknown.
    EXPECT_THAT(run.out, ::testing::HasSubstr("Game: ? version unknown, eboot.bin sha256 unknown "
                                              "(a build the runner was not checked with)\n"));
}

TEST(FilesGuestRun, StartUpMountsAndRefusals) {
    TempFolder folder;
    const std::string game = folder.path().string();
    const std::string update = (folder.path() / "update").string();
    RunResult run = RunDuskrend({FILES_GUEST_IMAGE, "--cpu-only", "--timeout", "20", "--app0", game,
                                 "--update", update, "--mount", "/extra=" + game, "--dlc",
                                 (folder.path() / "dlc").string(), "--user",
                                 (folder.path() / "save").string()});
    // No payload: the guest's open fails, after every start-up step said what it did.
    EXPECT_EQ(run.exit_code, 201) << run.out << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Runtime: update " + update + " over the game\n"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("Runtime: mount /extra -> " + game + "\n"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("Runtime: extra DLC folder " +
                                                (folder.path() / "dlc").string() + " (missing)\n"));
    // The guest asks for this spelling, while the checksum test stores data/payload.bin, so that
    // test also relies on the case-insensitive lookup.
    EXPECT_THAT(run.out, ::testing::HasSubstr("Runtime: open(/app0/Data/Payload.BIN) -> not found\n"));
    EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "save"));

    // The slash and 127 letters make 128 characters, one over the limit.
    run = RunDuskrend({FILES_GUEST_IMAGE, "--cpu-only", "--app0", game, "--mount",
                       "/" + std::string(127, 'g') + "=" + game});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, ::testing::HasSubstr(": guest path longer than 127 characters\n"));
    // The guest path is short here, so the 512-character host path is what gets refused.
    run = RunDuskrend({FILES_GUEST_IMAGE, "--cpu-only", "--app0", game, "--mount",
                       "/g=" + std::string(512, 'h')});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "Cannot mount /g=" + std::string(512, 'h') +
                           ": too many mounts or host path longer than 511 characters\n");
}

// The game's title id from param.sfo picks its own sub-folder of the --dlc folder.
TEST(FilesGuestRun, DlcFolderOfTheGamesTitle) {
    TempFolder folder;
    // The explicit length 10 keeps the closing NUL in the value; without it the string would end
    // after nine characters.
    const std::vector<uint8_t> sfo = BuildPsf({{"TITLE_ID", 0x0204, std::string("CUSA00001\0", 10)}});
    folder.Write("sce_sys/param.sfo", std::string(sfo.begin(), sfo.end()));
    const std::filesystem::path dlc = folder.path() / "dlc";
    std::filesystem::create_directories(dlc / "CUSA00001");
    const RunResult run = RunDuskrend({FILES_GUEST_IMAGE, "--cpu-only", "--timeout", "20", "--app0",
                                       folder.path().string(), "--dlc", dlc.string(), "--user",
                                       (folder.path() / "save").string()});
    // The line break right after the path rules out the "(missing)" ending, so the title's folder
    // must exist before the run.
    EXPECT_THAT(run.out, ::testing::HasSubstr("Runtime: extra DLC folder " + (dlc / "CUSA00001").string() +
                                              "\n"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("Game: CUSA00001 version unknown"));
}

} // namespace
