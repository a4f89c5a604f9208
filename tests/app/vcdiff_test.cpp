/*
 * Checks the VCDIFF decoder against patches built byte by byte in memory and against real ones
 * made by the xdelta3 tool. Hand-made patches start as Window records, which encode_window turns
 * into bytes without checking them, so a test can spoil one field and expect one exact refusal.
 * The bytes go through small wrappers that run the decoder on string streams, or through
 * apply_vcdiff on files in a temporary folder, and a failure comes back as its message. The
 * wording of the messages is thus part of what is tested. The last cases give an expected output
 * size and check that output and segment reads stop in proportion to it.
 */
#include "app/vcdiff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capped_wait.h"
#include "required_tools.h"
#include "test_support.h"

namespace velmora::install {
namespace {

using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

using Bytes = std::vector<std::uint8_t>;

// Goes through the string's iterators rather than a C string, so zero bytes inside a section
// survive in both directions.
Bytes vcdiff_bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Appends the value in base 128, most significant group first, with the high bit set on each byte
// but the last. 128 becomes 81 00, and zero still takes one byte.
void put_varint(std::string& out, std::uint64_t value) {
  // The last group is made first and is the one without the high bit; the loop then puts the
  // higher groups in front of it. For 300 that is 2C, then 82 before it.
  std::string groups(1, static_cast<char>(value & 0x7F));
  while ((value >>= 7) != 0) groups.insert(groups.begin(), static_cast<char>(0x80 | (value & 0x7F)));
  out += groups;
}

// Indices of the default code table.
constexpr std::uint8_t kRunVarint = 0;
// An ADD whose size follows as a varint in the instruction section, so it fits a text of any
// length.
constexpr std::uint8_t kAddVarint = 1;
// The sized ADDs follow index 1 directly: size 1 is index 2 and size 17 is index 18. A larger size
// would land among the COPY codes, so it needs kAddVarint.
constexpr std::uint8_t add_code(int size) { return static_cast<std::uint8_t>(1 + size); }  // 1..17
// Each address mode has a block of 16 codes from 19 on: first the one with a varint size, then
// sizes 4 to 18. Mode 1 with size 4 is 19 + 16 + 1 = 36. Sizes 1 to 3 have no code of their own
// and would give a wrong index here.
constexpr std::uint8_t copy_code(int mode, int size) {                                     // size 0 (varint) or 4..18
  return static_cast<std::uint8_t>(19 + mode * 16 + (size == 0 ? 0 : size - 3));
}

// One delta window before encoding. The fields are independent and go into the patch as they
// stand, so a test keeps target_length, the sections and the checksum in agreement itself, or
// breaks that agreement on purpose.
struct Window {
  std::uint8_t indicator = 0;  // source 1, target 2, checksum 4
  // This and the position are written only when the indicator names a source or target segment.
  std::uint64_t segment_length = 0;
  std::uint64_t segment_position = 0;
  std::uint64_t target_length = 0;
  std::string data;
  std::string instructions;
  std::string addresses;
  // Written only when the indicator has bit 4; without it a value here has no effect.
  std::uint32_t checksum = 0;
};

// The body is built first because its length comes before it in the patch. The window of
// add_window("hello") has a 16-byte body: target length, Delta_Indicator, three section lengths,
// four checksum bytes, five data bytes and two instruction bytes. With the indicator and the
// length byte in front it is 18 bytes long.
std::string encode_window(const Window& w) {
  std::string body;
  put_varint(body, w.target_length);
  body.push_back(0);  // Delta_Indicator
  put_varint(body, w.data.size());
  put_varint(body, w.instructions.size());
  put_varint(body, w.addresses.size());
  // The checksum sits between the section lengths and the sections, high byte first, and counts
  // towards the body length.
  if (w.indicator & 4) {
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<char>(w.checksum >> shift));
  }
  // The sections must follow in the same order as their lengths above, since the lengths are all
  // that separates them.
  body += w.data + w.instructions + w.addresses;
  std::string out(1, static_cast<char>(w.indicator));
  // Length comes before position. Both stay outside the body, so the encoding length does not
  // count them.
  if (w.indicator & 3) {
    put_varint(out, w.segment_length);
    put_varint(out, w.segment_position);
  }
  put_varint(out, body.size());
  return out + body;
}

// The explicit length keeps the fourth byte, a zero, which would otherwise end the string after
// three. Most patches below add one more zero after it, a header indicator with no flags set.
const std::string kMagic("\xD6\xC3\xC4\x00", 4);

// A window of plain ADDs producing the text, with its checksum.
Window add_window(const std::string& text) {
  Window w;
  w.indicator = 4;
  w.target_length = text.size();
  w.data = text;
  // The varint form of ADD takes the size from the next bytes, so texts longer than 17 bytes work
  // too.
  w.instructions = std::string(1, static_cast<char>(kAddVarint));
  put_varint(w.instructions, text.size());
  w.checksum = adler32(vcdiff_bytes_of(text));
  return w;
}

// What one complete decode produced, both as the output stream holds it and as the hook saw it, so
// that the two can be compared.
struct Decoded {
  std::string output;
  // The running total passed at each call, not the size of the single window: windows of 6 and 5
  // bytes give 6 and 11.
  std::vector<std::uint64_t> written;  // hook calls
  std::string hooked;                  // concatenated hook bytes
};

// Without a source the decoder gets a null stream, which is not the same case as an empty source.
// A VcdiffError passes through to the caller, and what had been decoded by then is lost;
// limited_error keeps it.
Decoded vcdiff_decode(const std::string& patch, const std::string* source = nullptr) {
  std::istringstream patch_stream(patch);
  std::istringstream source_stream(source ? *source : std::string());
  // Open for reading as well, because a TARGET window copies from output written earlier.
  std::stringstream output(std::ios::in | std::ios::out | std::ios::binary);
  Decoded result;
  const std::uint64_t written = decode_vcdiff(patch_stream, source ? &source_stream : nullptr, output,
                                              [&](std::span<const std::uint8_t> bytes, std::uint64_t total) {
                                                result.written.push_back(total);
                                                result.hooked.append(bytes.begin(), bytes.end());
                                              });
  result.output = output.str();
  // The returned count must match the bytes really in the stream, so each decode that succeeds
  // checks this as well.
  EXPECT_EQ(written, result.output.size());
  return result;
}

// Success gives a phrase of its own, so a patch that should have been refused shows up plainly in
// the failed comparison. Exceptions other than VcdiffError are not caught and fail the test.
std::string decode_error(const std::string& patch, const std::string* source = nullptr) {
  try {
    vcdiff_decode(patch, source);
  } catch (const VcdiffError& e) {
    return e.what();
  }
  return "(no error)";
}

// Runs one window's sections directly, without patch header, checksum or streams. An empty result
// means success, unlike decode_error, and out is filled only then.
std::string window_error(const std::string& segment, std::uint64_t target_length, const std::string& data,
                         const std::string& instructions, const std::string& addresses, std::string* out = nullptr) {
  Bytes result;
  const Bytes s = vcdiff_bytes_of(segment), d = vcdiff_bytes_of(data), i = vcdiff_bytes_of(instructions), a = vcdiff_bytes_of(addresses);
  try {
    run_vcdiff_window(s, target_length, d, i, a, result);
  } catch (const VcdiffError& e) {
    return e.what();
  }
  if (out) *out = text_of(result);
  return "";
}

// Takes ints so that bytes above 7F can be listed without casts, and appends them one by one so
// that zeros are kept.
std::string codes(std::initializer_list<int> list) {
  std::string out;
  for (int c : list) out.push_back(static_cast<char>(c));
  return out;
}

TEST(Vcdiff, Adler32MatchesRfc1950) {
  EXPECT_EQ(adler32({}), 1u);
  EXPECT_EQ(adler32(vcdiff_bytes_of("Wikipedia")), 0x11E60398u);
  // Long enough to need the modulus inside the loop.
  const Bytes ones(100000, 0xFF);
  // The reference reduces after each byte and so cannot overflow. Without any reduction the second
  // sum over 100000 bytes of FF would reach about 1.3 million million, far past 32 bits.
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t c : ones) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  EXPECT_EQ(adler32(ones), (b << 16) | a);
}

