/*
 * Checks rectangle copies between guest buffers and the upload of decoded pictures to VRAM. A set
 * of recording callbacks stands in for the renderer and logs each call as a string, so the tests
 * can compare both the resulting guest memory and the order of renderer calls. The renderer is
 * installed globally, outside the fixture, and therefore has to be removed after each test. Some
 * cases run with no renderer at all, where the copy must still happen.
 */
#include "ge/block_transfer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/guest_memory.h"

namespace velmora::gpu {
namespace {

struct TransferFixture : ::testing::Test {
  tandril::GuestMemory memory{0x02000000};
  std::vector<std::string> calls;

  // The callbacks outlive this function, so ready is captured by value. They also hold the
  // fixture's this pointer, which ties them to its lifetime.
  void install_renderer(bool ready = true) {
    TransferRenderer renderer;
    renderer.ready = [ready] { return ready; };
    renderer.read_back_for_transfer = [this](std::uint32_t address, tandril::GuestMemory&) {
      calls.push_back("read_back " + std::to_string(address));
    };
    renderer.invalidate_texture_lookups = [this] { calls.push_back("invalidate"); };
    renderer.upload_frame = [this](std::uint32_t address, const std::uint8_t* pixels, std::uint32_t w, std::uint32_t h,
                                   std::uint32_t bw) {
      // The pixel pointer is logged only as mapped or null, because a host address differs from
      // run to run.
      calls.push_back("upload " + std::to_string(address) + " " + (pixels ? "mapped" : "null") + " " +
                      std::to_string(w) + "x" + std::to_string(h) + "/" + std::to_string(bw));
    };
    set_transfer_renderer(renderer);
  }
  // Clears the global renderer before the fixture dies; otherwise its callbacks would point to a
  // destroyed call log.
  void TearDown() override { set_transfer_renderer({}); }
};

BlockTransfer rect(std::uint32_t src, std::uint32_t dst, std::uint32_t width, std::uint32_t height, std::uint32_t bpp) {
  BlockTransfer t;
  t.src_address = src;
  t.dst_address = dst;
  t.src_buffer_width = 16;
  t.dst_buffer_width = 16;
  t.width = width;
  t.height = height;
  t.bytes_per_pixel = bpp;
  return t;
}

TEST_F(TransferFixture, CopiesTheRectangleBetweenBuffers) {
  install_renderer();
  const std::uint32_t src = 0x08400000, dst = 0x04000000;
  // Each source pixel holds its own index, so a copied value tells which pixel it came from.
  for (std::uint32_t i = 0; i < 16 * 8; ++i) memory.store32(src + 4 * i, i);
  BlockTransfer t = rect(src, dst, 3, 2, 4);
  t.src_x = 1;
  t.src_y = 2;
  t.dst_x = 5;
  t.dst_y = 1;
  t.dst_buffer_width = 32;
  run_block_transfer(memory, t);
  // The two buffers have different widths. The first copied pixel lands at index 1 * 32 + 5 = 37
  // and must hold 2 * 16 + 1 = 33.
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x)
      EXPECT_EQ(memory.read32(dst + 4 * ((1 + y) * 32 + 5 + x)), (2 + y) * 16 + 1 + x) << x << "," << y;
  // The copied row covers columns 5 to 7, so its neighbours at 4 and 8 must stay zero.
  EXPECT_EQ(memory.read32(dst + 4 * (1 * 32 + 4)), 0u);
  EXPECT_EQ(memory.read32(dst + 4 * (1 * 32 + 8)), 0u);
  EXPECT_EQ(calls, (std::vector<std::string>{"read_back " + std::to_string(src), "invalidate"}));
}

TEST_F(TransferFixture, OverlappingRowsMoveAsBlocks) {
  const std::uint32_t base = 0x08400000;
  for (std::uint32_t i = 0; i < 16; ++i) memory.store16(base + 2 * i, std::uint16_t(i));
  BlockTransfer t = rect(base, base, 8, 1, 2);
  // Pixels 0 to 7 move to 2 to 9 in the same row. Copying forwards one pixel at a time would
  // overwrite pixel 2 before it was read and repeat 0, 1, 0, 1.
  t.dst_x = 2;
  run_block_transfer(memory, t);
  for (std::uint32_t x = 0; x < 8; ++x) EXPECT_EQ(memory.read16(base + 2 * (2 + x)), x);
}

TEST_F(TransferFixture, HeightZeroStillInvalidates) {
  install_renderer();
  run_block_transfer(memory, rect(0x08400000, 0x08500000, 4, 0, 4));
  EXPECT_EQ(calls.back(), "invalidate");
}

TEST_F(TransferFixture, RowsPastTheEndOfRamStopTheCopyWithOneNote) {
  // The destination starts 160 bytes before the end of RAM. Two rows take 128 bytes, which leaves
  // 32 for a third row that needs 64.
  install_renderer();
  // Rows of 64 bytes; the destination's third row runs past the end of RAM.
  const std::uint32_t dst = 0x0A000000 - 2 * 64 - 32;
  for (std::uint32_t i = 0; i < 64; ++i) memory.store32(0x08400000 + 4 * i, 0x1000 + i);
  const BlockTransfer t = rect(0x08400000, dst, 16, 4, 4);
  ::testing::internal::CaptureStderr();
  run_block_transfer(memory, t);
  // The second run fails in the same way but must not print the note again.
  run_block_transfer(memory, t);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[ge] block transfer outside guest memory skipped\n");
  EXPECT_EQ(memory.read32(dst), 0x1000u);
  EXPECT_EQ(memory.read32(dst + 64 + 60), 0x1000u + 31);
  EXPECT_EQ(memory.read32(dst + 128), 0u);  // the cut row is not copied in part
  // 138412032 is 0x08400000, the source. The read-back comes before the rows are found to be out
  // of range, and a transfer cut short logs no invalidation.
  EXPECT_EQ(calls, (std::vector<std::string>{"read_back 138412032", "read_back 138412032"}));
}

TEST_F(TransferFixture, NoRendererStillCopies) {
  memory.store32(0x08400000, 77);
  run_block_transfer(memory, rect(0x08400000, 0x08500000, 1, 1, 4));
  EXPECT_EQ(memory.read32(0x08500000), 77u);
}

TEST_F(TransferFixture, PictureUploadOnlyForVramPicturesIn8888) {
  upload_picture_to_vram(memory, 0x04000000, 480, 272, 512, 3);  // no renderer yet
  EXPECT_TRUE(calls.empty());
  install_renderer();
  upload_picture_to_vram(memory, 0x44000000, 480, 272, 512, 3);  // uncached mirror
  upload_picture_to_vram(memory, 0x08800000, 480, 272, 512, 3);  // main RAM: the flip uploads it
  // The picture takes 512 * 272 * 4 = 557056 bytes, but only 4096 remain before the end of the 2
  // MiB of VRAM. The upload is still requested, with a null pixel pointer.
  upload_picture_to_vram(memory, 0x041FF000, 480, 272, 512, 3);  // not wholly mapped
  EXPECT_EQ(calls,
            (std::vector<std::string>{"upload 1140850688 mapped 480x272/512", "upload 69201920 null 480x272/512"}));
  ::testing::internal::CaptureStderr();
  // Formats 1 and 2 share one note between them, and neither adds an upload.
  upload_picture_to_vram(memory, 0x04000000, 480, 272, 512, 1);
  upload_picture_to_vram(memory, 0x04000000, 480, 272, 512, 2);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[mpeg] a picture decoded into VRAM in a 16-bit format is not shown\n");
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace velmora::gpu
