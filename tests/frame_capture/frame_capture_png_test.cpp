// The presented frame's PNG: display-buffer bytes to RGBA rows, and the file written through a
// temporary name.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>

#include "gpu/shim/capture/frame_capture_png.h"
#include "tests/common/temp_folder.h"

namespace {

// A 3x2 buffer with pitch 4: pixel (x, y) bytes = (10x + y, 100 + x, 200 + y, 7); the padding
// column holds 0xEE.
std::vector<uint8_t> DisplayBytes() {
    // Two rows of 4 pixels at 4 bytes each make 32 bytes.
    std::vector<uint8_t> bytes(4 * 2 * 4, 0xEE);
    for (uint32_t y = 0; y < 2; ++y) {
        for (uint32_t x = 0; x < 3; ++x) {
            // Rows step by the pitch of 4, not the width of 3: pixel (0, 1) starts at byte 16, and
            // bytes 12 to 15 stay padding.
            uint8_t* p = bytes.data() + (y * 4 + x) * 4;
            p[0] = static_cast<uint8_t>(10 * x + y);
            p[1] = static_cast<uint8_t>(100 + x);
            p[2] = static_cast<uint8_t>(200 + y);
            p[3] = 7;
        }
    }
    return bytes;
}

TEST(PresentedFramePng, DisplayBytesBecomeOpaqueRgbaRows) {
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t pitch;
        size_t bytes;  // of DisplayBytes() given
        bool converted;
        bool swapped;  // red and blue exchanged
    };
    // The last row gives 31 bytes. The last visible pixel ends at byte 28, so this input is
    // refused for missing padding alone: the check is against the full 4 x 2 x 4 = 32.
    const Case cases[] = {
        {"A8B8G8R8 keeps the byte order", 0x80002200, 4, 32, true, false},
        {"A8R8G8B8 swaps red and blue", 0x80000000, 4, 32, true, true},
        {"10-bit formats are refused", 0x88060000, 4, 32, false, false},
        {"A pitch below the width is refused", 0x80002200, 2, 32, false, false},
        {"Bytes short of pitch x height are refused", 0x80002200, 4, 31, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> all = DisplayBytes();
        // Starts with stale bytes, so a refusal has to clear the vector and a conversion has to
        // replace its contents.
        std::vector<uint8_t> out{1, 2, 3};
        const bool converted = FrameCapture::DisplayBytesToRgba(
            std::span(all.data(), c.bytes), 3, 2, c.pitch, c.format, out);
        ASSERT_EQ(converted, c.converted);
        if (!converted) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        // The padding column is dropped, which leaves 24 of the 32 bytes.
        ASSERT_EQ(out.size(), 3u * 2 * 4);
        for (uint32_t y = 0; y < 2; ++y) {
            for (uint32_t x = 0; x < 3; ++x) {
                // Output rows are tightly packed: pixel (0, 1) is at byte 12 here, against byte 16
                // in the source.
                const uint8_t* p = out.data() + (y * 3 + x) * 4;
                const uint8_t red = static_cast<uint8_t>(10 * x + y);
                const uint8_t blue = static_cast<uint8_t>(200 + y);
                EXPECT_EQ(p[0], c.swapped ? blue : red) << x << "," << y;
                EXPECT_EQ(p[1], 100 + x);
                EXPECT_EQ(p[2], c.swapped ? red : blue);
                // The source alpha is 7, so 255 shows that alpha is overwritten and not copied.
                EXPECT_EQ(p[3], 255);
            }
        }
    }
}

TEST(PresentedFramePng, WrittenFileDecodesToThePixelsAndLeavesNoTemporary) {
    TempFolder folder;
    const std::filesystem::path path = folder.path() / "frame.png";
    // A file already stands at the path, so the write has to replace it as a whole.
    std::ofstream(path) << "an older picture";
    std::vector<uint8_t> rgba(5 * 3 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) {
        // The product wraps at 256: byte 20 is 260 - 256 = 4. As 13 is odd, no two of the 60 bytes
        // are equal, so a swapped channel or row would show. Alpha varies as well and must survive
        // the file.
        rgba[i] = static_cast<uint8_t>(i * 13);
    }
    ASSERT_TRUE(FrameCapture::WritePng(path.string(), 5, 3, rgba));
    int w = 0, h = 0, channels = 0;
    // The final 4 asks for four channels whatever the file stores, so the decoded buffer holds 5 x
    // 3 x 4 = 60 bytes, the range compared below.
    stbi_uc* decoded = stbi_load(path.c_str(), &w, &h, &channels, 4);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(w, 5);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(std::vector<uint8_t>(decoded, decoded + rgba.size()), rgba);
    stbi_image_free(decoded);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(PresentedFramePng, UnwritableOrEmptyPictureFailsAndKeepsTheOldFile) {
    TempFolder folder;
    // 64 bytes are exactly enough for 4x4, while the 8x8 call below would need 256.
    const std::vector<uint8_t> rgba(4 * 4 * 4, 9);
    const std::filesystem::path missing = folder.path() / "no-such-folder" / "frame.png";
    EXPECT_FALSE(FrameCapture::WritePng(missing.string(), 4, 4, rgba));
    EXPECT_FALSE(std::filesystem::exists(missing));
    const std::filesystem::path kept = folder.path() / "kept.png";
    std::ofstream(kept) << "older";
    EXPECT_FALSE(FrameCapture::WritePng(kept.string(), 0, 4, rgba));
    EXPECT_FALSE(FrameCapture::WritePng(kept.string(), 8, 8, rgba));  // fewer bytes than 8x8
    std::ifstream in(kept);
    std::string text;
    in >> text;
    // The read above takes one word, which is all the old file holds; a replaced or truncated file
    // would give something else.
    EXPECT_EQ(text, "older");
}

// DUSKREND_CAPTURE_PNG's file is written again at every flip: a path that cannot be written, or
// a flip without a picture, is said once however many flips come.
TEST(PresentedFramePng, EachFailureOfARepeatedFileIsSaidOnce) {
    TempFolder folder;
    const std::vector<uint8_t> rgba(4 * 4 * 4, 9);
    const std::string missing = (folder.path() / "no-such-folder" / "frame.png").string();
    const std::string good = (folder.path() / "frame.png").string();
    // The second row uses the writable path with a width of 0, so its failure comes from the
    // picture and not from the path.
    const struct {
        const char* name;
        std::string path;
        uint32_t width;
        bool written;
        std::string said;
    } rows[] = {
        {"unwritable path", missing, 4, false, "Frame capture: cannot write " + missing + "\n"},
        {"no picture", good, 0, false, "Frame capture: no picture to write to " + good + "\n"},
        {"writable path", good, 4, true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // One object serves all five flips of a row, and each row starts with a new one, so a
        // message already given for one row cannot hide the next.
        FrameCapture::RepeatedPng file{row.path};
        testing::internal::CaptureStderr();
        // Each call must still return its own result; it is only the message that is not repeated.
        for (int flip = 0; flip < 5; ++flip) {
            EXPECT_EQ(file.Write(row.width, 4, rgba), row.written);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.said);
    }
}

} // namespace
