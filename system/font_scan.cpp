/*
 * Builds the list of host font faces a user can choose from, normally on a background thread.
 * start_font_scan marks the shared record as started and launches the thread; scan_and_publish
 * walks the user's folder and then the system's, passing files through scan_font_folder and
 * scan_font_file into local lists, and moves the sorted result into the record under its mutex.
 * installed_fonts copies that result out, so a caller polls it until finished is true.
 * reset_font_scan waits for the count of running scans to reach zero before it clears the record.
 */
#include "system/font_scan.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "base/paths.h"
#include "system/font_check.h"
#include "system/fonts.h"

namespace velmora::fonts {

namespace fs = std::filesystem;

namespace {

// Counts directory entries of any kind, not just fonts, so a huge folder cannot keep the scan
// going without end.
constexpr int kMaxFolderEntries = 20000;
constexpr int kMaxFacesPerFile = 64;

// The scan record with the count of scans still running. The thread holds a
// reference of its own, so a scan that is still running when the program
// exits never writes into a destroyed record.
struct ScanRecord {
  FontScanState state;
  int running = 0;  // guarded by state.mutex
  // Notified under the mutex when running falls; reset_font_scan waits on it.
  std::condition_variable ended;
};

// Work that may outlive the caller copies the pointer; the copy keeps the record alive after this
// static is destroyed at exit.
std::shared_ptr<ScanRecord>& scan_record() {
  static std::shared_ptr<ScanRecord> record = std::make_shared<ScanRecord>();
  return record;
}

using DataDirectory = std::function<fs::path()>;

// An unset function, an empty folder and a std::exception all give an empty string, which
// scan_and_publish takes as having no user folder to list.
std::string fonts_folder_of(const DataDirectory& data_directory) {
  try {
    if (!data_directory) return {};
    const fs::path folder = data_directory();
    if (folder.empty()) return {};
    return path_to_utf8(folder / "fonts");
  } catch (const std::exception&) {
    return {};
  }
}

bool has_glyph(const stbtt_fontinfo& info, std::uint32_t code_point) { return find_glyph(info, code_point) != 0; }

// Collects into locals and takes the mutex just for the final moves, so readers are not held up
// while font files are opened and never see a half-built list. The user's folder goes first
// because seen keeps the first face of a name.
void scan_and_publish(ScanRecord& record, const DataDirectory& data_directory) {
  std::vector<InstalledFont> fonts;
  std::vector<std::string> refused;
  std::set<std::string> seen;
  const std::string own = fonts_folder_of(data_directory);
  if (!own.empty()) scan_font_folder(utf8_to_path(own), true, fonts, seen, &refused);
  for (const char* pattern : kSystemFontFolders) scan_font_folder(expand_path(pattern), false, fonts, seen, &refused);
  // An own-folder face without the sample glyphs still comes before a system face that has them;
  // coverage decides only between faces of the same origin.
  std::stable_sort(fonts.begin(), fonts.end(), [](const InstalledFont& a, const InstalledFont& b) {
    if (a.own_folder != b.own_folder) return a.own_folder;
    if (a.covers_sample != b.covers_sample) return a.covers_sample;
    return a.name < b.name;  // char_traits<char> compares as unsigned bytes
  });
  std::lock_guard lock(record.state.mutex);
  record.state.fonts = std::move(fonts);
  record.state.refused = std::move(refused);
  record.state.finished = true;
}

}  // namespace

const std::uint32_t kCoverageSample[19] = {0x3042, 0x3044, 0x3046, 0x30A2, 0x30A4, 0x30A6, 0x30FC,
                                           0x3001, 0x3002, 0x3010, 0x3011, 0x88C5, 0x5099, 0x5263,
                                           0x7ADC, 0x9F8D, 0x7D20, 0x6750, 0};

// Where these variables are unset, expand_path returns an empty path and scan_font_folder skips
// it.
const char* const kSystemFontFolders[2] = {"%WINDIR%/Fonts", "%LOCALAPPDATA%/Microsoft/Windows/Fonts"};

FontScanState& font_scan_state() { return scan_record()->state; }

void start_font_scan() {
  std::shared_ptr<ScanRecord> record = scan_record();
  {
    std::lock_guard lock(record->state.mutex);
    if (record->state.started) return;
    record->state.started = true;
    // Counted in the same locked step as started, before the thread exists, so a reset that comes
    // right after this call already waits for the scan.
    ++record->running;
  }
  // Copied on the calling thread, so the scan thread does not read font_services while another
  // thread may be replacing it.
  DataDirectory data_directory = font_services().data_directory;
  std::function<void()> body = [record, data_directory] {
    try {
      scan_and_publish(*record, data_directory);
    } catch (const std::exception&) {
      // Out of memory while listing: the list stays as it was, and the scan
      // still counts as finished so that the menu stops waiting.
      std::lock_guard lock(record->state.mutex);
      record->state.finished = true;
    }
    std::lock_guard lock(record->state.mutex);
    // Lowered after the result is published, so a reset that sees zero cannot have its cleared
    // list filled again by this scan.
    --record->running;
    record->ended.notify_all();
  };
  try {
    const auto& start_thread = font_services().start_thread;
    if (start_thread) {
      start_thread(std::move(body));
    } else {
      std::thread(std::move(body)).detach();
    }
  } catch (...) {
    // No scan runs: let a later call try again.
    std::lock_guard lock(record->state.mutex);
    record->state.started = false;
    // Takes back the count made above; otherwise reset_font_scan would wait forever for a scan
    // that never began.
    --record->running;
    record->ended.notify_all();
    throw;
  }
}

std::vector<InstalledFont> installed_fonts(bool& finished) {
  FontScanState& state = font_scan_state();
  std::lock_guard lock(state.mutex);
  finished = state.finished;
  return state.fonts;
}

std::string fonts_folder() { return fonts_folder_of(font_services().data_directory); }

// With WINDIR set to C:/Windows, "%WINDIR%/Fonts" has its signs at 0 and 7: the name between them
// is looked up, at moves to 8, and the rest "/Fonts" is appended, giving C:/Windows/Fonts.
fs::path expand_path(const std::string& pattern) {
  std::string text = pattern;
  if (!text.empty() && text[0] == '~') {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return {};
    text = home + text.substr(1);
  }
  // Values brought in are not expanded again, so the expansion always ends.
  std::string expanded;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('%', at);
    if (open == std::string::npos) {
      expanded += text.substr(at);
      break;
    }
    const std::size_t close = text.find('%', open + 1);
    if (close == std::string::npos) return {};
    const std::string name = text.substr(open + 1, close - open - 1);
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return {};
    expanded += text.substr(at, open - at);
    expanded += value;
    at = close + 1;
  }
  return utf8_to_path(expanded);
}