// The same bytes go through the stream reader and the section reader, which must agree on the
// values and on what they refuse.
TEST(Vcdiff, VarintsFromStreamsAndSections) {
  struct Case {
    std::string bytes;
    std::uint64_t value;
    const char* error;
  };
  // 81 00 is 1 * 128 + 0. Nine bytes carry 63 bits, hence the largest value here. The ten-byte
  // case stands for zero, so it is refused for its length and not for its value.
  const Case cases[] = {
      {codes({0x00}), 0, nullptr},
      {codes({0x7F}), 127, nullptr},
      {codes({0x81, 0x00}), 128, nullptr},
      {codes({0xBA, 0xEF, 0x9A, 0x15}), 123456789, nullptr},
      {codes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), (1ull << 63) - 1, nullptr},
      {codes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 0, "varint too long"},
      {codes({0x81}), 0, "truncated varint"},
      {"", 0, "truncated varint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::istringstream in(c.bytes);
    const Bytes section = vcdiff_bytes_of(c.bytes);
    std::size_t at = 0;
    if (c.error == nullptr) {
      EXPECT_EQ(read_varint(in), c.value);
      EXPECT_EQ(read_section_varint(section, at), c.value);
      // On success the position ends just past the varint, where the next section value would
      // start.
      EXPECT_EQ(at, section.size());
    } else {
      const std::string stream_phrase = c.error;
      // Only the truncation message tells the two readers apart; a varint that is too long is
      // worded the same in both.
      const std::string section_phrase =
          stream_phrase == "truncated varint" ? "truncated varint in section" : stream_phrase;
      try {
        read_varint(in);
        ADD_FAILURE() << "no error";
      } catch (const VcdiffError& e) {
        EXPECT_EQ(std::string(e.what()), stream_phrase);
      }
      try {
        read_section_varint(section, at);
        ADD_FAILURE() << "no error";
      } catch (const VcdiffError& e) {
        EXPECT_EQ(std::string(e.what()), section_phrase);
      }
      // Even after an error the position must not have moved past the section's end.
      EXPECT_LE(at, section.size());
    }
  }
}

