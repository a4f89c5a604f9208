#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandril {
class Runtime;
}  // namespace tandril

namespace velmora {

struct Edition;

// The one interface version of corpus libraries this program speaks.
inline constexpr std::int32_t kCorpusAbiVersion = 1;

using CorpusRegisterFunction = void (*)(tandril::Runtime*);

// A corpus library opened by load_corpus_library. It is never unloaded.
struct CorpusLibrary {
  std::filesystem::path path;
  CorpusRegisterFunction register_function = nullptr;
  void* handle = nullptr;
  bool ok = false;
};

// Replacement units linked into the program for the pages of one executable
// that differ from the linked corpus.
struct PatchCorpus {
  const char* name;
  const char* (*executable)();  // SHA-256 text of the executable it applies to
  CorpusRegisterFunction register_function;
};

// Registers the recompiled code built into the program; this build has none.
void register_linked_corpus(tandril::Runtime& runtime);

// The linked patch corpora; none in this build.
std::span<const PatchCorpus> linked_patch_corpora();

// The code check, after register_linked_corpus: writes the code-hash dump
// (FARROW_WRITE_CODE_HASHES), or is switched off (FARROW_NO_CODE_CHECK), or
// drops the units of every code page whose bytes differ from the profile's
// fingerprints and reports the count on standard output.
void check_recompiled_code(tandril::Runtime& runtime, std::string_view digest);
// The same with a given list of patch corpora in place of the linked ones.
void check_recompiled_code(tandril::Runtime& runtime, std::string_view digest,
                           std::span<const PatchCorpus> patch_corpora);

// The code-hash dump: "// unit span <span>" and one "0x<hash>ull," line per
// page, each line ending in a newline.
std::string code_hash_dump(std::uint32_t unit_span, const std::vector<std::uint64_t>& fingerprints);

// <program folder>/corpora/<edition key>.so; empty when the program folder is
// not known.
std::filesystem::path corpus_library_path(const Edition& edition);

// Opens a library by its absolute path (never through the library search path
// or the working directory). Null with error set on failure.
void* open_corpus_library(const std::filesystem::path& path, std::string& error);

// Opens a corpus library and checks its exports, its interface version and,
// unless expected_digest is empty, the executable it was generated from. On
// failure ok is clear and error says why.
CorpusLibrary load_corpus_library(const std::filesystem::path& path, std::string_view expected_digest,
                                  std::string& error);

}  // namespace velmora
