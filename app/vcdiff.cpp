/*
 * Rebuilds a file from a VCDIFF patch and a source, one window at a time. apply_vcdiff opens the
 * files and decode_vcdiff checks the header, then loads each window's sections and any segment
 * into memory for run_vcdiff_window. The result is compared with the window's checksum if it has
 * one, written to the output and shown to the hook. Segment, encoding and window lengths are held
 * to limits before they are used. Failures found in the patch throw VcdiffError, when earlier
 * windows may already be written, so the output is complete only once the call has returned.
 */
#include "app/vcdiff.h"

#include <ext/stdio_filebuf.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "base/bounded_read.h"
#include "base/part_file.h"

namespace velmora::install {
namespace {

// These types never come straight from the patch, whose instruction bytes are indexes into the
// code table.
enum : std::uint8_t { kNoop = 0, kAdd = 1, kRun = 2, kCopy = 3 };

constexpr std::uint8_t kSourceBit = 0x01;
constexpr std::uint8_t kTargetBit = 0x02;
// RFC 3284 does not define this bit; it is a common extension that adds an Adler-32 of the
// window's output.
constexpr std::uint8_t kChecksumBit = 0x04;

// COPY addresses are coded against two caches. Modes 2 to 5 name one of the four latest addresses;
// modes 6 to 8 each name a bank of 256 slots, in which one byte picks the slot.
constexpr int kNearSlots = 4;
constexpr int kSameSlots = 3 * 256;

// One instruction. Size 0 means that the real size follows as a varint in the instruction section;
// mode matters for COPY alone.
struct Half {
  std::uint8_t type = kNoop;
  std::uint8_t size = 0;
  std::uint8_t mode = 0;
};

// One instruction byte can stand for two instructions, run in this order. A single one leaves
// second as kNoop.
struct Code {
  Half first;
  Half second;
};

// The default instruction code table of RFC 3284, section 5.6.
constexpr std::array<Code, 256> make_default_code_table() {
  std::array<Code, 256> table{};
  // The index runs through all 256 codes, so the order of the loops decides what each byte means:
  // 1 + 18 + 144 + 72 + 12 + 9 = 256.
  int i = 0;
  table[i++] = {{kRun, 0, 0}, {}};
  for (int size = 0; size <= 17; ++size) table[i++] = {{kAdd, static_cast<std::uint8_t>(size), 0}, {}};
  // Each mode takes 16 codes, the first with an explicit size and then sizes 4 to 18. Mode 3
  // starts at 19 + 3 * 16 = 67, so its COPY of size 10 is code 74.
  for (int mode = 0; mode <= 8; ++mode) {
    table[i++] = {{kCopy, 0, static_cast<std::uint8_t>(mode)}, {}};
    for (int size = 4; size <= 18; ++size) {
      table[i++] = {{kCopy, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(mode)}, {}};
    }
  }
  // Each mode takes 12 codes here, three for each ADD size. ADD 2 with COPY 5 in mode 1 is 163 +
  // 12 + 3 + 1 = 179.
  for (int mode = 0; mode <= 5; ++mode) {
    for (int add = 1; add <= 4; ++add) {
      for (int copy = 4; copy <= 6; ++copy) {
        table[i++] = {{kAdd, static_cast<std::uint8_t>(add), 0},
                      {kCopy, static_cast<std::uint8_t>(copy), static_cast<std::uint8_t>(mode)}};
      }
    }
  }
  for (int mode = 6; mode <= 8; ++mode) {
    for (int add = 1; add <= 4; ++add) {
      table[i++] = {{kAdd, static_cast<std::uint8_t>(add), 0}, {kCopy, 4, static_cast<std::uint8_t>(mode)}};
    }
  }
  for (int mode = 0; mode <= 8; ++mode) table[i++] = {{kCopy, 4, static_cast<std::uint8_t>(mode)}, {kAdd, 1, 0}};
  return table;
}

constexpr std::array<Code, 256> kCodeTable = make_default_code_table();
// The assertions pin entries at the edges of the blocks, so a changed loop bound that shifts the
// codes stops the build instead of decoding patches wrongly.
static_assert(kCodeTable[18].first.type == kAdd && kCodeTable[18].first.size == 17);
static_assert(kCodeTable[19].first.type == kCopy && kCodeTable[19].first.size == 0);
static_assert(kCodeTable[162].first.type == kCopy && kCodeTable[162].first.size == 18 &&
              kCodeTable[162].first.mode == 8);
static_assert(kCodeTable[163].first.size == 1 && kCodeTable[163].second.size == 4);
static_assert(kCodeTable[234].first.size == 4 && kCodeTable[234].second.size == 6 && kCodeTable[234].second.mode == 5);
static_assert(kCodeTable[246].first.size == 4 && kCodeTable[246].second.mode == 8);
static_assert(kCodeTable[255].first.type == kCopy && kCodeTable[255].first.mode == 8 &&
              kCodeTable[255].second.type == kAdd);

// Being noreturn lets functions with a result end in a call to this one.
[[noreturn]] void fail_vcdiff(const std::string& phrase) { throw VcdiffError(phrase); }

// Bytes left between the stream's read position and its end, when the stream
// can tell; none otherwise.
bool remaining_bytes(std::istream& in, std::uint64_t& remaining) {
  const std::istream::pos_type here = in.tellg();
  if (here == std::istream::pos_type(-1)) {
    in.clear();
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::istream::pos_type end = in.tellg();
  // The clear has to come before the seek back, because seekg does nothing on a stream that is in
  // a failed state.
  in.clear();
  in.seekg(here);
  if (end == std::istream::pos_type(-1) || !in) {
    in.clear();
    in.seekg(here);
    return false;
  }
  // A file stream can be placed past its end without an error. At position 500 in a file of 300
  // bytes, nothing remains.
  remaining = end >= here ? static_cast<std::uint64_t>(end - here) : 0;
  return true;
}

}  // namespace

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
  constexpr std::uint32_t kModulus = 65521;
  // 5552 is the longest run whose sums cannot overflow 32 bits (RFC 1950).
  constexpr std::size_t kBlock = 5552;
  // The first sum starts at 1, so empty input gives 1. The single byte 97 makes both sums 98 and
  // the result 0x00620062.
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t end = std::min(bytes.size(), at + kBlock);
    for (; at < end; ++at) {
      a += bytes[at];
      // Adding the running first sum after each byte makes the result depend on the order of the
      // bytes, not just on their total.
      b += a;
    }
    a %= kModulus;
    b %= kModulus;
  }
  return (b << 16) | a;
}