TEST(Vcdiff, ReadExactlyNamesWhatIsTruncated) {
  std::istringstream in("abc");
  Bytes buffer;
  // A count of zero takes nothing from the stream: the next read still starts at "a".
  read_exactly(in, buffer, 0, "nothing");
  EXPECT_TRUE(buffer.empty());
  read_exactly(in, buffer, 2, "two");
  EXPECT_EQ(text_of(buffer), "ab");
  try {
    // A count far beyond the stream allocates only what arrives.
    read_exactly(in, buffer, 1ull << 40, "window");
    ADD_FAILURE() << "no error";
  } catch (const VcdiffError& e) {
    // The label given by the caller ends up in the message. By now just "c" is left of the three
    // bytes.
    EXPECT_STREQ(e.what(), "truncated window");
  }
}

// Each row runs one window's sections by themselves, so a refusal comes from the instructions and
// not from the header or the checksum.
TEST(Vcdiff, InstructionsWithinOneWindow) {
  struct Case {
    const char* name;
    std::string segment;
    std::uint64_t target_length;
    std::string data, instructions, addresses;
    std::string expected;  // output, or the phrase when error is set
    bool error;
  };
  // Addresses count through the segment and on into the window's own output. With segment "0123"
  // and "xy" already added, a COPY of 5 from address 2 takes "23", then "xy" at addresses 4 and 5,
  // then at 6 the "2" it has just written. An address must lie below the current position: in the
  // row with near address 8, the segment and the first COPY make exactly 8, so it is refused.
  const Case cases[] = {
      // ADD 3 "abc", RUN 4 of 'z', COPY self 0 size 4 (from own output).
      {"add run copy", "", 11, "abcz", codes({add_code(3), kRunVarint, 4, copy_code(0, 4)}), codes({0}), "abczzzzabcz",
       false},
      // COPY here-mode with v equal to here copies from address 0.
      {"here mode to zero", "", 8, "abcd", codes({add_code(4), copy_code(1, 4)}), codes({4}), "abcdabcd", false},
      {"here mode underflow", "", 8, "abcd", codes({add_code(4), copy_code(1, 4)}), codes({5}),
       "COPY HERE address underflow", true},
      // Overlapping COPY of 7 from the last two bytes "xy".
      {"overlapping copy", "", 9, "xy", codes({add_code(2), copy_code(1, 0), 7}), codes({2}), "xyxyxyxyx", false},
      // A COPY from the segment running past its end continues with the
      // bytes this same COPY has just produced (RFC 3284 byte-by-byte copy).
      {"segment into own output", "abc", 5, "", codes({copy_code(0, 0), 5}), codes({1}), "bcbcb", false},
      {"segment then earlier output", "0123", 7, "xy", codes({add_code(2), copy_code(0, 5)}), codes({2}), "xy23xy2",
       false},
      // near cache: COPY self 2, then near[0] + 3 = 5; same cache: address 5
      // is same[5], reached with mode 6 and byte 5.
      {"near and same caches", "0123456789", 12, "", codes({copy_code(0, 4), copy_code(2, 4), copy_code(6, 4)}),
       codes({2, 3, 5}), "234556785678", false},
      // near slots rotate: after five COPYs near[0] holds the fifth address.
      {"near slots rotate", "0123456789", 24, "",
       codes({copy_code(0, 4), copy_code(0, 4), copy_code(0, 4), copy_code(0, 4), copy_code(0, 4), copy_code(2, 4)}),
       codes({0, 1, 2, 3, 4, 0}), "012312342345345645674567", false},
      {"add past data", "", 4, "ab", codes({add_code(3)}), "", "ADD runs past data section", true},
      {"run past data", "", 4, "", codes({kRunVarint, 4}), "", "RUN runs past data section", true},
      {"same mode without address byte", "0123", 4, "", codes({copy_code(6, 4)}), "", "address section exhausted",
       true},
      {"address at here", "0123", 4, "", codes({copy_code(0, 4)}), codes({4}), "COPY address out of range", true},
      {"near address beyond here", "0123", 8, "", codes({copy_code(0, 4), copy_code(2, 4)}), codes({0, 8}),
       "COPY address out of range", true},
      {"truncated size varint", "", 4, "", codes({kAddVarint, 0x81}), "", "truncated varint in section", true},
      {"truncated address varint", "0123", 4, "", codes({copy_code(0, 4)}), codes({0x80}),
       "truncated varint in section", true},
      {"data left over", "", 2, "abc", codes({add_code(2)}), "", "window sections not fully consumed", true},
      {"addresses left over", "0123", 4, "", codes({copy_code(0, 4)}), codes({0, 0}),
       "window sections not fully consumed", true},
      {"short window", "", 3, "ab", codes({add_code(2)}), "", "window length mismatch", true},
      {"instruction beyond the window", "", 2, "a", codes({kRunVarint, 0xFF, 0xFF, 0xFF, 0x7F}), "",
       "window length mismatch", true},
      {"declared window too large", "", kMaxVcdiffWindowBytes + 1, "", "", "", "window too large", true},
      {"empty window", "", 0, "", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The output is compared only in rows that expect success, as window_error leaves it empty
    // otherwise.
    const std::string error = window_error(c.segment, c.target_length, c.data, c.instructions, c.addresses, &out);
    if (c.error) {
      EXPECT_EQ(error, c.expected);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(out, c.expected);
    }
  }
}

TEST(Vcdiff, SourceAndTargetWindows) {
  const std::string source = "0123456789ABCDEF";
  // Window 0 copies 6 bytes at 4 of a source segment at 6 (bytes "ABCDEF"
  // and "0123"...), window 1 copies from window 0's output.
  Window first;
  // Bit 1 asks for a source segment and bit 4 for a checksum; the second window below has no
  // checksum, so both forms are decoded in one patch.
  first.indicator = 1 | 4;
  first.segment_length = 10;
  first.segment_position = 6;  // "6789ABCDEF"
  first.target_length = 6;
  first.instructions = codes({copy_code(0, 6)});
  first.addresses = codes({4});
  first.checksum = adler32(vcdiff_bytes_of("ABCDEF"));
  Window second;
  second.indicator = 2;
  second.segment_length = 3;
  second.segment_position = 2;  // "CDE"
  second.target_length = 5;
  second.data = "!";
  // The segment has three bytes but the COPY takes four: after "CDE" it goes on with the "C" it
  // has just produced. The ADD then brings the "!".
  second.instructions = codes({copy_code(0, 4), add_code(1)});
  second.addresses = codes({0});
  const std::string patch = kMagic + '\0' + encode_window(first) + encode_window(second);
  const Decoded decoded = vcdiff_decode(patch, &source);
  EXPECT_EQ(decoded.output, "ABCDEFCDEC!");
  // The hook gets the total after each window: 6, then 6 + 5.
  EXPECT_EQ(decoded.written, (std::vector<std::uint64_t>{6, 11}));
  EXPECT_EQ(decoded.hooked, decoded.output);

  // The patch itself is still good here; the first window names a SOURCE segment and there is no
  // stream to read it from.
  EXPECT_EQ(decode_error(patch), "delta needs a source file");
  second.segment_position = 4;  // 4 + 3 > 6 written
  EXPECT_EQ(decode_error(kMagic + '\0' + encode_window(first) + encode_window(second), &source),
            "TARGET segment beyond written output");
  first.segment_position = 7;  // 7 + 10 > 16 bytes of source
  EXPECT_EQ(decode_error(kMagic + '\0' + encode_window(first), &source), "truncated source segment");
  // A string stream cannot seek past its end (a file stream can, and then
  // reads nothing).
  first.segment_position = 1ull << 40;
  EXPECT_EQ(decode_error(kMagic + '\0' + encode_window(first), &source), "cannot seek source segment");
}

TEST(Vcdiff, HeaderAndWindowRefusals) {
  // Taken as the sound part of many patches below, so that the one spoiled part is what decides
  // the outcome.
  const std::string ok_window = encode_window(add_window("hello"));
  Window bad_checksum = add_window("third");
  // A single flipped bit leaves the window well formed, so the refusal has to come from the
  // comparison after decoding.
  bad_checksum.checksum ^= 1;
  Window compressed = add_window("x");
  std::string compressed_bytes = encode_window(compressed);
  Window short_checksum;
  short_checksum.indicator = 4;
  // Put together by hand, since encode_window writes either all four checksum bytes or none. The
  // body length matches the seven bytes present, so the stream itself is not cut short.
  std::string short_checksum_bytes = codes({4});  // indicator
  {
    std::string body;
    put_varint(body, 0);
    body.push_back(0);
    body += codes({0, 0, 0, 0x12, 0x34});  // three lengths, then 2 of 4 checksum bytes
    put_varint(short_checksum_bytes, body.size());
    short_checksum_bytes += body;
  }
  // Delta_Indicator sits after the target length (one byte here) and the
  // encoding length (one byte) and the Win_Indicator.
  compressed_bytes[3] = 1;
  std::string mismatched = encode_window(add_window("abc"));
  // Index 1 is the encoding length, a single byte for so short a window. Raising it from 14 to 15
  // and adding a byte lets the whole window be read, but the section lengths now leave one byte
  // unaccounted for.
  mismatched[1] = static_cast<char>(mismatched[1] + 1);  // the encoding grows by one stray byte
  mismatched.push_back('x');
  // The 4 flags an application header and the 3 is its length.
  std::string with_app_header = kMagic + codes({4, 3}) + "a/b" + ok_window;

  struct Case {
    const char* name;
    std::string patch;
    const char* phrase;
  };
  // Several rows hinge on one number. The wrapping section lengths are 2^63 - 1 three times over,
  // whose sum does not fit 64 bits, while three bytes are really left. The declared window too
  // large gives 2^34 as its target length inside a body of just 9 bytes. Windows are numbered from
  // 0 in the checksum message, so the third one is window 2.
  const Case cases[] = {
      {"empty", "", "truncated header"},
      {"bad magic", std::string("\xD6\xC3\xC4\x01\x00", 5), "not a VCDIFF file (magic d6 c3 c4 00 expected)"},
      {"no indicator", kMagic, "truncated header"},
      {"secondary", kMagic + codes({1, 2}) + ok_window, "secondary compression is not supported"},
      {"code table", kMagic + codes({2}) + ok_window, "custom code tables are not supported"},
      {"truncated application header", kMagic + codes({4, 5}) + "ab", "truncated application header"},
      {"huge application header", kMagic + codes({4, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}) + "ab",
       "truncated application header"},
      {"application header length cut", kMagic + codes({4, 0x81}), "truncated varint"},
      {"unknown Win_Indicator", kMagic + '\0' + codes({8}), "unknown Win_Indicator"},
      {"source and target", kMagic + '\0' + codes({3, 0, 0}), "window is both SOURCE and TARGET"},
      {"truncated segment varint", kMagic + '\0' + codes({2, 0x80}), "truncated varint"},
      {"varint too long", kMagic + '\0' + codes({0, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0}),
       "varint too long"},
      {"truncated window", kMagic + '\0' + ok_window.substr(0, ok_window.size() - 1), "truncated window"},
      {"huge window", kMagic + '\0' + codes({0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), "window too large"},
      {"empty encoding", kMagic + '\0' + codes({0, 0}), "truncated varint in section"},
      {"truncated Delta_Indicator", kMagic + '\0' + codes({0, 1, 0}), "truncated Delta_Indicator"},
      {"compressed sections", kMagic + '\0' + compressed_bytes, "compressed delta sections are not supported"},
      {"truncated checksum", kMagic + '\0' + short_checksum_bytes, "truncated checksum"},
      {"section sizes", kMagic + '\0' + mismatched, "window section sizes do not match window length"},
      {"section lengths that wrap",
       kMagic + '\0' +
           codes({0,    32,   0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF,
                  0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1,    2,    3}),
       "window section sizes do not match window length"},
      {"declared window too large", kMagic + '\0' + codes({0, 9, 0xC0, 0x80, 0x80, 0x80, 0x00, 0, 0, 0, 0}),
       "window too large"},
      {"third window checksum", kMagic + '\0' + ok_window + ok_window + encode_window(bad_checksum) + ok_window,
       "window 2: Adler-32 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error(c.patch), c.phrase);
  }

  // An application header is skipped; a patch ending right after a window is
  // complete; a patch without windows is empty.
  EXPECT_EQ(vcdiff_decode(with_app_header).output, "hello");
  EXPECT_EQ(vcdiff_decode(kMagic + '\0' + ok_window + ok_window).written, (std::vector<std::uint64_t>{5, 10}));
  EXPECT_EQ(vcdiff_decode(kMagic + '\0').output, "");
}

// A caller can stop a decode by throwing from the hook. The type thrown here has no base class, so
// it must come out as it is and not turned into a VcdiffError.
TEST(Vcdiff, HookExceptionsPassThroughUnchanged) {
  struct Cancelled {};
  const std::string window = encode_window(add_window("abc"));
  std::istringstream patch(kMagic + '\0' + window + window);
  std::stringstream output(std::ios::in | std::ios::out | std::ios::binary);
  int calls = 0;
  EXPECT_THROW(decode_vcdiff(patch, nullptr, output,
                             [&](std::span<const std::uint8_t>, std::uint64_t) {
                               ++calls;
                               throw Cancelled{};
                             }),
               Cancelled);
  // The patch has two windows, and the throw at the first ends the decode before the second
  // reaches the hook.
  EXPECT_EQ(calls, 1);
  // The hook runs after the window's bytes are written, so they are in the output although the
  // hook refused to go on.
  EXPECT_EQ(output.str(), "abc");
}

TEST(Vcdiff, ApplyNamesTheFileItCannotOpen) {
  TempDir dir;
  const auto patch = dir.path / "p.vcdiff";
  const auto source = dir.path / "source.bin";
  // This window has no source segment, so the content of source.bin plays no part in the result.
  // The file must still open, as the second refusal below shows.
  write_file(patch, kMagic + '\0' + encode_window(add_window("made")));
  write_file(source, "unused");
  // Compares the whole message, path included, and reports a call that returns without an error.
  const auto expect_phrase = [](const std::function<void()>& call, const std::string& phrase) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const VcdiffError& e) {
      EXPECT_EQ(std::string(e.what()), phrase);
    }
  };
  expect_phrase([&] { apply_vcdiff(dir.path / "none", source, dir.path / "out", {}, 4); },
                "cannot open patch file: " + (dir.path / "none").string());
  expect_phrase([&] { apply_vcdiff(patch, dir.path / "none", dir.path / "out", {}, 4); },
                "cannot open source file: " + (dir.path / "none").string());
  // The folder "no" does not exist and is not created for the output; the system's reason is part
  // of the message.
  expect_phrase([&] { apply_vcdiff(patch, source, dir.path / "no" / "out", {}, 4); },
                "cannot open output file: " + (dir.path / "no" / "out").string() + ": No such file or directory");
  // The old content is longer than the four new bytes, so any left-over tail would show in the
  // comparison.
  write_file(dir.path / "out", "older and longer content");
  EXPECT_EQ(apply_vcdiff(patch, source, dir.path / "out", {}, 4), 4u);
  EXPECT_EQ(read_file(dir.path / "out"), "made");
  // The output is made afresh: a link planted in its place is replaced, and
  // the file it points to stays as it was.
  write_file(dir.path / "precious.txt", "keep");
  std::filesystem::remove(dir.path / "out");
  std::filesystem::create_symlink(dir.path / "precious.txt", dir.path / "out");
  EXPECT_EQ(apply_vcdiff(patch, source, dir.path / "out", {}, 4), 4u);
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path / "out"));
  EXPECT_EQ(read_file(dir.path / "out"), "made");
  EXPECT_EQ(read_file(dir.path / "precious.txt"), "keep");
}