void scan_fonts() {
  std::shared_ptr<ScanRecord> record = scan_record();
  scan_and_publish(*record, font_services().data_directory);
}

// Subfolders are not entered. A missing or unreadable folder leaves the lists as they were, and an
// error midway keeps the entries found before it.
void scan_font_folder(const fs::path& folder, bool own_folder, std::vector<InstalledFont>& fonts,
                      std::set<std::string>& seen, std::vector<std::string>* refused) {
  if (folder.empty()) return;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  if (error) return;
  int looked_at = 0;
  for (fs::directory_iterator end; it != end && looked_at < kMaxFolderEntries; it.increment(error)) {
    if (error) break;
    ++looked_at;
    std::error_code kind_error;
    if (it->is_regular_file(kind_error) && is_font_file(it->path())) {
      scan_font_file(it->path(), own_folder, fonts, seen, refused);
    }
  }
}

void scan_font_file(const fs::path& file, bool own_folder, std::vector<InstalledFont>& fonts,
                    std::set<std::string>& seen, std::vector<std::string>* refused) {
  MappedFile mapped;
  if (!mapped.open(file)) return;
  const std::span<const unsigned char> bytes(mapped.data, static_cast<std::size_t>(mapped.size));
  // A file whose face count comes back as 0 is still tried as face 0, so that its refusal gets
  // reported; a collection of 200 faces is cut to its first 64.
  const int count = std::min(std::max(checked_face_count(bytes), 1), kMaxFacesPerFile);
  const std::string path = path_to_utf8(file);
  for (int index = 0; index < count; ++index) {
    stbtt_fontinfo info{};
    const FaceCheck check = open_checked_face(info, bytes, index);
    if (!check.ok) {
      const std::string spec = index == 0 ? path : path + "#" + std::to_string(index);
      const std::string why = font_refusal(spec, check);
      std::cout << "[font] " + why + "; the font list leaves it out\n" << std::flush;
      if (refused != nullptr) refused->push_back(why);
      continue;
    }
    bool printable = true;
    // Tests the 94 visible ASCII characters, without the space. One missing glyph drops the face
    // silently, with no text in refused.
    for (std::uint32_t c = 33; c <= 126 && printable; ++c) printable = has_glyph(info, c);
    if (!printable) continue;
    std::string name = face_name(info);
    if (name.empty() || name[0] == '.' || name == "LastResort") continue;
    if (!own_folder && (name.find("Italic") != std::string::npos || name.find("Oblique") != std::string::npos)) {
      continue;
    }
    // The last filter, so a face dropped above does not claim its name and a later file can still
    // supply it.
    if (!seen.insert(name).second) continue;
    InstalledFont entry;
    entry.spec = index == 0 ? path : path + "#" + std::to_string(index);
    entry.name = std::move(name);
    entry.path = path;
    entry.face = index;
    entry.covers_sample = true;
    for (const std::uint32_t* c = kCoverageSample; *c != 0 && entry.covers_sample; ++c) {
      entry.covers_sample = has_glyph(info, *c);
    }
    entry.own_folder = own_folder;
    fonts.push_back(std::move(entry));
  }
}

bool is_font_file(const fs::path& path) {
  std::string extension = path_to_utf8(path.extension());
  // Lowers ASCII letters by hand, independent of the locale: ".TTC" matches, and the bytes of
  // other UTF-8 characters stay as they are.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return extension == ".ttf" || extension == ".otf" || extension == ".ttc" || extension == ".otc";
}

void reset_font_scan() {
  ScanRecord& record = *scan_record();
  std::unique_lock lock(record.state.mutex);
  // Waiting releases the mutex, which the scan needs to publish and to lower running. Called from
  // the scan thread itself, this would never return.
  record.ended.wait(lock, [&record] { return record.running == 0; });
  record.state.fonts.clear();
  record.state.refused.clear();
  record.state.started = false;
  record.state.finished = false;
}

}  // namespace velmora::fonts
