// farrow_strings_check: runs the built-in checks of the translation-strings
// store and its JSON reader, or with "--load-dir <dir>" loads a folder's en
// and ja strings files and reports their sizes and the time taken. A failed
// check or a file that cannot be loaded ends the run with one line on standard
// error ("farrow_strings_check: " and the failed check's name or the store's
// message) and exit status 1; "--load-dir" without exactly one folder is a
// usage error (status 2).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/strings_store.h"

namespace velmora {
namespace {

constexpr std::string_view kLanguageList = "pt-BR, en : ja";

constexpr std::string_view kJaText = R"({
            "map/text/test.pack#0#10": {"text": "\u30e2\u30b9\u30b1\u30eb", "speaker": 3, "voice": 42},
            "map/text/test.pack#0#11": {"text": "line1\nline2\t\"q\"", "speaker": null, "voice": null},
            "emoji.test": "\ud83d\ude00"
        })";

constexpr std::string_view kEnText = R"({
            "map/text/test.pack#0#10": {"text": "Moskel", "speaker": 3, "voice": 42},
            "map/text/test.pack#0#11": {"text": "", "speaker": null, "voice": null}
        })";

constexpr std::string_view kPtText = R"({
            "ui.confirm": "Confirmar"
        })";

void check(bool passed, const char* name) {
  if (!passed) throw std::runtime_error(name);
}

void run_builtin_checks() {
  StringsStore store;

  store.set_languages(parse_language_list(kLanguageList));
  check(store.languages.size() == 3, "parse_language_list size");
  check(store.languages[0] == "pt-BR" && store.languages[1] == "en" && store.languages[2] == "ja",
        "parse_language_list values");

  check(store.load_text("ja", kJaText) == 3, "ja count");
  check(store.load_text("en", kEnText) == 2, "en count");
  check(store.load_text("pt-BR", kPtText) == 1, "pt count");

  store.add_alias("ui.confirm", "Keep/LanguageKeep_jp.res#0#1");
  store.add_alias("dialog.moskel", "map/text/test.pack#0#10");

  check(store.lookup_text("ui.confirm", "") == "Confirmar", "pt-BR readable hit");
  check(store.lookup_text("Keep/LanguageKeep_jp.res#0#1", "") == "Confirmar", "archive->readable alias");

  const std::optional<StringEntry> moskel = store.lookup_entry("dialog.moskel");
  check(moskel.has_value() && moskel->text == "Moskel" && moskel->speaker == std::uint32_t{3} &&
            moskel->voice == std::uint32_t{42},
        "readable->archive alias with metadata");

  check(store.lookup_text("map/text/test.pack#0#11", "") == std::string_view("line1\nline2\t\"q\""),
        "empty text fallback");
  check(store.lookup_text("emoji.test", "") == std::string_view("\xF0\x9F\x98\x80"), "surrogate pair utf8");
  check(store.lookup_text("missing.id", "fallback") == "fallback", "missing fallback");

  bool threw = false;
  try {
    store.load_text("bad", "{not json");
  } catch (const std::runtime_error&) {
    threw = true;
  }
  check(threw, "malformed json throws");

  std::cout << "farrow_strings_check: all passed\n";
}

int strings_check_main(const std::filesystem::path& dir) {
  StringsStore store;
  const auto start = std::chrono::steady_clock::now();
  const std::size_t en = store.load_file("en", dir / "en.json");
  const std::size_t ja = store.load_file("ja", dir / "ja.json");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long long ms = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 1000000;
  std::cout << "loaded en=" << en << " ja=" << ja << " in " << ms << " ms\n";
  return en == 0 || ja == 0 ? 1 : 0;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
  constexpr const char* kName = "farrow_strings_check";
  const bool load_mode = argc >= 2 && std::string_view(argv[1]) == "--load-dir";
  if (load_mode && (argc != 3 || argv[2][0] == '\0')) {
    std::cerr << kName << ": --load-dir needs one folder\nusage: " << kName << " [--load-dir <dir>]\n";
    return 2;
  }
  try {
    if (load_mode) return velmora::strings_check_main(argv[2]);
    velmora::run_builtin_checks();
  } catch (const std::exception& failure) {
    std::cout.flush();
    std::cerr << kName << ": " << (load_mode ? "" : "check failed: ") << failure.what() << '\n';
    return 1;
  }
  return 0;
}