// --- Real patches made by xdelta3 ---

bool have_xdelta3() { return std::system("command -v xdelta3 >/dev/null 2>&1") == 0; }

// Single quotes keep spaces and other shell characters in a path as they are. The path itself must
// not contain a single quote.
std::string quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A source, and a target that shares pieces of it moved around, with fresh
// bytes, long runs and short repeating patterns in between.
void make_pair(std::string& source, std::string& target, std::size_t size) {
  // The seed is fixed, so repeated runs of the same program work on the same data.
  std::mt19937 random(1234);
  source.resize(size);
  for (char& c : source) c = static_cast<char>(random() & 0xFF);
  target.clear();
  // Runs until the target is at least a quarter larger than the source; the last piece may carry
  // it past that.
  while (target.size() < size + size / 4) {
    switch (random() % 5) {
      case 0:
      case 1: {
        // The size must be above 5000. The start is then at most size - 5001 and a piece at most
        // 4999 bytes long, so each piece lies wholly inside the source.
        const std::size_t at = random() % (size - 5000);
        target += source.substr(at, 1000 + random() % 4000);
        break;
      }
      case 2:
        for (int i = 0; i < 500; ++i) target.push_back(static_cast<char>(random() & 0xFF));
        break;
      case 3:
        target.append(300 + random() % 3000, static_cast<char>(random() & 0xFF));
        break;
      default:
        for (int i = 0; i < 400; ++i) target += "xy";
        break;
    }
  }
}

