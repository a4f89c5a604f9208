#pragma once

// Set-up of the sceMpeg tests: the services fixture with the family
// registered, guest addresses the cases share, the test streams as packs and
// pictures, and the reference conversion of a picture (an independent Python
// rendering of the colour formula, run on FFmpeg's reference YUV).

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "capped_wait.h"
#include "ge/block_transfer.h"
#include "kernel/io_test_support.h"
#include "kernel/services_fixture.h"
#include "media/h264_decoder.h"
#include "media/mpeg_context.h"
#include "media/mpeg_functions.h"
#include "media/register_media.h"
#include "movie_stream_support.h"

namespace velmora::movie::test {

using tandril::u32;
using testing_support::Bytes;

inline constexpr u32 kHandle = 0x08900000;
inline constexpr u32 kWork = 0x08910000;
inline constexpr u32 kRing = 0x08930000;
inline constexpr u32 kRingData = 0x08940000;
inline constexpr u32 kHeader = 0x08A00000;
inline constexpr u32 kOut = 0x08A10000;
inline constexpr u32 kAu = 0x08A10100;
inline constexpr u32 kPicture = 0x08B00000;
inline constexpr u32 kFrame = 0x08C00000;
inline constexpr u32 kCallback = 0x08A20000;
inline constexpr u32 kWidth = 480;
inline constexpr u32 kHeight = 272;

// Picture index of FFmpeg's reference YUV of es.h264 as a decoded picture.
inline DecodedPicture reference_picture(std::size_t index) {
  const Bytes yuv = testing_support::read_bytes(testing_support::media_stream("ref.yuv"));
  const std::size_t y = kWidth * kHeight;
  const std::size_t c = (kWidth / 2) * (kHeight / 2);
  DecodedPicture picture;
  picture.width = kWidth;
  picture.height = kHeight;
  const auto at = yuv.begin() + static_cast<std::ptrdiff_t>(index * (y + 2 * c));
  if (yuv.size() < (index + 1) * (y + 2 * c)) return picture;
  picture.y.assign(at, at + static_cast<std::ptrdiff_t>(y));
  picture.cb.assign(at + static_cast<std::ptrdiff_t>(y), at + static_cast<std::ptrdiff_t>(y + c));
  picture.cr.assign(at + static_cast<std::ptrdiff_t>(y + c), at + static_cast<std::ptrdiff_t>(y + 2 * c));
  return picture;
}

// The reference conversion of picture index of ref.yuv in the pixel mode:
// rows of 480 pixels, tightly packed.
inline Bytes reference_rows(std::size_t index, u32 mode) {
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("farrow-ycbcr-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(index) + "-" + std::to_string(mode) + ".bin");
  const std::string command = python + " '" FARROW_TEST_SOURCE_DIR "/tests/media/ycbcr_reference.py' '" +
                              testing_support::media_stream("ref.yuv").string() + "' 480 272 " + std::to_string(index) +
                              " " + std::to_string(mode) + " 0 '" + out.string() + "'";
  EXPECT_EQ(testing_support::run_shell(command), 0) << command;
  Bytes rows = testing_support::read_bytes(out);
  std::filesystem::remove(out);
  return rows;
}

// The place of each access unit of a stream in presentation order: the
// stream has B-frames, so its pictures come out in another order than its
// units go in. Found by decoding it once, each unit sent with its index as
// its time stamp.
inline std::vector<std::int64_t> presentation_places(const std::vector<Bytes>& units) {
  std::vector<std::int64_t> places(units.size(), -1);
  std::unique_ptr<H264Decoder> decoder = H264Decoder::create();
  if (!decoder->open()) return places;
  std::int64_t next = 0;
  DecodedPicture picture;
  const auto place = [&] {
    if (picture.pts >= 0 && static_cast<std::size_t>(picture.pts) < places.size()) places[picture.pts] = next++;
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (decoder->send(units[i], picture, static_cast<std::int64_t>(i))) place();
    while (decoder->receive(picture)) place();
  }
  while (decoder->drain(picture)) place();
  return places;
}

// The access units of the test stream, each behind one ATRAC3plus frame that
// decodes to silence, packed with a time stamp per unit: by decoding order,
// or, with presentation_stamps, each unit's presentation time as a real
// movie carries it.
inline std::vector<Bytes> movie_packs(bool with_audio, bool presentation_stamps = false) {
  const auto units =
      testing_support::access_units(testing_support::read_bytes(testing_support::media_stream("es.h264")));
  const std::vector<std::int64_t> places = presentation_stamps ? presentation_places(units) : std::vector<std::int64_t>{};
  std::vector<testing_support::StreamPiece> pieces;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::int64_t pts = 90000 + 3003 * (presentation_stamps ? places[i] : static_cast<std::int64_t>(i));
    pieces.push_back({false, units[i], pts});
    if (with_audio) {
      Bytes frame = testing_support::atrac_frame(0);
      frame[8] = 0x60;
      pieces.push_back({true, frame, pts});
    }
  }
  return testing_support::pack_stream(pieces);
}

// A disc image at folder/disc.iso holding the movie of the test stream with
// its sound as movie.pmf: a PSMF header of one pack, then the packed stream
// (time stamps as movie_packs gives them).
inline std::filesystem::path make_movie_disc(const std::filesystem::path& folder, bool presentation_stamps = false) {
  const std::vector<Bytes> packs = movie_packs(true, presentation_stamps);
  const u32 stream_size = static_cast<u32>(packs.size()) * 2048;
  Bytes movie = testing_support::psmf_header({{0xE0, 0, 30, 17}, {0xBD, 0, 2, 2}}, 2048, stream_size, 90000,
                                             90000 + 3003 * 12, 2048);
  for (const Bytes& pack : packs) movie.insert(movie.end(), pack.begin(), pack.end());
  tandril::test::write_file(folder / "disc/movie.pmf", movie);
  tandril::test::command_output("genisoimage -quiet -o " + tandril::test::quoted(folder / "disc.iso") + " " +
                                tandril::test::quoted(folder / "disc"));
  return folder / "disc.iso";
}

// One picture handed to the renderer's frame upload.
struct Upload {
  u32 address, width, height, buffer_width;
  bool pixels;
};

// A transfer renderer that is ready and records every frame upload into
// uploads (gpu::set_transfer_renderer installs it).
inline gpu::TransferRenderer upload_recorder(std::vector<Upload>& uploads) {
  gpu::TransferRenderer recorder;
  recorder.ready = [] { return true; };
  recorder.upload_frame = [&uploads](u32 address, const std::uint8_t* pixels, u32 width, u32 height, u32 buffer_width) {
    uploads.push_back({address, width, height, buffer_width, pixels != nullptr});
  };
  return recorder;
}

class MpegTest : public tandril::test::ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    register_mpeg(*registrar);
  }

  u32 mpeg(const std::string& name, std::initializer_list<u32> args = {}) { return call("sceMpeg", name, args); }

  // A context at kHandle over kWork with the given ring and frame width.
  void create(u32 ring = kRing, u32 frame_width = 512) {
    ASSERT_EQ(mpeg("sceMpegCreate", {kHandle, kWork, 0x10000, ring, frame_width, 0, 0}), 0u);
  }
  MpegContext& context() {
    MpegContext* found = find_mpeg_context(kHandle);
    EXPECT_NE(found, nullptr);
    return *found;
  }

  // A ring of packets at kRingData whose callback lies at kCallback.
  void construct_ring(u32 packets) {
    ASSERT_EQ(mpeg("sceMpegRingbufferConstruct", {kRing, packets, kRingData, 0, kCallback, 0x1234}), 0u);
  }
  u32 ring_word(u32 offset) { return memory().read32(kRing + offset); }
  void set_ring_word(u32 offset, u32 value) { memory().store32(kRing + offset, value); }

  // Puts the packs into the ring from packet 0 as the game's callback would.
  void fill_ring(const std::vector<Bytes>& packs) {
    for (std::size_t i = 0; i < packs.size(); ++i) {
      memory().copy_in(kRingData + static_cast<u32>(i) * 2048, packs[i]);
    }
    set_ring_word(RingbufferRecord::write_index, static_cast<u32>(packs.size()) % ring_word(0));
    set_ring_word(RingbufferRecord::filled, static_cast<u32>(packs.size()));
  }

  // A PSMF header at kHeader whose stream holds packets packs.
  void put_header(u32 packets, u32 header_size = 2048) {
    const Bytes header = testing_support::psmf_header({{0xE0, 0, 30, 17}, {0xBD, 0, 2, 2}}, header_size, packets * 2048,
                                                      90000, 90000 + 3003 * 12, 2048);
    memory().copy_in(kHeader, header);
  }
};

}  // namespace velmora::movie::test
