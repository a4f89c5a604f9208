#include "core/sha256.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "capped_wait.h"

namespace {

using tandril::Sha256;
using tandril::sha256_file_hex;
using tandril::sha256_hex;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Deterministic filler that is not periodic in 64 bytes.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + 3) & 0xFF);
  return out;
}

struct Vector {
  std::string input;
  const char* digest;
};

// The block functions a digest may run on: the portable one always, the one
// through the CPU's SHA instructions where this CPU has them.
struct Blocks {
  const char* name;
  tandril::Sha256Blocks blocks;
};

std::vector<Blocks> block_functions() {
  std::vector<Blocks> out{{"portable", tandril::sha256_blocks_portable}};
  if (const tandril::Sha256Blocks accelerated = tandril::sha256_blocks_accelerated()) {
    out.push_back({"accelerated", accelerated});
  }
  return out;
}

std::string digest_with(tandril::Sha256Blocks blocks, std::span<const std::uint8_t> bytes) {
  Sha256 hash(blocks);
  hash.update(bytes);
  return hash.hex_digest();
}

// Every block function gives the FIPS 180-4 digests, over one buffer and fed
// in uneven pieces (whole blocks straight from the caller's buffer and the
// rest through the hash's own block).
TEST(Sha256, StandardVectorsForEveryBlockFunction) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Blocks& blocks : block_functions()) {
    for (const auto& v : vectors) {
      const auto bytes = bytes_of(v.input);
      EXPECT_EQ(digest_with(blocks.blocks, bytes), v.digest) << blocks.name << ", length " << v.input.size();
      Sha256 pieces(blocks.blocks);
      for (std::size_t at = 0; at < bytes.size(); at += 200) {
        pieces.update(std::span(bytes).subspan(at, std::min<std::size_t>(200, bytes.size() - at)));
      }
      EXPECT_EQ(pieces.hex_digest(), v.digest) << blocks.name << " in pieces, length " << v.input.size();
    }
  }
}

// The accelerated block function agrees with the portable one on random data
// of random lengths (every padding case comes up), and the digest everyone
// uses is one of the two.
TEST(Sha256, BlockFunctionsAgreeOnRandomLengths) {
  std::mt19937 random(20261217);
  const auto functions = block_functions();
  EXPECT_TRUE(tandril::sha256_blocks_chosen() == functions.back().blocks)
      << "the digests do not use the " << functions.back().name << " block function";
  if (functions.size() < 2) GTEST_SKIP() << "this CPU has no SHA instructions; only the portable code runs";
  std::vector<std::uint8_t> data;
  for (int round = 0; round < 400; ++round) {
    data.resize(round < 200 ? static_cast<std::size_t>(round) : random() % 20000);
    for (std::uint8_t& byte : data) byte = static_cast<std::uint8_t>(random());
    EXPECT_EQ(digest_with(functions[1].blocks, data), digest_with(functions[0].blocks, data))
        << "length " << data.size();
  }
}

// The kernel's reading of the CPU (the flags of /proc/cpuinfo) and the
// accelerated block function agree: it is offered exactly where the CPU has
// the SHA extensions and the SSE levels they are used with.
TEST(Sha256, AcceleratedExactlyWhereTheCpuHasTheShaExtensions) {
#if defined(__x86_64__) || defined(__i386__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string flags;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.starts_with("flags")) {
      flags = line.substr(line.find(':') + 1) + " ";
      break;
    }
  }
  if (flags.empty()) GTEST_SKIP() << "/proc/cpuinfo lists no CPU flags here";
  bool expected = true;
  for (const char* flag : {"sha_ni", "ssse3", "sse4_1", "sse2"}) {
    expected = expected && flags.find(" " + std::string(flag) + " ") != std::string::npos;
  }
  EXPECT_EQ(tandril::sha256_blocks_accelerated() != nullptr, expected)
      << "/proc/cpuinfo's flags:" << flags;
#else
  EXPECT_EQ(tandril::sha256_blocks_accelerated(), nullptr) << "only x86 CPUs have the SHA extensions";
#endif
}

// FIPS 180-4 example messages.
TEST(Sha256, StandardVectors) {
  const Vector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrst"
       "u",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(sha256_hex(bytes_of(v.input)), v.digest) << "length " << v.input.size();
  }
}

// Lengths around the padding boundaries: 55 still fits the length in one block,
// 56 needs a second padding block, 64 is exactly one block.
TEST(Sha256, PaddingBoundaries) {
  const std::pair<std::size_t, const char*> cases[] = {
      {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
      {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
      {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
      {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
      {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
      {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
      {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
      {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
  };
  for (const auto& [size, digest] : cases) EXPECT_EQ(sha256_hex(pattern(size)), digest) << "length " << size;
}

TEST(Sha256, PieceSizesDoNotMatter) {
  const auto data = pattern(10000);
  const std::string whole = sha256_hex(data);
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 127u, 4096u}) {
    Sha256 hash;
    hash.update({});  // empty updates are harmless anywhere
    for (std::size_t at = 0; at < data.size(); at += piece) {
      hash.update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
      hash.update({});
    }
    EXPECT_EQ(hash.hex_digest(), whole) << "piece " << piece;
  }
}

class Sha256File : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("farrow_sha256_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::vector<std::uint8_t>& data) {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return path;
  }

  // The digest as the system's own sha256sum sees it.
  static std::string sha256sum(const std::filesystem::path& path) {
    const std::string command = "sha256sum '" + path.string() + "'";
    return velmora::testing_support::run_shell_output(command).out.substr(0, 64);
  }

  std::filesystem::path dir_;
};

TEST_F(Sha256File, MatchesSha256sum) {
  // Sizes straddle the 4 MiB read chunk as well as block boundaries.
  for (std::size_t size : {std::size_t{0}, std::size_t{56}, std::size_t{0x400000}, std::size_t{0x900011}}) {
    const auto path = write("data_" + std::to_string(size), pattern(size));
    EXPECT_EQ(sha256_file_hex(path), sha256sum(path)) << "size " << size;
  }
  EXPECT_EQ(sha256_file_hex(write("empty", {})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(Sha256File, MissingFileFails) {
  const auto path = dir_ / "missing.bin";
  try {
    sha256_file_hex(path);
    FAIL() << "no error";
  } catch (const tandril::Error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open file for SHA-256: " + path.string());
  }
}

TEST_F(Sha256File, ReadErrorFails) {
  // A directory opens on Linux but every read of it fails.
  try {
    sha256_file_hex(dir_);
    FAIL() << "no error";
  } catch (const tandril::Error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot read file for SHA-256: " + dir_.string());
  }
}

}  // namespace