// Counts the windows as xdelta3 itself lists them, as a figure independent of the decoder. A
// failed command gives 0, which the caller rejects because it expects at least one window.
std::size_t xdelta_window_count(const std::filesystem::path& patch, const std::filesystem::path& dir) {
  const auto listing = dir / "headers.txt";
  if (testing_support::run_shell("xdelta3 printhdrs " + quote(patch) + " > " + quote(listing)) != 0) return 0;
  std::istringstream lines(read_file(listing));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    // Searching from position 0 backwards makes this a test of the line's beginning, so the phrase
    // further along a line does not count.
    if (line.rfind("VCDIFF window number:", 0) == 0) ++count;
  }
  return count;
}

TEST(Vcdiff, XdeltaPatchesDecodeByteForByte) {
  FARROW_REQUIRE_TOOL("xdelta3", "xdelta3");
  TempDir dir;
  std::string source, target;
  make_pair(source, target, 1200000);
  write_file(dir.path / "source.bin", source);
  write_file(dir.path / "target.bin", target);

  struct Case {
    const char* options;
    bool with_source;
  };
  // The window sizes run from many small windows to a few large ones. -B limits the source buffer,
  // -n leaves the checksums out and -9 asks for the strongest matching. The rows without a source
  // make patches that refer only to their own data.
  const Case cases[] = {
      {"-W 16384", true},  {"-W 65536", true},    {"-W 1048576", true},  {"-W 16384 -B 524288", true},
      {"-W 16384", false}, {"-W 1048576", false}, {"-W 32768 -n", true}, {"-9 -W 16384", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.with_source ? " with source" : " without source"));
    const auto patch = dir.path / "patch.vcdiff";
    // -S none is needed because the decoder refuses secondary compression, which the next test
    // shows xdelta3 using when left to its default.
    const std::string command = std::string("xdelta3 -e -f -S none ") + c.options +
                                (c.with_source ? " -s " + quote(dir.path / "source.bin") : std::string()) + " " +
                                quote(dir.path / "target.bin") + " " + quote(patch);
    ASSERT_EQ(testing_support::run_shell(command), 0) << command;
    const std::size_t windows = xdelta_window_count(patch, dir.path);
    EXPECT_GT(windows, 0u);

    const auto output = dir.path / "output.bin";
    std::vector<std::uint64_t> written;
    std::string hooked;
    // apply_vcdiff takes a source path in any case, so the rows made without a source pass a file
    // that exists.
    const std::uint64_t total = apply_vcdiff(patch, c.with_source ? dir.path / "source.bin" : dir.path / "target.bin",
                                             output, [&](std::span<const std::uint8_t> bytes, std::uint64_t sum) {
                                               written.push_back(sum);
                                               hooked.append(bytes.begin(), bytes.end());
                                             }, target.size());
    EXPECT_EQ(total, target.size());
    // Compared as a plain truth value so that a difference does not print more than a megabyte of
    // binary data.
    EXPECT_TRUE(read_file(output) == target) << "decoded output differs";
    EXPECT_TRUE(hooked == target);
    // The hook must be called once for each window, so its calls match the count xdelta3 reported.
    EXPECT_EQ(written.size(), windows);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), target.size());
  }
}

