/*
 * Takes H.264 video and ATRAC3plus audio out of MPEG program-stream packs and cuts them into units
 * with time stamps. feed appends packet payloads to one buffer per kind and marks the buffer
 * offset at which each time stamp applies; the split functions then cut complete units off the
 * front and queue them for the pop functions. A video unit ends where the next delimiter starts,
 * so the last one waits until finish is called. Whenever bytes leave the front of a buffer, the
 * stored offsets must move down by the same amount.
 */
#include "media/ps_demuxer.h"

#include <algorithm>
#include <iostream>

namespace velmora {

namespace {

constexpr std::int64_t kVideoTicksPerUnit = 3003;  // 29.97 frames a second
// In ticks of 90 kHz this is 4179.59, cut to 4179. The lost fraction adds up only until the next
// mark supplies a real time stamp.
constexpr std::int64_t kAudioTicksPerFrame = 2048 * 90000 / 44100;
constexpr std::uint8_t kVideoStream = 0xE0;
constexpr std::uint8_t kPrivateStream1 = 0xBD;

// The 33-bit time stamp of five PES header bytes.
std::int64_t read_timestamp(const std::uint8_t* p) {
  // The bits come in groups of 3, 8, 7, 8 and 7, with a marker bit shifted out below the first,
  // third and fifth. The bytes 21 00 05 BF 21 give 65536 + 24448 + 16 = 90000, one second.
  return (std::int64_t{(p[0] >> 1) & 7} << 30) | (std::int64_t{p[1]} << 22) | (std::int64_t{p[2] >> 1} << 15) |
         (std::int64_t{p[3]} << 7) | (p[4] >> 1);
}

// Takes the marks up to start from the front; the last one taken gives the
// time stamps, else the previous ones count on by step (or stay unknown).
void stamp(std::deque<PendingPts>& marks, std::uint64_t start, std::int64_t step, std::int64_t& last_pts,
           std::int64_t& last_dts, ElementaryFrame& unit) {
  bool taken = false;
  // Several marks can lie at or before start when bytes were skipped; the nearest one wins and the
  // older ones are discarded. With no mark, a video unit after 90000 gets 93003.
  while (!marks.empty() && marks.front().offset <= start) {
    unit.pts = marks.front().pts;
    unit.dts = marks.front().dts;
    marks.pop_front();
    taken = true;
  }
  if (!taken) {
    if (last_pts >= 0) {
      unit.pts = last_pts + step;
      unit.dts = last_dts + step;
    } else {
      unit.pts = unit.dts = -1;
    }
  }
  last_pts = unit.pts;
  last_dts = unit.dts;
}

void shift_marks(std::deque<PendingPts>& marks, std::uint64_t dropped) {
  // A mark inside the dropped bytes moves to 0, so it applies to the next unit that starts.
  for (PendingPts& mark : marks) mark.offset = mark.offset > dropped ? mark.offset - dropped : 0;
}

}  // namespace

bool PsDemuxer::feed(std::span<const std::uint8_t> pack) {
  const std::size_t size = pack.size();
  if (size < 14 || pack[0] != 0 || pack[1] != 0 || pack[2] != 1 || pack[3] != 0xBA) return false;
  // The low three bits of byte 13 count the stuffing bytes after the 14-byte pack header.
  std::size_t at = 14 + (pack[13] & 7);
  while (at + 6 <= size) {
    const std::uint8_t* p = pack.data() + at;
    if (p[0] != 0 || p[1] != 0 || p[2] != 1) break;
    const std::uint8_t stream = p[3];
    // The length field counts the bytes after the 6-byte packet header: at 14 with length 2028 the
    // next packet would start at 2048. A length that runs past the pack is cut by end.
    const std::size_t next = at + 6 + ((std::size_t{p[4]} << 8) | p[5]);
    const std::size_t end = std::min(next, size);
    // Advanced before the checks below, so each continue moves on to the next packet.
    at = next;
    if (stream != kVideoStream && stream != kPrivateStream1) continue;
    const std::size_t here = static_cast<std::size_t>(p - pack.data());
    if (here + 9 > end) continue;
    const std::uint8_t flags = p[7];
    const std::size_t payload = here + 9 + p[8];
    if (payload > end) continue;
    std::int64_t pts = -1;
    std::int64_t dts = -1;
    // Flag 0x80 announces a presentation time and 0x40 a decoding time. Each is read only if its
    // five bytes lie inside the packet.
    if ((flags & 0x80) != 0 && here + 14 <= end) pts = read_timestamp(p + 9);
    if ((flags & 0x40) != 0 && here + 19 <= end) dts = read_timestamp(p + 14);
    const std::span<const std::uint8_t> bytes = pack.subspan(payload, end - payload);
    if (stream == kVideoStream) {
      // The mark has to be pushed before the payload is appended, because the buffer's size at
      // this moment is the offset of the payload's first byte.
      if (pts >= 0) video_timestamps.push_back(PendingPts{video_buffer.size(), pts, dts >= 0 ? dts : pts});
      video_buffer.insert(video_buffer.end(), bytes.begin(), bytes.end());
    } else {
      // Private stream payloads begin with a four-byte header that is not audio. Only those whose
      // first byte is 0 are collected; other substreams are left out.
      if (bytes.size() <= 4 || bytes[0] != 0) continue;
      if (pts >= 0) audio_timestamps.push_back(PendingPts{audio_buffer.size(), pts, pts});
      audio_buffer.insert(audio_buffer.end(), bytes.begin() + 4, bytes.end());
    }
  }
  split_access_units();
  split_atrac_frames();
  return true;
}

// Audio needs no such step, as its frames carry their own length. end_of_data stays set until
// reset.
void PsDemuxer::finish() {
  end_of_data = true;
  split_access_units();
}

std::optional<ElementaryFrame> PsDemuxer::pop_video() {
  if (video_units.empty()) return std::nullopt;
  ElementaryFrame unit = std::move(video_units.front());
  video_units.pop_front();
  return unit;
}

std::optional<ElementaryFrame> PsDemuxer::pop_audio() {
  if (audio_frames.empty()) return std::nullopt;
  ElementaryFrame frame = std::move(audio_frames.front());
  audio_frames.pop_front();
  return frame;
}

void PsDemuxer::reset() { *this = PsDemuxer{}; }

void PsDemuxer::split_access_units() {
  const std::uint64_t size = video_buffer.size();
  const std::uint8_t* b = video_buffer.data();
  for (std::uint64_t at = scan_position; at + 4 <= size;) {
    if (b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1 && (b[at + 3] & 0x1F) == 9) {
      // NAL type 9 is the access-unit delimiter. A zero before 00 00 01 belongs to the four-byte
      // form of the start code, so the unit begins one byte earlier.
      delimiter_offsets.push_back(at > 0 && b[at - 1] == 0 ? at - 1 : at);
      at += 4;
    } else {
      ++at;
    }
  }
  // The last three bytes are looked at again next time, since a start code and its type byte may
  // be split between two feeds.
  scan_position = size < 3 ? 0 : size - 3;

  std::size_t used = 0;
  std::uint64_t emitted_end = 0;
  for (std::size_t i = 0; i < delimiter_offsets.size(); ++i) {
    const std::uint64_t start = delimiter_offsets[i];
    std::uint64_t end = 0;
    if (i + 1 < delimiter_offsets.size()) {
      end = delimiter_offsets[i + 1];
    } else if (end_of_data) {
      end = size;
    } else {
      break;
    }
    ElementaryFrame unit;
    unit.bytes.assign(b + start, b + end);
    stamp(video_timestamps, start, kVideoTicksPerUnit, last_video_pts, last_video_dts, unit);
    video_units.push_back(std::move(unit));
    emitted_end = end;
    used = i + 1;
  }

  // Everything before emitted_end goes, including bytes ahead of the first delimiter. With
  // delimiters at 10, 500 and 900, two units are queued, 900 bytes are dropped and the remaining
  // delimiter moves to 0.
  std::uint64_t dropped = emitted_end;
  if (used == 0 && delimiter_offsets.empty() && size > kMaxPendingVideoBytes) {
    // No delimiter in all that: it can never become a unit.
    std::cerr << "[mpeg] dropping " << size << " bytes of video without an access-unit delimiter\n";
    dropped = size;
  } else if (used == 0 && !delimiter_offsets.empty() && size - delimiter_offsets.front() > kMaxPendingVideoBytes) {
    std::cerr << "[mpeg] dropping an access unit of more than " << kMaxPendingVideoBytes << " bytes\n";
    dropped = size;
    used = delimiter_offsets.size();
  }
  if (dropped == 0) return;
  video_buffer.erase(video_buffer.begin(), video_buffer.begin() + static_cast<std::ptrdiff_t>(dropped));
  delimiter_offsets.erase(delimiter_offsets.begin(), delimiter_offsets.begin() + static_cast<std::ptrdiff_t>(used));
  for (std::uint64_t& offset : delimiter_offsets) offset -= dropped;
  shift_marks(video_timestamps, dropped);
  scan_position = scan_position > dropped ? scan_position - dropped : 0;
}

void PsDemuxer::split_atrac_frames() {
  const std::uint64_t size = audio_buffer.size();
  const std::uint8_t* b = audio_buffer.data();
  std::uint64_t at = 0;
  while (at + 8 <= size) {
    if (b[at] != 0x0F || b[at + 1] != 0xD0) {
      ++at;
      continue;
    }
    const std::uint32_t w = (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
    // The header bytes 0F D0 28 5C give w = 0x285C: the low ten bits are 92, so the data is 92 × 8
    // + 8 = 744 bytes, the whole frame is 752, and the channel count is 2.
    const std::uint64_t data_size = std::uint64_t{w & 0x3FF} * 8 + 8;
    const std::uint64_t whole = data_size + 8;
    // An incomplete frame stays at the front of the buffer until later packs bring the rest.
    if (at + whole > size) break;
    atrac_frame_size = whole;
    atrac_channels = (w >> 10) & 7;
    ElementaryFrame frame;
    frame.bytes.assign(b + at + 8, b + at + whole);
    std::int64_t unused_dts = 0;
    stamp(audio_timestamps, at, kAudioTicksPerFrame, last_audio_pts, unused_dts, frame);
    // stamp counted dts on from a throwaway 0, so it is replaced by the presentation time.
    frame.dts = frame.pts;
    audio_frames.push_back(std::move(frame));
    at += whole;
  }
  if (at == 0 && size > kMaxPendingAudioBytes) {
    std::cerr << "[mpeg] dropping " << size << " bytes of audio that hold no complete ATRAC3plus frame\n";
    at = size;
  }
  // Bytes skipped while looking for the sync word are erased along with the finished frames. A
  // tail of fewer than 8 bytes stays, as it may begin the next header.
  if (at == 0) return;
  audio_buffer.erase(audio_buffer.begin(), audio_buffer.begin() + static_cast<std::ptrdiff_t>(at));
  shift_marks(audio_timestamps, at);
}

}  // namespace velmora
