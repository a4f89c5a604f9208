/*
 * Computes SHA-256 digests of memory buffers and files as hex text. A cpuid test at the first use
 * picks one block function, either the x86 SHA instructions or plain C++, and a Sha256 object
 * calls it through a pointer. The object compresses whole 64-byte blocks into eight state words
 * and holds back a tail of under 64 bytes until more input arrives. Calls go in one order:
 * construct, update as often as needed, then hex_digest once, because the padding is compressed
 * into the same state.
 */
#include "core/sha256.h"

#include <cstring>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif
#include <fstream>
#include <vector>

#include "base/error.h"

namespace tandril {

namespace {

// The 16-byte alignment is required: blocks_sha_extensions reads the table four words at a time
// with _mm_load_si128, which faults on an unaligned address.
alignas(16) constexpr std::uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// A multiple of 64, so a full chunk goes through update as whole blocks without a copy into
// block_.
constexpr std::size_t kFileChunk = 0x400000;

// n must stay within 1 to 31, since n = 0 would shift by 32, which is undefined. The callers here
// use 2 to 25.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load_be32(const std::uint8_t* p) {
  // Each byte is widened before its shift; a plain byte promotes to int, where a shift by 24 could
  // reach the sign bit. Bytes 61 62 63 80 (hex) give 0x61626380.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

#if defined(__x86_64__) || defined(__i386__)

// Four rounds of the SHA extensions: the message words plus their round
// constants, two rounds for each half of the state.
#define FARROW_SHA_ROUNDS(message, constants)                       \
  do {                                                              \
    __m128i sum = _mm_add_epi32((message), (constants));             \
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);                   \
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(sum, 0x0E)); \
  } while (0)

// The next four message words from the sixteen before them.
#define FARROW_SHA_SCHEDULE(w0, w1, w2, w3) \
  _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32((w0), (w1)), _mm_alignr_epi8((w3), (w2), 4)), (w3))

// The target attribute enables these instructions for this function alone, so it may run only
// after cpu_has_sha_extensions has returned true.
__attribute__((target("sha,sse4.1"))) void blocks_sha_extensions(std::uint32_t* state, const std::uint8_t* data,
                                                                  std::size_t block_count) {
  // The instructions keep the state as (A,B,E,F) and (C,D,G,H), the first
  // word in the highest lane.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // In memory order the lanes are A B C D from the lowest up. Swapping neighbours here and
  // reversing E to H below puts the halves where one alignr and one blend can form the two
  // registers.
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  const auto* k = reinterpret_cast<const __m128i*>(kRoundConstants);

  for (std::size_t block = 0; block < block_count; ++block, data += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    const auto* in = reinterpret_cast<const __m128i*>(data);
    __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byte_swap);
    __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byte_swap);
    __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byte_swap);
    __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byte_swap);
    // The first half of the macro leaves the new A, B, E, F in cdgh, and the second half does the
    // same for abef, so after four rounds both names are right again.
    FARROW_SHA_ROUNDS(w0, _mm_load_si128(k + 0));
    FARROW_SHA_ROUNDS(w1, _mm_load_si128(k + 1));
    FARROW_SHA_ROUNDS(w2, _mm_load_si128(k + 2));
    FARROW_SHA_ROUNDS(w3, _mm_load_si128(k + 3));
    // Rounds 16 to 63: each group of four words replaces the oldest.
    for (int group = 4; group < 16; group += 4) {
      // The alignr inside takes words 9 to 12 of the last sixteen, which are the w[i - 7] terms.
      // The order of the four steps matters, because each uses the words the previous one
      // replaced.
      w0 = FARROW_SHA_SCHEDULE(w0, w1, w2, w3);
      FARROW_SHA_ROUNDS(w0, _mm_load_si128(k + group));
      w1 = FARROW_SHA_SCHEDULE(w1, w2, w3, w0);
      FARROW_SHA_ROUNDS(w1, _mm_load_si128(k + group + 1));
      w2 = FARROW_SHA_SCHEDULE(w2, w3, w0, w1);
      FARROW_SHA_ROUNDS(w2, _mm_load_si128(k + group + 2));
      w3 = FARROW_SHA_SCHEDULE(w3, w0, w1, w2);
      FARROW_SHA_ROUNDS(w3, _mm_load_si128(k + group + 3));
    }
    // The state from before the block is added back, as the portable function does at its end.
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  // Back to (A,B,C,D) and (E,F,G,H), first word in the lowest lane.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#undef FARROW_SHA_ROUNDS
#undef FARROW_SHA_SCHEDULE

