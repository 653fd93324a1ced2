// CopyNV12Data: pitch and row layout of a game frame buffer, block and row copies, padding rows.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "core/libraries/videodec/video_utils.h"

namespace {

using Libraries::Videodec::CopyNV12Data;
using Libraries::Videodec::Nv12LayoutFor;

constexpr uint8_t kUntouched = 0xA5;

struct CopyCase {
    uint32_t width;
    uint32_t height;
    int line_size;
    uint32_t pitch;
    uint32_t rows;
};

// A hand-built NV12 picture whose every byte tells its plane, row and column.
struct Picture {
    std::vector<uint8_t> luma;
    std::vector<uint8_t> chroma;
    AVFrame frame{};

    Picture(uint32_t width, uint32_t height, int line_size) {
        luma.resize(size_t(line_size) * height);
        // A chroma row for every two picture rows, the last one included.
        chroma.resize(size_t(line_size) * ((height + 1) / 2));
        for (size_t i = 0; i < luma.size(); ++i) {
            luma[i] = static_cast<uint8_t>((i / line_size) * 3 + (i % line_size) * 5);
        }
        for (size_t i = 0; i < chroma.size(); ++i) {
            chroma[i] = static_cast<uint8_t>(200 + (i / line_size) * 7 + (i % line_size));
        }
        frame.format = AV_PIX_FMT_NV12;
        frame.width = static_cast<int>(width);
        frame.height = static_cast<int>(height);
        frame.data[0] = luma.data();
        frame.data[1] = chroma.data();
        frame.linesize[0] = line_size;
        frame.linesize[1] = line_size;
    }
};

TEST(Nv12CopyTest, RowsLandAtThePitchAndPaddingRepeatsTheLastRow) {
    const CopyCase cases[] = {
        // Width equal to the pitch, but decoded with wider lines: must go row by row.
        {320, 180, 384, 320, 192},
        // Lines exactly the pitch: one block per plane.
        {1920, 1080, 1920, 1920, 1088},
        // Narrower than the pitch.
        {1000, 500, 1000, 1024, 512},
        {1000, 500, 1024, 1024, 512},
        // Odd sizes: the last chroma pair of a row (its V byte) and the last chroma row cover a
        // single picture column or row.
        {321, 181, 384, 384, 192},
        {1, 1, 64, 64, 16},
        {64, 33, 64, 64, 48},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " lines " << c.line_size);
        const auto layout = Nv12LayoutFor(c.width, c.height);
        ASSERT_EQ(layout.pitch, c.pitch);
        ASSERT_EQ(layout.rows, c.rows);
        ASSERT_EQ(layout.total_size, uint64_t{c.pitch} * c.rows * 3 / 2);
        Picture picture(c.width, c.height, c.line_size);
        std::vector<uint8_t> target(layout.total_size, kUntouched);
        CopyNV12Data(target.data(), target.size(), picture.frame);

        int wrong = 0;
        for (uint32_t row = 0; row < c.rows && wrong < 5; ++row) {
            const uint32_t from = std::min(row, c.height - 1);
            for (uint32_t x = 0; x < c.pitch; ++x) {
                const uint8_t want = x < c.width ? picture.luma[size_t(from) * c.line_size + x]
                                                 : kUntouched;
                if (target[size_t(row) * c.pitch + x] != want) {
                    ADD_FAILURE() << "luma row " << row << " column " << x;
                    ++wrong;
                    break;
                }
            }
        }
        const uint8_t* chroma = target.data() + layout.chroma_offset;
        const uint32_t chroma_width = (c.width + 1) & ~1u;
        const uint32_t chroma_rows = (c.height + 1) / 2;
        for (uint32_t row = 0; row < c.rows / 2 && wrong < 5; ++row) {
            const uint32_t from = std::min(row, chroma_rows - 1);
            for (uint32_t x = 0; x < c.pitch; ++x) {
                const uint8_t want = x < chroma_width
                                         ? picture.chroma[size_t(from) * c.line_size + x]
                                         : kUntouched;
                if (chroma[size_t(row) * c.pitch + x] != want) {
                    ADD_FAILURE() << "chroma row " << row << " column " << x;
                    ++wrong;
                    break;
                }
            }
        }
    }
}

TEST(Nv12CopyDeathTest, ATooSmallTargetStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Picture picture(320, 180, 320);
    std::vector<uint8_t> target(320 * 192 * 3 / 2 - 1);
    EXPECT_EXIT(CopyNV12Data(target.data(), target.size(), picture.frame),
                testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
