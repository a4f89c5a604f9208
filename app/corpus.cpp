/*
 * Compares the recompiled code with the executable that was loaded, drops the units that differ
 * and lets a patch corpus or the interpreter take over for them. Environment switches can turn the
 * check into a hash dump or skip it. The second half finds and opens a corpus in a shared library
 * and accepts it only after its symbols, ABI version and source executable have been checked.
 */
#include "app/corpus.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <system_error>

#include "app/folders.h"
#include "base/env.h"
#include "base/part_file.h"
#include "core/dynamic_library.h"
#include "core/game_profile.h"
#include "core/interpreter_options.h"
#include "core/runtime.h"

namespace velmora {

namespace {

using AbiVersionFunction = std::int32_t (*)();
using ExecutableFunction = const char* (*)();

// Writes the dump under a temporary name and moves it over the target; false
// when any step fails (nothing is left at the temporary name then).
bool write_dump(const std::filesystem::path& target, const std::string& text) { return !replace_file(target, text); }

// The patch corpus for this executable: the last one whose executable text
// equals the digest, unless FARROW_NO_PATCH_CORPUS is set.
const PatchCorpus* choose_patch_corpus(std::string_view digest, std::span<const PatchCorpus> patch_corpora) {
  if (env_is_set("NO_PATCH_CORPUS")) return nullptr;
  const PatchCorpus* chosen = nullptr;
  for (const PatchCorpus& corpus : patch_corpora) {
    const char* text = corpus.executable != nullptr ? corpus.executable() : nullptr;
    // There is no break, so a later match replaces an earlier one. A corpus without an executable
    // function, or whose function returns null, is passed over.
    if (text != nullptr && digest == text) chosen = &corpus;
  }
  return chosen;
}

}  // namespace

// Registers nothing, and the span below is empty, so the two-argument check_recompiled_code runs
// without a patch corpus.
void register_linked_corpus(tandril::Runtime&) {}

std::span<const PatchCorpus> linked_patch_corpora() { return {}; }

std::string code_hash_dump(std::uint32_t unit_span, const std::vector<std::uint64_t>& fingerprints) {
  std::string text = "// unit span " + std::to_string(unit_span) + "\n";
  // The longest line takes 23 characters, "0x", 16 digits and "ull,\n", plus the terminator. The
  // value 0x1f is written as "0x1full,".
  char line[32];
  for (std::uint64_t fingerprint : fingerprints) {
    std::snprintf(line, sizeof line, "0x%llxull,\n", static_cast<unsigned long long>(fingerprint));
    text += line;
  }
  return text;
}

void check_recompiled_code(tandril::Runtime& runtime, std::string_view digest) {
  check_recompiled_code(runtime, digest, linked_patch_corpora());
}

void check_recompiled_code(tandril::Runtime& runtime, std::string_view digest,
                           std::span<const PatchCorpus> patch_corpora) {
  const char* dump_file = env_value("WRITE_CODE_HASHES");
  // An empty value counts as unset. With a file name the dump replaces the check: the function
  // returns before any page is dropped.
  if (dump_file != nullptr && dump_file[0] != '\0') {
    const std::string text = code_hash_dump(runtime.page_size(), runtime.code_page_fingerprints());
    if (write_dump(std::filesystem::path(dump_file), text)) {
      std::cout << "Code hashes written to " << dump_file << std::endl;
    } else {
      std::cerr << "warning: cannot write the code hashes to " << dump_file << std::endl;
    }
    return;
  }
  if (env_is_set("NO_CODE_CHECK")) {
    std::cout << "Code check off (" << env_name("NO_CODE_CHECK") << ")" << std::endl;
    return;
  }
  const std::span<const std::uint64_t> table = game_profile().code_hashes;
  const Edition* edition = current_edition();
  // Without hashes there is nothing to compare, unless the current edition is linked; then the
  // check goes on with an empty table.
  if (table.empty() && (edition == nullptr || edition->linked == 0)) return;

  const PatchCorpus* patch = choose_patch_corpus(digest, patch_corpora);
  const bool interpreter_on = tandril::interpreter_enabled();
  // Must come before drop_changed_pages: dropped code needs a corpus or the interpreter to run it,
  // and here there is neither.
  if (!interpreter_on && patch == nullptr) {
    std::cout << "Code check skipped: the interpreter is off, so changed code has nowhere to run." << std::endl;
    return;
  }

  // Dropping comes before the corpus registers, so that the page counts taken around the
  // registration show what the corpus put in.
  const std::uint64_t changed = runtime.drop_changed_pages(std::vector<std::uint64_t>(table.begin(), table.end()));
  std::uint64_t supplied = 0;
  if (patch != nullptr) {
    const std::uint64_t before = runtime.unit_page_count();
    patch->register_function(&runtime);
    const std::uint64_t after = runtime.unit_page_count();
    // The counts are unsigned, so the comparison stops a smaller "after" from wrapping, and the
    // cap keeps changed - supplied from wrapping below. With 12 changed and the count going from
    // 500 to 509, 9 are supplied and 3 are left to the interpreter.
    supplied = std::min(after > before ? after - before : 0, changed);
  }

  std::cout << "Code check: " << changed << " recompiled unit(s) differ from the executable they were generated from";
  if (patch != nullptr) std::cout << "; patch corpus " << patch->name << " supplies " << supplied << " of them";
  if (supplied < changed) {
    std::cout << "; " << (changed - supplied) << " run under the interpreter";
    if (!interpreter_on) std::cout << " (TANDRIL_NO_INTERPRETER is set, so that code cannot run)";
  }
  std::cout << std::endl;
}

std::filesystem::path corpus_library_path(const Edition& edition) {
  const std::filesystem::path folder = program_directory();
  // An empty result is passed on, as joining it would give a path relative to the working
  // directory.
  if (folder.empty()) return {};
  // The key must not be null; "en-kestrune" leads to corpora/en-kestrune.so.
  return folder / "corpora" / (std::string(edition.key) + ".so");
}

void* open_corpus_library(const std::filesystem::path& path, std::string& error) {
  std::string reason;
  void* handle = tandril::open_dynamic_library(path, reason);
  // Written only on failure, so after a success the caller's string still holds whatever it had.
  if (handle == nullptr) error = "LoadLibrary failed (" + reason + ")";
  return handle;
}

// Callers must test ok and not the handle: a library that opened but was then rejected comes back
// with its handle set, ok unset and the reason in error. Nothing here closes that handle.
CorpusLibrary load_corpus_library(const std::filesystem::path& path, std::string_view expected_digest,
                                  std::string& error) {
  CorpusLibrary library;
  library.path = path;
  library.handle = open_corpus_library(path, error);
  if (library.handle == nullptr) return library;

  auto abi_version =
      reinterpret_cast<AbiVersionFunction>(tandril::find_library_symbol(library.handle, "velmora_corpus_abi_version"));
  auto executable =
      reinterpret_cast<ExecutableFunction>(tandril::find_library_symbol(library.handle, "velmora_corpus_executable"));
  auto register_function =
      reinterpret_cast<CorpusRegisterFunction>(tandril::find_library_symbol(library.handle, "velmora_corpus_register"));
  // All three symbols are required before any of them is called.
  if (abi_version == nullptr || executable == nullptr || register_function == nullptr) {
    error = "not a corpus library";
    return library;
  }
  const std::int32_t version = abi_version();
  // Checked before the other two functions are used, since what they promise depends on the ABI
  // version.
  if (version != kCorpusAbiVersion) {
    error = "built for corpus ABI " + std::to_string(version) + ", this program speaks " +
            std::to_string(kCorpusAbiVersion);
    return library;
  }
  // An empty expected digest skips this test and accepts a corpus made from any executable. A null
  // text from the library is treated as empty and so fails against a real digest.
  if (!expected_digest.empty()) {
    const char* text = executable();
    const std::string generated_from = text != nullptr ? text : "";
    if (generated_from != expected_digest) {
      error = "generated from another executable (" + generated_from + ")";
      return library;
    }
  }
  // Handed over only after every check has passed; registering is left to the caller.
  library.register_function = register_function;
  library.ok = true;
  return library;
}

}  // namespace velmora
