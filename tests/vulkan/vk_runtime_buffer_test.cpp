/*
 * Checks how the Vulkan runtime moves buffer data and when it decides that a barrier is due. The
 * transfer tests compare the GPU's result with words worked out on the host. The others give
 * TrackBufferAccess a known access and watch whether the next copy, query or flush reacts to it.
 * The epoch is the measure: it goes up by one when pending accesses are flushed into a barrier, so
 * a test reads it after its setup and right before the step it checks.
 */
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vulkan/runtime_fixture.h"

namespace {

constexpr uint64_t kCopyStage = VK_PIPELINE_STAGE_2_COPY_BIT;
constexpr uint64_t kShaderStage = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

using RuntimeBufferTest = VulkanTest::RuntimeTest;

// Each command below has a matching edit of expected, which counts in 32-bit words: byte offset
// 1024 is word 256.
TEST_F(RuntimeBufferTest, CopyFillAndUpdateRoundTripsWithTheirBarriers) {
    auto source = MakeBuffer(4096);
    auto target = MakeBuffer(4096);
    auto second = MakeBuffer(4096);
    std::vector<uint32_t> expected(1024);
    for (uint32_t i = 0; i < 1024; ++i) {
        MappedWords(*source)[i] = 0x1000'0000u + i;
    }
    // Mapped memory need not be coherent, so the host's writes are flushed before the GPU reads
    // them.
    source->Flush(0, VK_WHOLE_SIZE);
    const VideoCore::Buffer &src = *source, &dst2 = *second;
    VideoCore::Buffer& dst = *target;

    // Each step touches what the one before wrote: every one needs a barrier,
    // which sync validation checks.
    runtime->FillBuffer(&dst, 0, 4096, 0xEEEE'EEEEu);
    std::fill(expected.begin(), expected.end(), 0xEEEE'EEEEu);
    // The first region writes words 256 to 383 from source word 0, the second words 0 to 15 from
    // source word 512. One barrier serves the whole list, so the epoch moves by one and not by
    // two.
    const vk::BufferCopy copies[] = {{.srcOffset = 0, .dstOffset = 1024, .size = 512},
                                     {.srcOffset = 2048, .dstOffset = 0, .size = 64}};
    const uint32_t epoch = runtime->Epoch();
    runtime->CopyBuffer(&src, &dst, copies);
    EXPECT_EQ(runtime->Epoch(), epoch + 1) << "the copy overwrites the fill";
    for (uint32_t i = 0; i < 128; ++i) {
        expected[256 + i] = 0x1000'0000u + i;
    }
    for (uint32_t i = 0; i < 16; ++i) {
        expected[i] = 0x1000'0000u + 512 + i;
    }
    // Byte 1028 is word 257, inside the first copied region: if this write ran before the copy,
    // the copy would wipe it out.
    runtime->InlineData(&dst, 1028, 0xABCD'0123u);
    expected[257] = 0xABCD'0123u;
    // Five copies or more: tracked as one range per buffer.
    std::vector<vk::BufferCopy> many;
    // Region i covers words i * 128 to i * 128 + 63. Region 2 starts at word 256 and so carries
    // the inline word 257 into second.
    for (uint64_t i = 0; i < 6; ++i) {
        many.push_back({.srcOffset = i * 512, .dstOffset = i * 512, .size = 256});
    }
    runtime->CopyBuffer(&dst, &dst2, many);
    FinishForHost();

    EXPECT_EQ(Words(*target), expected);
    const std::vector<uint32_t> copied = Words(*second);
    for (uint64_t i = 0; i < 6; ++i) {
        for (uint64_t w = 0; w < 64; ++w) {
            const uint64_t word = i * 128 + w;
            ASSERT_EQ(copied[word], expected[word]) << "word " << word;
        }
    }
}

// A copy list is kept with its command in one record chunk, which holds 5,418 buffer copies:
// longer lists are recorded in pieces and every copy still lands. One past the limit makes a
// full piece and a piece of one (the validation layer takes seconds over lists this long).
TEST_F(RuntimeBufferTest, CopyListsLongerThanARecordChunkHolds) {
    // 5419 is 5418 + 1. Word 0 goes to the last word, at byte 5418 * 4 = 21672.
    for (const uint64_t count : {5419u}) {
        SCOPED_TRACE(count);
        auto source = MakeBuffer(count * 4);
        auto target = MakeBuffer(count * 4);
        FillPattern(*source);
        const VideoCore::Buffer &src = *source, &dst = *target;
        // Word i goes to word count - 1 - i: a lost or misplaced piece shows.
        std::vector<vk::BufferCopy> copies(count);
        for (uint64_t i = 0; i < count; ++i) {
            copies[i] = vk::BufferCopy{.srcOffset = i * 4, .dstOffset = (count - 1 - i) * 4, .size = 4};
        }
        runtime->CopyBuffer(&src, &dst, copies);
        FinishForHost();
        std::vector<uint32_t> want = Words(*source);
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(Words(*target), want);
    }
}

TEST_F(RuntimeBufferTest, CopyHazardTestFlushesOnlyWhenACopyMeetsAPendingAccess) {
    constexpr uint64_t kMiB = 1 << 20;
    auto source = MakeBuffer(4 * kMiB);
    auto target = MakeBuffer(4 * kMiB);
    const VideoCore::Buffer &src = *source, &dst = *target;
    const auto copy = [](uint64_t src_offset, uint64_t size, uint64_t dst_offset) {
        return vk::BufferCopy{.srcOffset = src_offset, .dstOffset = dst_offset, .size = size};
    };
    struct Case {
        const char* name;
        uint64_t pending_write; // one byte of the source written by earlier work
        std::vector<vk::BufferCopy> copies;
        bool flushes;
    };
    const Case cases[] = {
        {"four copies pass by the written byte", kMiB / 2,
         {copy(0, 16, 0), copy(kMiB, 16, 16), copy(kMiB, 16, 32), copy(kMiB, 16, 48)}, false},
        {"a fifth makes a union range over it", kMiB / 2,
         {copy(0, 16, 0), copy(kMiB, 16, 16), copy(kMiB, 16, 32), copy(kMiB, 16, 48),
          copy(kMiB, 16, 64)},
         true},
        {"the union ends at the largest end, not at the largest offset's end", 3 * kMiB / 2,
         {copy(0, 2 * kMiB, 2 * kMiB), copy(kMiB, 16, 16), copy(kMiB, 16, 32), copy(kMiB, 16, 48),
          copy(kMiB, 16, 64)},
         true},
        {"a union clear of the written byte", 3 * kMiB,
         {copy(0, 16, 0), copy(kMiB, 16, 16), copy(kMiB, 16, 32), copy(kMiB, 16, 48),
          copy(kMiB, 16, 64)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case's copy left tracked, so the one-byte write is the only
        // pending access. This flush can raise the epoch itself, which is why the epoch is read
        // after it.
        runtime->FlushBarriers();
        runtime->TrackBufferAccess(&src, c.pending_write, 1, kShaderStage,
                                   VK_ACCESS_2_SHADER_WRITE_BIT);
        const uint32_t epoch = runtime->Epoch();
        runtime->CopyBuffer(&src, &dst, c.copies);
        EXPECT_EQ(runtime->Epoch() != epoch, c.flushes);
        scheduler->Finish();
    }
}

// A tracked read of bytes 100 to 199 counts for its whole page, so a write at 4000 meets it. A
// tracked write keeps its exact range, even when the access holds a read bit as well.
TEST_F(RuntimeBufferTest, PendingAccessAnswers) {
    auto backing = MakeBuffer(64);
    auto other_backing = MakeBuffer(64);
    const VideoCore::Buffer& buffer = *backing;
    struct Case {
        const char* name;
        uint64_t mask;
        uint64_t tracked_offset, tracked_size, tracked_access;
        uint64_t asked_offset, asked_size;
        bool asked_write;
        bool pending;
    };
    const Case cases[] = {
        {"a read is widened to its pages", 0, 100, 100, VK_ACCESS_2_SHADER_READ_BIT, 4000, 10, true,
         true},
        {"unless widening is switched off", Vulkan::kDisableReadPageWidening, 100, 100,
         VK_ACCESS_2_SHADER_READ_BIT, 4000, 10, true, false},
        {"a read meets no pending write", 0, 0, 64, VK_ACCESS_2_SHADER_READ_BIT, 0, 64, false, false},
        {"a write meets a pending read", 0, 0, 64, VK_ACCESS_2_SHADER_READ_BIT, 0, 64, true, true},
        {"a read meets a pending write", 0, 0, 64, VK_ACCESS_2_SHADER_WRITE_BIT, 16, 4, false, true},
        {"a write is never widened", 0, 100, 100, VK_ACCESS_2_SHADER_WRITE_BIT |
                                                      VK_ACCESS_2_SHADER_READ_BIT,
         4000, 10, true, false},
        {"an indirect read is not tracked", 0, 0, 64, VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT, 0, 64,
         true, false},
        {"another buffer's range", 0, 0, 64, VK_ACCESS_2_SHADER_WRITE_BIT, 0, 0, true, false},
    };
    const VideoCore::Buffer& other = *other_backing;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_gpu_disabled_optimizations_mask(c.mask);
        runtime->FlushBarriers();
        runtime->TrackBufferAccess(&buffer, c.tracked_offset, c.tracked_size, kShaderStage,
                                   c.tracked_access);
        // An asked size of 0 marks the case for the other buffer, which is then asked about 64
        // bytes; the write pending on buffer must not count there.
        const bool other_buffer = c.asked_size == 0;
        EXPECT_EQ(runtime->HasPendingBufferAccess(other_buffer ? &other : &buffer, c.asked_offset,
                                                  other_buffer ? 64 : c.asked_size, c.asked_write),
                  c.pending);
    }
    // The mask is not part of the fixture's runtime, so it is put back to 0 for later tests.
    set_gpu_disabled_optimizations_mask(0);
    runtime->FlushBarriers();
}

TEST_F(RuntimeBufferTest, FlushRecordsOnlyWhatIsPending) {
    auto backing = MakeBuffer(4096);
    const VideoCore::Buffer& buffer = *backing;
    const uint32_t start = runtime->Epoch();
    runtime->FlushBarriers();
    EXPECT_EQ(runtime->Epoch(), start) << "nothing pending: nothing recorded";

    // Recording a barrier has to end the open pass, so IsRendering tells an empty flush from one
    // that recorded something.
    Vulkan::RenderState pass{};
    pass.width = 16;
    pass.height = 16;
    pass.layers = 1;
    scheduler->BeginRendering(pass);
    runtime->FlushBarriers();
    EXPECT_TRUE(scheduler->IsRendering()) << "an empty flush leaves the pass open";

    runtime->TrackBufferAccess(&buffer, 0, 64, kShaderStage, VK_ACCESS_2_SHADER_READ_BIT);
    runtime->FlushBarriers();
    EXPECT_EQ(runtime->Epoch(), start + 1) << "tracked reads alone still order later work";
    EXPECT_FALSE(scheduler->IsRendering());
    runtime->FlushBarriers();
    EXPECT_EQ(runtime->Epoch(), start + 1);

    // The first two fills cover bytes 0 to 255 and 512 to 767. The third covers 128 to 383 and
    // meets the first at 128 to 255, which costs one flush.
    runtime->FillBuffer(&buffer, 0, 256, 1);
    runtime->FillBuffer(&buffer, 512, 256, 2);
    EXPECT_EQ(runtime->Epoch(), start + 1) << "separate ranges need no barrier";
    runtime->FillBuffer(&buffer, 128, 256, 3);
    EXPECT_EQ(runtime->Epoch(), start + 2) << "a fill over a pending write flushes first";
    FinishForHost();
}

} // namespace
