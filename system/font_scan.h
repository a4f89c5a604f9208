#pragma once

// The font scan: the list of installed fonts the menu offers for text.font.
// Opening every font file of the folders takes seconds, so it runs once per
// run on a detached thread that the menu's font page starts; the page polls
// installed_fonts until the scan has finished. The user's own fonts (the data
// folder's fonts folder) sort first, then faces with Japanese glyphs, then
// by name; one entry per distinct face name, the user's own winning.
//
// The scan shares only FontScanState with the other threads, under its
// mutex; it never touches the font service's FontState.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmora::fonts {

struct InstalledFont {
  std::string spec;  // for text.font: path, plus "#<face>" when face is not 0
  std::string name;
  std::string path;  // UTF-8
  std::int32_t face = 0;
  bool covers_sample = false;  // has every code point of the coverage sample
  bool own_folder = false;     // lies in the data folder's fonts folder
};

struct FontScanState {
  std::mutex mutex;  // guards the fields below
  std::vector<InstalledFont> fonts;
  // Why each font file the scan refused was left out, one text per face.
  std::vector<std::string> refused;
  bool started = false;
  bool finished = false;
};
FontScanState& font_scan_state();

// Kana, punctuation and kanji a face must have to count as covering
// Japanese; zero-terminated.
extern const std::uint32_t kCoverageSample[19];
// The system's font folders, scanned after the user's.
extern const char* const kSystemFontFolders[2];

// Starts the scan thread the first time; later calls do nothing. A thread
// that cannot be created throws std::system_error, and the next call tries
// again.
void start_font_scan();
// A copy of the list, and whether the scan has finished (the list is empty
// until then).
std::vector<InstalledFont> installed_fonts(bool& finished);
// <data folder>/fonts as UTF-8; empty when the data folder cannot be found.
std::string fonts_folder();
// "~" (at the start) and %NAME% replaced by the environment's values; empty
// when a variable is unset or a "%" is not closed.
std::filesystem::path expand_path(const std::string& pattern);
// The scan itself (the thread's body): lists the folders and publishes the
// sorted list.
void scan_fonts();
void scan_font_folder(const std::filesystem::path& folder, bool own_folder, std::vector<InstalledFont>& fonts,
                      std::set<std::string>& seen, std::vector<std::string>* refused = nullptr);
// A face that fails the font check is left out; why goes into refused (when
// given) and onto standard output.
void scan_font_file(const std::filesystem::path& file, bool own_folder, std::vector<InstalledFont>& fonts,
                    std::set<std::string>& seen, std::vector<std::string>* refused = nullptr);
// .ttf, .otf, .ttc or .otc, in any case.
bool is_font_file(const std::filesystem::path& path);

// Waits until a running scan has published, then forgets the list and that
// a scan was started. Every boot runs it; the tests before every case.
void reset_font_scan();

}  // namespace velmora::fonts