void read_exactly(std::istream& in, std::vector<std::uint8_t>& buffer, std::uint64_t count, const char* name) {
  // The buffer grows by at most 16 MiB at a time, so a false length costs little more memory than
  // the bytes really present. A count of 40 MiB is read as 16, 16 and 8.
  constexpr std::uint64_t kPiece = 16ull << 20;
  buffer.clear();
  std::uint64_t done = 0;
  while (done < count) {
    const std::uint64_t piece = std::min(kPiece, count - done);
    buffer.resize(static_cast<std::size_t>(done + piece));
    in.read(reinterpret_cast<char*>(buffer.data() + done), static_cast<std::streamsize>(piece));
    const std::uint64_t got = static_cast<std::uint64_t>(std::max<std::streamsize>(in.gcount(), 0));
    done += got;
    if (got != piece) {
      // Cuts off the unread tail before throwing, so the buffer holds just the bytes that arrived.
      buffer.resize(static_cast<std::size_t>(done));
      fail_vcdiff(std::string("truncated ") + name);
    }
  }
}

std::uint64_t read_varint(std::istream& in) {
  std::uint64_t value = 0;
  // Seven bits come from each byte, highest first, and a set top bit means that more follow: 0x81
  // 0x00 is 1 * 128 + 0 = 128. Nine bytes give at most 63 bits, so results stay below 2^63; the
  // address and position sums elsewhere rely on that.
  for (int i = 0; i < 9; ++i) {
    const int c = in.get();
    if (c == std::char_traits<char>::eof()) fail_vcdiff("truncated varint");
    value = (value << 7) | static_cast<std::uint64_t>(c & 0x7F);
    if ((c & 0x80) == 0) return value;
  }
  fail_vcdiff("varint too long");
}

