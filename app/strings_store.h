#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/json_reader.h"

namespace velmora {

// Hash of byte strings that also accepts views, so look-ups need no copy.
struct StringsHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

template <typename Value>
using StringsMap = std::unordered_map<std::string, Value, StringsHash, std::equal_to<>>;

// One language's entries by text id.
using StringEntries = StringsMap<StringEntry>;

// The translation strings: the language list (the look-up order), the entries
// of every loaded language and the links between readable ids and the game's
// archive ids. Ids and language codes are compared as exact byte strings.
// Views handed out stay valid until the store is next changed.
struct StringsStore {
  std::vector<std::string> languages{"en", "ja"};
  // Only languages that were loaded have a map.
  StringsMap<StringEntries> entries;
  // The first link given for a readable id stays.
  StringsMap<std::string> readable_to_archive;
  // The last link given for an archive id replaces earlier ones.
  StringsMap<std::string> archive_to_readable;

  // Removes every language's entries and both alias maps; the language list
  // stays.
  void clear();
  void set_languages(std::vector<std::string> list);

  // Read an alias file: each member links a readable id (its name) to an
  // archive id (its string value). Return the number of members read,
  // duplicates included. Throw std::runtime_error on failure; links read
  // before the failure stay.
  std::size_t load_aliases_file(const std::filesystem::path& path);
  std::size_t load_aliases_text(std::string_view text);

  // Replace a language's entries with those of a strings file (the first of
  // two equal ids stays). Return the number of entries the language now has.
  // Throw std::runtime_error on failure; entries read before it stay. The
  // file loaders name the file and the line in the reader's messages:
  // "Strings file <path>, line <n>: <message>".
  std::size_t load_file(const std::string& language, const std::filesystem::path& path);
  std::size_t load_text(const std::string& language, std::string_view text);

  void add_alias(std::string readable, std::string archive);

  // The entry with non-empty text for id in one language's entries, directly
  // or through an alias in either direction; null when there is none.
  const StringEntry* find_entry(const StringEntries& language_entries, std::string_view id) const;
  // The first entry found along the language list, as a copy.
  std::optional<StringEntry> lookup_entry(std::string_view id) const;
  // The text of that entry, else the fallback unchanged.
  std::string_view lookup_text(std::string_view id, std::string_view fallback) const;

 private:
  const StringEntry* find_first(std::string_view id) const;
};

// The process-wide store, made on first use with the languages "en", "ja".
StringsStore& strings_store();

// Splits at every comma and colon, trims blanks and the bytes 9 to 13 from
// each part and drops empty parts: "pt-BR, en : ja" gives pt-BR, en, ja.
std::vector<std::string> parse_language_list(std::string_view text);

// The whole file as bytes, unchanged. Throws std::runtime_error "Cannot open
// strings file: <path>" or "Cannot read strings file: <path>".
std::string read_strings_file(const std::filesystem::path& path);

// Start-up: clears the process-wide store and fills it from the strings
// folders (FARROW_STRINGS_DIR, the data folder's "strings", the program
// folder's "strings") in the languages of FARROW_LANG (default en, ja), then
// prints "[strings] loaded ..." when any language was found. Lets every
// failure through. Lives apart from the store so that the strings check
// program links the store and reader alone.
void load_translation_strings();

}  // namespace velmora