TEST(Vcdiff, XdeltaDefaultSecondaryCompressionIsRefused) {
  FARROW_REQUIRE_TOOL("xdelta3", "xdelta3");
  TempDir dir;
  std::string source, target;
  make_pair(source, target, 100000);
  write_file(dir.path / "source.bin", source);
  write_file(dir.path / "target.bin", target);
  for (const char* options : {"", "-S djw"}) {
    SCOPED_TRACE(options);
    const auto patch = dir.path / "patch.vcdiff";
    const std::string command = std::string("xdelta3 -e -f ") + options + " -s " + quote(dir.path / "source.bin") +
                                " " + quote(dir.path / "target.bin") + " " + quote(patch);
    ASSERT_EQ(testing_support::run_shell(command), 0) << command;
    try {
      // With no limit on the output size, the refusal can only come from the compression flag.
      apply_vcdiff(patch, dir.path / "source.bin", dir.path / "output.bin", {}, kVcdiffAnySize);
      ADD_FAILURE() << "no error";
    } catch (const VcdiffError& e) {
      EXPECT_STREQ(e.what(), "secondary compression is not supported");
    }
  }
}

// Truncated and corrupted patches only ever fail with a VcdiffError (run this
// under the sanitizers: nothing may be read out of bounds): a small patch
// made here and a real one made by xdelta3.
TEST(Vcdiff, DamagedPatchesFailCleanly) {
  // A patch with the source it belongs to. Both are kept in memory, so the temporary folder used
  // to make them can go before the damage starts.
  struct Made {
    const char* what;
    std::string source, patch;
  };
  std::vector<Made> patches;
  {
    Window w = add_window("abcdef");
    patches.push_back({"two hand-made windows", "0123456789", kMagic + '\0' + encode_window(w) + encode_window(w)});
  }
  // Asked here rather than required at the top, so that the hand-made patch is damaged and tried
  // even where the tool is absent.
  const bool xdelta3 = have_xdelta3();
  if (xdelta3) {
    std::string source, target;
    TempDir dir;
    make_pair(source, target, 60000);
    write_file(dir.path / "source.bin", source);
    write_file(dir.path / "target.bin", target);
    const std::string command = "xdelta3 -e -f -S none -W 16384 -s " + quote(dir.path / "source.bin") + " " +
                                quote(dir.path / "target.bin") + " " + quote(dir.path / "patch.vcdiff");
    ASSERT_EQ(testing_support::run_shell(command), 0);
    patches.push_back({"made by xdelta3", source, read_file(dir.path / "patch.vcdiff")});
  }
  for (const Made& made : patches) {
    SCOPED_TRACE(made.what);
    const std::string& patch = made.patch;
    // A decode that succeeds is accepted too, since some changes leave a valid patch;
    // vcdiff_decode then still checks the byte count. Any other standard exception, such as a
    // failed allocation, counts as a failure.
    const auto attempt = [&](const std::string& bytes) {
      try {
        vcdiff_decode(bytes, &made.source);
      } catch (const VcdiffError&) {
      } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
      }
    };
    // Tries each length up to 400, where a cut can fall on any header byte, and then every 97th to
    // keep a large patch quick. The complete patch is left out.
    for (std::size_t length = 0; length < patch.size(); length += (length < 400 ? 1 : 97)) {
      attempt(patch.substr(0, length));
    }
    // A fixed seed lets a failing round be repeated.
    std::mt19937 random(99);
    for (int round = 0; round < 1000; ++round) {
      std::string damaged = patch;
      const int flips = 1 + static_cast<int>(random() % 4);
      // Most damage goes to the first bytes, where the headers and lengths are.
      for (int i = 0; i < flips; ++i) {
        // About half of the changes are kept to the first 200 bytes, or to the whole patch when it
        // is shorter; the rest may fall anywhere.
        const std::size_t span = (random() % 2) ? std::min<std::size_t>(damaged.size(), 200) : damaged.size();
        damaged[random() % span] = static_cast<char>(random() & 0xFF);
      }
      attempt(damaged);
    }
  }
  // Without xdelta3 the real patch was not tried: not a whole run.
  if (!xdelta3) FARROW_SKIP_FOR_MISSING(testing_support::missing_tool_text("xdelta3", "xdelta3"));
}