// The in-memory form of read_varint, with the same limit of nine bytes. It leaves position just
// after the number, where the caller goes on reading.
std::uint64_t read_section_varint(std::span<const std::uint8_t> section, std::size_t& position) {
  std::uint64_t value = 0;
  for (int i = 0; i < 9; ++i) {
    if (position >= section.size()) fail_vcdiff("truncated varint in section");
    const std::uint8_t c = section[position++];
    value = (value << 7) | static_cast<std::uint64_t>(c & 0x7F);
    if ((c & 0x80) == 0) return value;
  }
  fail_vcdiff("varint too long");
}

// Runs one window's instructions. Sizes and literal bytes are taken from their sections in order,
// each with its own cursor. COPY addresses run over one space, with the segment first and this
// window's output directly after it.
void run_vcdiff_window(std::span<const std::uint8_t> segment, std::uint64_t target_length,
                       std::span<const std::uint8_t> data, std::span<const std::uint8_t> instructions,
                       std::span<const std::uint8_t> addresses, std::vector<std::uint8_t>& out) {
  if (target_length > kMaxVcdiffWindowBytes) fail_vcdiff("window too large");
  out.clear();
  out.reserve(static_cast<std::size_t>(target_length));
  // Both caches start at zero for each window, so no window depends on addresses used in an
  // earlier one.
  std::array<std::uint64_t, kNearSlots> near{};
  std::array<std::uint64_t, kSameSlots> same{};
  int next_near = 0;
  std::size_t data_at = 0;
  std::size_t instruction_at = 0;
  std::size_t address_at = 0;
  const std::uint64_t segment_length = segment.size();

  // Every instruction must fit in what is left of the declared window, so the
  // window never grows past target_length, whatever sizes the patch holds.
  const auto require_room = [&](std::uint64_t size) {
    // The output never exceeds target_length, because each append is checked here first, so the
    // subtraction cannot wrap.
    if (size > target_length - out.size()) fail_vcdiff("window length mismatch");
  };

  while (instruction_at < instructions.size()) {
    const Code& code = kCodeTable[instructions[instruction_at++]];
    for (const Half& half : {code.first, code.second}) {
      if (half.type == kNoop) continue;
      // A varint size may itself be 0, in which case the instruction adds no bytes.
      const std::uint64_t size = half.size != 0 ? half.size : read_section_varint(instructions, instruction_at);
      if (half.type == kAdd) {
        // Comparing with what is left avoids adding an unchecked size to data_at, which could
        // wrap.
        if (size > data.size() - data_at) fail_vcdiff("ADD runs past data section");
        require_room(size);
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(data_at),
                   data.begin() + static_cast<std::ptrdiff_t>(data_at + size));
        data_at += static_cast<std::size_t>(size);
      } else if (half.type == kRun) {
        if (data_at >= data.size()) fail_vcdiff("RUN runs past data section");
        // RUN takes one byte from the data section, however often it is repeated.
        const std::uint8_t byte = data[data_at++];
        require_room(size);
        out.insert(out.end(), static_cast<std::size_t>(size), byte);
      } else {
        // The end of the address space at this moment. With a segment of 100 bytes and 20
        // produced, here is 120, and address 105 means output byte 5.
        const std::uint64_t here = segment_length + out.size();
        std::uint64_t address = 0;
        if (half.mode == 0) {
          address = read_section_varint(addresses, address_at);
        } else if (half.mode == 1) {
          // This mode stores the distance back from here: with here at 120, a value of 15 gives
          // address 105.
          const std::uint64_t back = read_section_varint(addresses, address_at);
          if (back > here) fail_vcdiff("COPY HERE address underflow");
          address = here - back;
        } else if (half.mode < 2 + kNearSlots) {
          // near[] never exceeds here and a varint is below 2^63: no overflow.
          address = near[half.mode - 2] + read_section_varint(addresses, address_at);
        } else {
          if (address_at >= addresses.size()) fail_vcdiff("address section exhausted");
          // Mode 7 with the byte 10 reads slot (7 - 6) * 256 + 10 = 266. Since the three banks
          // cover 768 slots, the index stays inside the array.
          address = same[(half.mode - 2 - kNearSlots) * 256 + addresses[address_at++]];
        }
        // A COPY must start at a byte that already exists. This also refuses a distance of 0 in
        // the mode above, and a COPY of size 0 that starts at the end.
        if (address >= here) fail_vcdiff("COPY address out of range");
        // Both caches are updated after a COPY in any mode, because the patch was coded with the
        // same updates. Skipping one would make later near and same addresses resolve to the wrong
        // place.
        near[next_near] = address;
        next_near = (next_near + 1) % kNearSlots;
        // Address 1000 goes to slot 232 and replaces whatever address was there.
        same[address % kSameSlots] = address;

        require_room(size);
        std::uint64_t remaining = size;
        // A COPY may start in the segment and run on into the output. With a segment of 100 bytes,
        // address 95 and size 10 take 5 bytes here; address is then 100, so the remaining 5 start
        // at output byte 0.
        if (address < segment_length) {
          const std::uint64_t count = std::min(segment_length - address, remaining);
          out.insert(out.end(), segment.begin() + static_cast<std::ptrdiff_t>(address),
                     segment.begin() + static_cast<std::ptrdiff_t>(address + count));
          address += count;
          remaining -= count;
        }
        if (remaining == 0) continue;
        // The rest comes from this window's own output, which includes what
        // this COPY has just appended from the segment: RFC 3284 copies byte
        // by byte, so a source overlapping the bytes being produced repeats.
        const std::size_t from = static_cast<std::size_t>(address - segment_length);
        const std::size_t produced = out.size();
        if (produced <= from) fail_vcdiff("COPY from an empty target region");
        out.resize(produced + static_cast<std::size_t>(remaining));
        // memcpy is allowed only when the source ends at or before the first new byte.
        if (remaining <= produced - from) {
          std::memcpy(out.data() + produced, out.data() + from, static_cast<std::size_t>(remaining));
        } else {
          // The forward order matters: with "ab" produced, from 0 and 5 bytes remaining, the copy
          // appends "ababa", reading bytes it has just written.
          for (std::size_t j = 0; j < remaining; ++j) out[produced + j] = out[from + j];
        }
      }
    }
  }
  // Data or addresses left over mean that the instructions and the sections do not belong
  // together, even if the output has the right length.
  if (data_at != data.size() || address_at != addresses.size()) fail_vcdiff("window sections not fully consumed");
  // require_room stops an output that is too long; this catches one that is too short.
  if (out.size() != target_length) fail_vcdiff("window length mismatch");
}

