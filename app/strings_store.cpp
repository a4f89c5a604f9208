/*
 * Keeps translated texts by language and id, and looks them up along the language list. A file is
 * read whole, then a text loader walks its outer JSON object and hands each member to a callback
 * that fills the maps. Parse failures rise as JsonTextError with a line number, which the file
 * loaders turn into a runtime_error that also names the file. Look-ups pass through find_first and
 * find_entry, which return pointers into the maps rather than copies.
 */
#include "app/strings_store.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/bounded_read.h"

namespace velmora {
namespace {

// A reader failure, with the line of the text it stopped on (counted from 1).
// Its text is the reader's message unchanged; the file loaders add the file
// and the line.
struct JsonTextError : std::runtime_error {
  JsonTextError(const std::string& message, std::size_t line) : std::runtime_error(message), line(line) {}
  std::size_t line;
};

std::size_t line_at(std::string_view text, std::size_t position) {
  const std::string_view before = text.substr(0, std::min(position, text.size()));
  return 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
}

template <typename ReadMember>
void read_top_object_members(JsonReader& reader, ReadMember&& read_member) {
  reader.expect('{');
  // The empty object is handled first because the loop starts by reading a name.
  if (reader.peek() == '}') {
    reader.advance();
  } else {
    for (;;) {
      std::string id = reader.read_string();
      reader.expect(':');
      read_member(reader, std::move(id));
      // After a value, a closing brace ends the object; otherwise a comma must follow, and it
      // commits the loop to reading another name.
      const char c = reader.peek();
      if (c == '}') {
        reader.advance();
        break;
      }
      reader.expect(',');
    }
  }
  if (!reader.at_end()) throw std::runtime_error("Trailing content after JSON object");
}

// The outer object of both file formats: "id": value members, each handed to
// read_member with the reader placed at its value, then nothing but white
// space. Failures are JsonTextError.
template <typename ReadMember>
void read_top_object(std::string_view text, ReadMember&& read_member) {
  // Declared outside the try block so that the handler can still ask where the reader stopped. The
  // member callbacks run inside it, so their runtime_errors get a line number too.
  JsonReader reader(text);
  try {
    read_top_object_members(reader, read_member);
  } catch (const std::runtime_error& failure) {
    throw JsonTextError(failure.what(), line_at(text, reader.position()));
  }
}

std::string path_text(const std::filesystem::path& path) {
  // u8string gives UTF-8 whatever the platform's own path encoding is; its char8_t units are then
  // copied into a plain string.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool is_trimmed_byte(char c) { return c == ' ' || (c >= 9 && c <= 13); }

// A file's failure: the reader's message with the file and the line.
[[noreturn]] void throw_file_error(const std::filesystem::path& path, const JsonTextError& failure) {
  throw std::runtime_error("Strings file " + path_text(path) + ", line " + std::to_string(failure.line) + ": " +
                           failure.what());
}

}  // namespace

void StringsStore::clear() {
  entries.clear();
  readable_to_archive.clear();
  archive_to_readable.clear();
}

void StringsStore::set_languages(std::vector<std::string> list) { languages = std::move(list); }

std::size_t StringsStore::load_aliases_file(const std::filesystem::path& path) {
  // Read outside the try block: these failures already carry their own message and have no line to
  // report.
  const std::string text = read_strings_file(path);
  try {
    return load_aliases_text(text);
  } catch (const JsonTextError& failure) {
    throw_file_error(path, failure);
  }
}

std::size_t StringsStore::load_aliases_text(std::string_view text) {
  std::size_t count = 0;
  read_top_object(text, [&](JsonReader& reader, std::string readable) {
    add_alias(std::move(readable), reader.read_string());
    ++count;
  });
  return count;
}

std::size_t StringsStore::load_file(const std::string& language, const std::filesystem::path& path) {
  const std::string text = read_strings_file(path);
  try {
    return load_text(language, text);
  } catch (const JsonTextError& failure) {
    throw_file_error(path, failure);
  }
}

std::size_t StringsStore::load_text(const std::string& language, std::string_view text) {
  // Creates the language's map before anything is parsed, so a file without members, or one that
  // fails at once, still leaves an empty map. Look-ups find nothing in it and go on to the next
  // language.
  StringEntries& map = entries[language];
  map.clear();
  read_top_object(text, [&](JsonReader& reader, std::string id) {
    // The value is read before the insertion, so the reader moves past it even when the id is a
    // duplicate that try_emplace then drops.
    StringEntry entry = reader.read_entry();
    map.try_emplace(std::move(id), std::move(entry));
  });
  return map.size();
}

void StringsStore::add_alias(std::string readable, std::string archive) {
  // This line copies both strings and the next one moves them, so the order must stay. Linking a
  // to x and then b to x leaves a and b both leading to x, while x leads back to b.
  archive_to_readable.insert_or_assign(archive, readable);
  readable_to_archive.try_emplace(std::move(readable), std::move(archive));
}

const StringEntry* StringsStore::find_entry(const StringEntries& language_entries, std::string_view id) const {
  auto with_text = [&](std::string_view key) -> const StringEntry* {
    auto it = language_entries.find(key);
    // An entry with empty text counts as absent, so the search goes on to the aliases and then to
    // the next language.
    if (it == language_entries.end() || it->second.text.empty()) return nullptr;
    return &it->second;
  };
  if (const StringEntry* entry = with_text(id)) return entry;
  // Links are followed for one step only, and the id itself has been tried first. If this link
  // leads to no text, the other direction is still tried.
  if (auto link = readable_to_archive.find(id); link != readable_to_archive.end()) {
    if (const StringEntry* entry = with_text(link->second)) return entry;
  }
  if (auto link = archive_to_readable.find(id); link != archive_to_readable.end()) {
    if (const StringEntry* entry = with_text(link->second)) return entry;
  }
  return nullptr;
}

const StringEntry* StringsStore::find_first(std::string_view id) const {
  for (const std::string& language : languages) {
    auto it = entries.find(language);
    if (it == entries.end()) continue;
    if (const StringEntry* entry = find_entry(it->second, id)) return entry;
  }
  return nullptr;
}

std::optional<StringEntry> StringsStore::lookup_entry(std::string_view id) const {
  if (const StringEntry* entry = find_first(id)) return *entry;
  return std::nullopt;
}

// The result views either the store or the caller's fallback, so the fallback must live as long as
// the result is used.
std::string_view StringsStore::lookup_text(std::string_view id, std::string_view fallback) const {
  if (const StringEntry* entry = find_first(id)) return entry->text;
  return fallback;
}

StringsStore& strings_store() {
  static StringsStore store;
  return store;
}

std::vector<std::string> parse_language_list(std::string_view text) {
  std::vector<std::string> list;
  std::size_t start = 0;
  // The test includes the end of the text, so "en," gives a last empty part at position 3, which
  // is dropped; start then becomes 4 and the loop ends. An empty text gives an empty list the same
  // way.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(",:", start);
    if (end == std::string_view::npos) end = text.size();
    std::size_t first = start;
    std::size_t last = end;
    while (first < last && is_trimmed_byte(text[first])) ++first;
    while (last > first && is_trimmed_byte(text[last - 1])) --last;
    if (last > first) list.emplace_back(text.substr(first, last - first));
    start = end + 1;
  }
  return list;
}

std::string read_strings_file(const std::filesystem::path& path) {
  FileBytes file = read_regular_file(path, kTextFileLimit);
  switch (file.refusal) {
    case FileRefusal::none:
      return std::move(file.bytes);
    case FileRefusal::missing:
      break;
    case FileRefusal::folder:
      throw std::runtime_error("Cannot read strings file: " + path_text(path));
    case FileRefusal::not_regular:
    case FileRefusal::too_large:
      throw std::runtime_error("Cannot read strings file: " + file.problem);
    case FileRefusal::unreadable:
      // The opened flag tells a file that failed while being read from one that could not be
      // opened, which shares the message below with a missing file.
      if (file.opened) throw std::runtime_error("Cannot read strings file: " + path_text(path));
      break;
  }
  throw std::runtime_error("Cannot open strings file: " + path_text(path));
}

}  // namespace velmora