// Whether this CPU runs blocks_sha_extensions: the SHA extensions (leaf 7,
// EBX bit 29) and the SSE levels its other instructions need (leaf 1: SSE2
// in EDX bit 26, SSSE3 in ECX bit 9, SSE4.1 in ECX bit 19). Asked of cpuid
// itself, which both GCC and clang take: clang's __builtin_cpu_supports knows
// no "sha". The instructions work on the XMM registers alone, whose state
// every x86-64 system saves (no XSAVE or OSXSAVE check is needed, as it is
// for the AVX registers).
bool cpu_has_sha_extensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  // A zero return means the CPU does not offer the leaf, which counts as no support.
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kSse2 = 1u << 26, kSsse3 = 1u << 9, kSse41 = 1u << 19;
  if ((edx & kSse2) == 0 || (ecx & kSsse3) == 0 || (ecx & kSse41) == 0) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kSha = 1u << 29;
  return (ebx & kSha) != 0;
}

#endif

Sha256Blocks choose_blocks() {
  if (Sha256Blocks accelerated = sha256_blocks_accelerated()) return accelerated;
  return sha256_blocks_portable;
}

}  // namespace

void sha256_blocks_portable(std::uint32_t* state, const std::uint8_t* data, std::size_t block_count) {
  std::uint32_t w[64];
  for (std::size_t block = 0; block < block_count; ++block, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    // Each word depends on earlier ones only: w[16] is built from w[0], w[1], w[9] and w[14]. Sums
    // wrap modulo 2^32 as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + ch + kRoundConstants[i] + w[i];
      const std::uint32_t s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + maj;
      // The shift runs from h up to a, so each variable is copied before it is overwritten; e must
      // take d + t1 before d takes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

Sha256Blocks sha256_blocks_accelerated() {
#if defined(__x86_64__) || defined(__i386__)
  if (cpu_has_sha_extensions()) return blocks_sha_extensions;
#endif
  return nullptr;
}

Sha256Blocks sha256_blocks_chosen() {
  // A function-local static is initialised once even when several threads arrive together, so
  // cpuid is queried a single time.
  static const Sha256Blocks chosen = choose_blocks();
  return chosen;
}

Sha256::Sha256() : Sha256(sha256_blocks_chosen()) {}

// blocks must not be null, as it is called without a check; a caller passing
// sha256_blocks_accelerated() has to test the result first.
Sha256::Sha256(Sha256Blocks blocks) : blocks_(blocks) { std::memcpy(state_, kInitialState, sizeof(state_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // An empty span may carry a null pointer, which must not reach memcpy.
  if (bytes.empty()) return;
  const std::uint8_t* data = bytes.data();
  std::size_t size = bytes.size();
  total_ += size;
  // Buffered bytes come first in the message, so they are completed to a block before new data is
  // compressed. With 10 buffered and 200 arriving, 54 fill the block, two blocks go directly and
  // 18 are kept.
  if (buffered_ != 0) {
    const std::size_t take = std::min(size, sizeof(block_) - buffered_);
    std::memcpy(block_ + buffered_, data, take);
    buffered_ += take;
    data += take;
    size -= take;
    if (buffered_ < sizeof(block_)) return;
    blocks_(state_, block_, 1);
    buffered_ = 0;
  }
  // Whole blocks straight from the caller's buffer; only the tail is copied.
  const std::size_t whole = size / 64;
  if (whole != 0) blocks_(state_, data, whole);
  data += whole * 64;
  size -= whole * 64;
  if (size != 0) {
    std::memcpy(block_, data, size);
    buffered_ = size;
  }
}

std::string Sha256::hex_digest() {
  const std::uint64_t bit_length = total_ * 8;
  // update leaves buffered_ at 63 or less, so the marker byte has room.
  block_[buffered_++] = 0x80;
  // The length needs the last eight bytes. A 55-byte message fits in one block with its marker; a
  // 56-byte one brings buffered_ to 57 and needs a second block.
  if (buffered_ > 56) {
    std::memset(block_ + buffered_, 0, sizeof(block_) - buffered_);
    blocks_(state_, block_, 1);
    buffered_ = 0;
  }
  std::memset(block_ + buffered_, 0, 56 - buffered_);
  // The bit count is stored high byte first: 3 bytes are 24 bits, so byte 63 becomes 0x18.
  for (int i = 0; i < 8; ++i) block_[56 + i] = static_cast<std::uint8_t>(bit_length >> (56 - 8 * i));
  blocks_(state_, block_, 1);
  buffered_ = 0;

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (int i = 0; i < 8; ++i) {
    for (int nibble = 0; nibble < 8; ++nibble) {
      // Digits come from the top nibble down, with shifts 28, 24 and so on to 0.
      text[i * 8 + nibble] = kDigits[(state_[i] >> (28 - 4 * nibble)) & 0xF];
    }
  }
  return text;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Error("Cannot open file for SHA-256: " + path.string());
  std::vector<std::uint8_t> buffer(kFileChunk);
  Sha256 hash;
  for (;;) {
    file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = file.gcount();
    // A short last read sets the fail state but still delivers bytes, so they are hashed before
    // the stream is tested. An empty file feeds nothing and yields the digest of the empty
    // message.
    if (got > 0) hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    if (file.bad()) throw Error("Cannot read file for SHA-256: " + path.string());
    if (!file) break;  // end of file
  }
  return hash.hex_digest();
}

}  // namespace tandril