std::uint64_t decode_vcdiff(std::istream& patch, std::istream* source, std::iostream& output,
                            const VcdiffWindowHook& hook, std::uint64_t expected_size) {
  // What the segments of all windows may add up to (saturating).
  std::uint64_t segment_budget = kVcdiffAnySize;
  // Dividing the limit first keeps the product below from overflowing. A larger expected size
  // leaves the budget at kVcdiffAnySize.
  if (expected_size <= (kVcdiffAnySize - kVcdiffSegmentSlackBytes) / kVcdiffSegmentRatio) {
    segment_budget = expected_size * kVcdiffSegmentRatio + kVcdiffSegmentSlackBytes;
  }
  std::uint64_t segment_total = 0;
  std::vector<std::uint8_t> bytes;
  read_exactly(patch, bytes, 4, "header");
  if (bytes[0] != 0xD6 || bytes[1] != 0xC3 || bytes[2] != 0xC4 || bytes[3] != 0x00) {
    fail_vcdiff("not a VCDIFF file (magic d6 c3 c4 00 expected)");
  }
  const int header_indicator = patch.get();
  if (header_indicator == std::char_traits<char>::eof()) fail_vcdiff("truncated header");
  // Both features change how the windows must be read, so such a patch is refused before any
  // output is written.
  if (header_indicator & 0x01) fail_vcdiff("secondary compression is not supported");
  if (header_indicator & 0x02) fail_vcdiff("custom code tables are not supported");
  if (header_indicator & 0x04) {
    const std::uint64_t length = read_varint(patch);
    // Skipped in pieces: the length is untrusted.
    std::vector<std::uint8_t> skipped;
    std::uint64_t left = length;
    while (left > 0) {
      const std::uint64_t piece = std::min<std::uint64_t>(left, 1 << 16);
      read_exactly(patch, skipped, piece, "application header");
      left -= piece;
    }
  }

  std::vector<std::uint8_t> segment;
  std::vector<std::uint8_t> encoding;
  std::vector<std::uint8_t> window;
  // The total written is also the position at which the next window goes into the output.
  std::uint64_t written = 0;
  std::uint64_t window_number = 0;
  for (;;) {
    const int win_indicator = patch.get();
    // The end of the patch is normal only here, between windows; anywhere later in a window it is
    // a failure. A patch with no windows returns 0.
    if (win_indicator == std::char_traits<char>::eof()) break;
    if (win_indicator > 7) fail_vcdiff("unknown Win_Indicator");
    if ((win_indicator & kSourceBit) && (win_indicator & kTargetBit)) fail_vcdiff("window is both SOURCE and TARGET");

    // Emptied for each window, so one without a segment cannot copy from the previous window's.
    segment.clear();
    if (win_indicator & (kSourceBit | kTargetBit)) {
      const std::uint64_t length = read_varint(patch);
      const std::uint64_t position = read_varint(patch);
      if (length > kMaxVcdiffSegmentBytes) fail_vcdiff("window too large");
      // The total never exceeds the budget, so the subtraction cannot wrap. The budget keeps a
      // small patch from having large segments read again and again over many windows.
      if (length > segment_budget - segment_total) fail_vcdiff("segments too large for the expected output");
      segment_total += length;
      if (win_indicator & kSourceBit) {
        if (source == nullptr) fail_vcdiff("delta needs a source file");
        // An earlier segment may have left the stream at end of file, and the flag is cleared
        // before seeking.
        source->clear();
        source->seekg(static_cast<std::streamoff>(position));
        if (!*source) fail_vcdiff("cannot seek source segment");
        std::uint64_t available = 0;
        // Finds a segment that is too long before any of it is read. A source that cannot tell its
        // size is caught by read_exactly instead.
        if (remaining_bytes(*source, available) && length > available) fail_vcdiff("truncated source segment");
        read_exactly(*source, segment, length, "source segment");
      } else {
        // Both varints are below 2^63, so the sum cannot wrap.
        if (position + length > written) fail_vcdiff("TARGET segment beyond written output");
        output.clear();
        // The seek does more than set the position: a file buffer needs one between writing and
        // reading.
        output.seekg(static_cast<std::streamoff>(position));
        if (!output) fail_vcdiff("cannot seek target segment");
        read_exactly(output, segment, length, "target segment");
      }
    }

    const std::uint64_t encoding_length = read_varint(patch);
    if (encoding_length > kMaxVcdiffEncodingBytes) fail_vcdiff("window too large");
    read_exactly(patch, encoding, encoding_length, "window");

    std::size_t at = 0;
    // From here on, numbers come from the bytes already loaded, and at marks the next one.
    const std::uint64_t target_length = read_section_varint(encoding, at);
    if (target_length > kMaxVcdiffWindowBytes) fail_vcdiff("window too large");
    // written never exceeds expected_size, because this test runs before each window is decoded,
    // so the subtraction cannot wrap.
    if (target_length > expected_size - written) {
      fail_vcdiff("patched output larger than " + std::to_string(expected_size) + " bytes");
    }
    if (at >= encoding.size()) fail_vcdiff("truncated Delta_Indicator");
    if (encoding[at++] != 0) fail_vcdiff("compressed delta sections are not supported");
    const std::uint64_t data_length = read_section_varint(encoding, at);
    const std::uint64_t instructions_length = read_section_varint(encoding, at);
    const std::uint64_t addresses_length = read_section_varint(encoding, at);
    bool has_checksum = false;
    std::uint32_t checksum = 0;
    if (win_indicator & kChecksumBit) {
      if (encoding.size() - at < 4) fail_vcdiff("truncated checksum");
      // The checksum lies between the three section lengths and the data section, with its highest
      // byte first.
      checksum = static_cast<std::uint32_t>(encoding[at]) << 24 | static_cast<std::uint32_t>(encoding[at + 1]) << 16 |
                 static_cast<std::uint32_t>(encoding[at + 2]) << 8 | encoding[at + 3];
      at += 4;
      has_checksum = true;
    }
    // Compared one length at a time: three untrusted lengths could wrap a sum.
    std::uint64_t left = encoding.size() - at;
    // The last length must match exactly what is left. With 50 bytes and lengths 20, 10 and 20,
    // left goes to 30 and then to 20, which equals the third.
    bool sizes_match = data_length <= left;
    if (sizes_match) left -= data_length;
    sizes_match = sizes_match && instructions_length <= left;
    if (sizes_match) left -= instructions_length;
    sizes_match = sizes_match && addresses_length == left;
    if (!sizes_match) fail_vcdiff("window section sizes do not match window length");

    // The sections are views into encoding, not copies, so that buffer must stay unchanged until
    // the window has been run.
    const std::span<const std::uint8_t> all(encoding);
    const auto data = all.subspan(at, static_cast<std::size_t>(data_length));
    const auto instructions = all.subspan(at + data.size(), static_cast<std::size_t>(instructions_length));
    const auto addresses = all.subspan(at + data.size() + instructions.size());
    run_vcdiff_window(segment, target_length, data, instructions, addresses, window);

    // Compared before the write, so a window that fails its checksum does not reach the output.
    if (has_checksum && adler32(window) != checksum) {
      fail_vcdiff("window " + std::to_string(window_number) + ": Adler-32 mismatch");
    }
    output.clear();
    // Reading a target segment moves the position this stream shares between reading and writing,
    // so each write seeks to the end of the output first.
    output.seekp(static_cast<std::streamoff>(written));
    output.write(reinterpret_cast<const char*>(window.data()), static_cast<std::streamsize>(window.size()));
    if (!output) fail_vcdiff("failed to write patched output");
    written += window.size();
    ++window_number;
    // Called only after the window has been written, with the new total. The window buffer is used
    // again for the next one, so a hook must copy whatever it wants to keep.
    if (hook) hook(window, written);
  }
  return written;
}

