// PNG decoding: pictures made by the ffmpeg program decode to the bytes ffmpeg reads back from
// them; oversized, truncated, corrupt and empty input is refused with an empty picture.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/shim/overlay/overlay_picture.h"

namespace {

using Overlay::DecodePicture;
using Overlay::LoadPicture;
using Overlay::Picture;

std::string PicturePath(const std::string& name) {
    return std::string{OVERLAY_PICTURES} + "/" + name;
}

// A file that cannot be opened is recorded as a failure but does not end the test; the iterators
// then find nothing and the result is an empty vector.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream file{path, std::ios::binary};
    EXPECT_TRUE(file) << path;
    return {std::istreambuf_iterator<char>{file}, {}};
}

TEST(OverlayPicture, PngsOfEveryPixelKindDecodeToTheirPixels) {
    for (const char* kind : {"rgba", "rgb24", "pal8", "gray", "rgb48be"}) {
        const std::vector<uint8_t> png = ReadAll(PicturePath(std::string{kind} + ".png"));
        const std::vector<uint8_t> expected = ReadAll(PicturePath(std::string{kind} + ".rgba"));
        Picture picture;
        ASSERT_TRUE(DecodePicture(png.data(), png.size(), picture)) << kind;
        EXPECT_EQ(picture.width, 37) << kind;
        EXPECT_EQ(picture.height, 21) << kind;
        // Vector equality checks the length as well as the bytes: 37 x 21 pixels at four bytes
        // each make 3108.
        EXPECT_EQ(picture.pixels, expected) << kind;

        Picture loaded;
        ASSERT_TRUE(LoadPicture(PicturePath(std::string{kind} + ".png").c_str(), loaded)) << kind;
        EXPECT_EQ(loaded.pixels, expected) << kind;
    }
}

TEST(OverlayPicture, SidesUpTo4096) {
    // Starts filled, so that values left over from before the call would show in the checks.
    Picture picture{1, 1, {1, 2, 3, 4}};
    ASSERT_TRUE(LoadPicture(PicturePath("wide_4096.png").c_str(), picture));
    EXPECT_EQ(picture.width, 4096);
    EXPECT_EQ(picture.pixels.size(), size_t{4096} * 2 * 4);
    for (const char* name : {"wide_4097.png", "tall_4097.png"}) {
        // Filled again for each name, because a refusal empties the picture and the next Empty()
        // check would then pass without the loader clearing anything.
        picture = {1, 1, {1, 2, 3, 4}};
        EXPECT_FALSE(LoadPicture(PicturePath(name).c_str(), picture)) << name;
        EXPECT_TRUE(picture.Empty()) << name;
        EXPECT_EQ(picture.width, 0) << name;
    }
}

TEST(OverlayPicture, BadBytesAreRefused) {
    const std::vector<uint8_t> png = ReadAll(PicturePath("rgb24.png"));
    // Keeps the unsigned subtraction in the loop below from wrapping round, and leaves bytes to
    // change between offset 60 and the end.
    ASSERT_GT(png.size(), 100u);
    std::vector<uint8_t> corrupt = png;
    // The last 12 bytes are the closing IEND chunk and stay whole, so the damage lies inside the
    // picture and not in how the file ends.
    for (size_t i = 60; i < corrupt.size() - 12; i += 7) {
        corrupt[i] ^= 0x5A;  // the header stays; the image data does not
    }
    std::vector<uint8_t> not_png(200, 0x42);
    struct Case {
        const char* name;
        const void* bytes;
        size_t length;
    };
    // Null comes with a non-zero length and empty with a valid pointer, so each condition is
    // refused on its own account.
    const Case cases[] = {
        {"null", nullptr, 100},
        {"empty", png.data(), 0},
        {"signature only", png.data(), 8},
        {"truncated", png.data(), png.size() / 2},
        {"corrupt", corrupt.data(), corrupt.size()},
        {"not a PNG", not_png.data(), not_png.size()},
    };
    for (const Case& c : cases) {
        Picture picture{1, 1, {1, 2, 3, 4}};
        EXPECT_FALSE(DecodePicture(c.bytes, c.length, picture)) << c.name;
        EXPECT_TRUE(picture.Empty()) << c.name;
    }
}

TEST(OverlayPicture, LengthsAbove64MiBAreRefusedUnread) {
    // A valid picture at the front: only the length can refuse it.
    std::vector<uint8_t> bytes = ReadAll(PicturePath("rgb24.png"));
    const size_t png_size = bytes.size();
    bytes.resize(Overlay::kMaxPictureBytes + 1);
    Picture picture;
    EXPECT_FALSE(DecodePicture(bytes.data(), bytes.size(), picture));
    EXPECT_TRUE(picture.Empty());
    // The same buffer decodes once its true length is given, which proves that the refusal above
    // came from the length.
    EXPECT_TRUE(DecodePicture(bytes.data(), png_size, picture));

    // The process id keeps test runs that share the temporary folder from using each other's file.
    const std::filesystem::path big = std::filesystem::temp_directory_path() /
                                      ("overlay_big_" + std::to_string(::getpid()) + ".png");
    {
        std::ofstream file{big, std::ios::binary};
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(png_size));
    }
    // The stream's scope has closed by now, so the PNG bytes are on file before the length is
    // stretched to one byte past the limit.
    std::filesystem::resize_file(big, Overlay::kMaxPictureBytes + 1);
    // The picture still holds the decode from above, so Empty() afterwards shows that LoadPicture
    // cleared it.
    EXPECT_FALSE(LoadPicture(big.c_str(), picture));
    EXPECT_TRUE(picture.Empty());
    std::filesystem::remove(big);
}

TEST(OverlayPicture, MissingFiles) {
    Picture picture{1, 1, {1, 2, 3, 4}};
    EXPECT_FALSE(LoadPicture(nullptr, picture));
    EXPECT_TRUE(picture.Empty());
    EXPECT_FALSE(LoadPicture(PicturePath("absent.png").c_str(), picture));
    // On Linux a folder can be opened for reading and only the read fails, so a successful open is
    // not enough to accept a path.
    EXPECT_FALSE(LoadPicture(OVERLAY_PICTURES, picture)) << "a folder";
}

} // namespace