// --- Small patches that would make gigabytes: refused at the expected size ---

// A window of target_length bytes made by one RUN of 'x'.
Window run_window(std::uint64_t target_length) {
  // The indicator stays 0, so the window has neither segment nor checksum. Its length appears
  // twice, as the target length and as the size of the RUN, and the two must agree for it to
  // decode.
  Window w;
  w.target_length = target_length;
  w.data = "x";
  w.instructions = std::string(1, static_cast<char>(kRunVarint));
  put_varint(w.instructions, target_length);
  return w;
}

// Like decode_error, but with a limit on the output and a source stream that is always present,
// even if empty. The output is handed back after a refusal as well, so a test can see how much was
// written before it.
std::string limited_error(const std::string& patch, const std::string& source, std::uint64_t expected,
                          std::string* output = nullptr) {
  std::istringstream patch_stream(patch);
  std::istringstream source_stream(source);
  std::stringstream out(std::ios::in | std::ios::out | std::ios::binary);
  std::string phrase = "(no error)";
  try {
    decode_vcdiff(patch_stream, &source_stream, out, {}, expected);
  } catch (const VcdiffError& e) {
    phrase = e.what();
  }
  if (output != nullptr) *output = out.str();
  return phrase;
}

TEST(VcdiffHostile, OutputStopsAtTheExpectedSize) {
  // Forty 64 MiB windows of one RUN each: a 400-byte patch for 2.5 GiB.
  std::string patch = kMagic + '\0';
  // Repeats windows at the largest size the decoder allows, so that no window is refused for its
  // own size and the limit on the whole output has to act.
  for (int i = 0; i < 40; ++i) patch += encode_window(run_window(kMaxVcdiffWindowBytes));
  ASSERT_LT(patch.size(), 1000u);
  std::string output;
  EXPECT_EQ(limited_error(patch, "", 1 << 20, &output), "patched output larger than 1048576 bytes");
  // The first window alone is larger than the 1 MiB expected, so it is refused with nothing
  // written.
  EXPECT_EQ(output, "");
  // Windows up to the size pass; the first byte past it is refused before
  // its window is decoded.
  const std::string exact = kMagic + '\0' + encode_window(run_window(3000)) + encode_window(run_window(1096));
  // 3000 + 1096 is exactly 4096, so reaching the limit is allowed.
  EXPECT_EQ(limited_error(exact, "", 4096, &output), "(no error)");
  EXPECT_EQ(output.size(), 4096u);
  EXPECT_EQ(limited_error(exact + encode_window(run_window(1)), "", 4096, &output),
            "patched output larger than 4096 bytes");
  // The two good windows stay in the output; the one-byte window that would make 4097 adds
  // nothing.
  EXPECT_EQ(output.size(), 4096u);

  // The installer's entry: the partial file never holds more than expected.
  TempDir dir;
  write_file(dir.path / "p.vcdiff", patch);
  write_file(dir.path / "source.bin", "unused");
  try {
    apply_vcdiff(dir.path / "p.vcdiff", dir.path / "source.bin", dir.path / "out", {}, 1 << 20);
    ADD_FAILURE() << "no error";
  } catch (const VcdiffError& e) {
    EXPECT_STREQ(e.what(), "patched output larger than 1048576 bytes");
  }
  // The output file is already created when the first window is refused, and it stays behind
  // empty.
  EXPECT_EQ(std::filesystem::file_size(dir.path / "out"), 0u);
}