namespace {

// Opens one of the decoder's inputs: a regular file only, since a FIFO or a
// device would keep the setup waiting for ever.
void open_input(std::ifstream& stream, const std::filesystem::path& path, const std::string& what) {
  // The name in what goes into the message, as in "cannot open patch file". For a folder or a
  // special file the refusal's own text is used; other failures give the path.
  RegularFile file = open_regular_file(path);
  if (file.refusal == FileRefusal::not_regular || file.refusal == FileRefusal::folder) {
    fail_vcdiff("cannot open " + what + " file: " + file.problem);
  }
  if (!file || !adopt_descriptor(*stream.rdbuf(), file.release(), std::ios::in | std::ios::binary)) {
    fail_vcdiff("cannot open " + what + " file: " + path.string());
  }
}

}  // namespace

std::uint64_t apply_vcdiff(const std::filesystem::path& patch, const std::filesystem::path& source,
                           const std::filesystem::path& output, const VcdiffWindowHook& hook,
                           std::uint64_t expected_size) {
  std::ifstream patch_stream;
  open_input(patch_stream, patch, "patch");
  std::ifstream source_stream;
  // Both inputs are opened before the output is created, so a missing patch or source leaves no
  // partial file behind.
  open_input(source_stream, source, "source");
  // The output is a partial file: created afresh, never through a link. The
  // stream takes over the descriptor and closes it.
  const int fd = create_part_file(output, true);
  if (fd < 0)
    fail_vcdiff("cannot open output file: " + output.string() + ": " + std::generic_category().message(errno));
  // Opened for reading as well as writing, because target windows read back earlier output. The
  // buffer is declared before the stream that points to it and so outlives it.
  __gnu_cxx::stdio_filebuf<char> output_buffer(fd, std::ios::in | std::ios::out | std::ios::binary);
  std::iostream output_stream(&output_buffer);
  const std::uint64_t written = decode_vcdiff(patch_stream, &source_stream, output_stream, hook, expected_size);
  // Written bytes may still be in the buffer, so a full disk can first show here. Leaving it to
  // the destructor would lose the error.
  output_stream.flush();
  if (!output_stream) fail_vcdiff("failed to flush patched output");
  return written;
}

}  // namespace velmora::install