TEST(VcdiffHostile, SegmentsAreCapped) {
  // A TARGET segment above the segment cap is refused before anything is
  // read or allocated, as a SOURCE one is.
  for (const std::uint8_t indicator : {1, 2}) {
    // The source has three bytes and no output exists yet, so a decoder that tried the segment
    // first would give another message.
    Window w;
    w.indicator = indicator;
    w.segment_length = kMaxVcdiffSegmentBytes + 1;
    EXPECT_EQ(limited_error(kMagic + '\0' + encode_window(w), "abc", kVcdiffAnySize), "window too large");
  }
  // A grown output copied into TARGET segments over and over: the segments
  // of all windows together stay in proportion to the expected output.
  {
    // The first window fills the expected megabyte completely, and the copies after it add no
    // output. The output limit therefore never acts, and the total of the segments must stop the
    // patch: 80 MiB of them against 4 x 1 MiB + 64 MiB.
    std::string patch = kMagic + '\0' + encode_window(run_window(1 << 20));
    Window copy;
    copy.indicator = 2;
    copy.segment_length = 1 << 20;
    copy.target_length = 0;
    for (int i = 0; i < 80; ++i) patch += encode_window(copy);
    EXPECT_EQ(limited_error(patch, "", 1 << 20), "segments too large for the expected output");
  }
  // Empty windows that each read the whole source again: 8 MiB read 9
  // times is more than 4 x 4 KiB + 64 MiB.
  const std::string source(8 << 20, 's');
  // Gives no target length or instructions: the window costs a full read of its segment and
  // produces nothing.
  Window reread;
  reread.indicator = 1;
  reread.segment_length = source.size();
  std::string patch = kMagic + '\0';
  for (int i = 0; i < 8; ++i) patch += encode_window(reread);
  // Eight reads make 64 MiB, just within the allowance; the ninth brings the total to 72 MiB.
  EXPECT_EQ(limited_error(patch, source, 4096), "(no error)");
  patch += encode_window(reread);
  EXPECT_EQ(limited_error(patch, source, 4096), "segments too large for the expected output");
  // One segment larger than the whole allowance is refused before its read.
  reread.segment_length = 1ull << 30;
  // The source is only 8 MiB long, so reading first would have ended in a truncated segment
  // instead of this message.
  EXPECT_EQ(limited_error(kMagic + '\0' + encode_window(reread), source, 4096),
            "segments too large for the expected output");
}

}  // namespace
}  // namespace velmora::install
