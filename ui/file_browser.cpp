/*
 * Lists one folder at a time and answers a picked file or folder. open() reads a folder into
 * entries, sorts them and sets the one-shot focus and scroll requests; draw() then shows that
 * stored list frame by frame, and rows and chips merely record an action that runs once the list
 * has been drawn. The system dialog works beside this: its callback writes into a record shared
 * under a mutex, and the next draw() collects the answer from there. draw() returns 1 with the
 * pick in chosen, 2 when the user goes back from a folder without a parent, and 0 otherwise.
 */
#include "ui/file_browser.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <utility>

#include "base/paths.h"
#include "gpu/vulkan_renderer.h"
#include "ui/layer.h"
#include "ui/widgets.h"

namespace velmora::ui {

namespace fs = std::filesystem;

namespace {

// Bytes outside A to Z stay as they are, so the multi-byte characters of a UTF-8 name come through
// whole.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The result keeps its dot, as the filter's extensions do: "Game.ISO" gives ".iso".
std::string lower_extension(const fs::path& path) { return ascii_lower(path_to_utf8(path.extension())); }

// The error_code overload turns a failed lookup into false instead of an exception.
bool is_folder_path(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_directory(path, error);
}

// Absolute, lexically normal, without a trailing separator except on a root.
fs::path normal_folder(const fs::path& folder) {
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error);
  // When the absolute path cannot be formed, the folder is normalised as it was given.
  if (error) absolute = folder;
  fs::path normal = absolute.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty file name: "/home/a/../b/" becomes
  // "/home/b/", and its parent_path is "/home/b". The root has no relative part and stays "/".
  // Without this step, equal folders could compare as different, which the chip highlight and the
  // reselected row depend on.
  if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
  return normal;
}

// The parent of a folder, or empty at the top.
fs::path parent_of(const fs::path& folder) {
  const fs::path parent = folder.parent_path();
  // The parent_path of "/" is "/" again, so the comparison is what stops the climb at the root.
  if (parent.empty() || parent == folder) return {};
  return parent;
}

// Folders first, then names compared byte by byte after ASCII lower-casing
// (std::string compares bytes as unsigned values, shorter first on a common
// prefix). Each name is lower-cased once.
void sort_entries(std::vector<FileBrowser::Entry>& entries) {
  struct Key {
    bool folder;
    std::string name;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.push_back({entries[i].is_folder, ascii_lower(entries[i].name), i});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;
  });
  std::vector<FileBrowser::Entry> sorted;
  sorted.reserve(entries.size());
  // The keys hold each index once, so each entry is moved out exactly once, into its sorted place.
  for (Key& key : keys) sorted.push_back(std::move(entries[key.index]));
  entries = std::move(sorted);
}

// The end of the text that fits the width at the size, after an ellipsis;
// the whole text when it fits.
std::string tail_ellipsized(float size, std::string_view text, float width) {
  ImFont* font = ImGui::GetFont();
  const auto width_of = [&](std::string_view part) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, part.data(), part.data() + part.size()).x;
  };
  if (width_of(text) <= width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  // The room can be negative when the width is smaller than the ellipsis itself; the search below
  // then ends at starts.end() and the ellipsis stands alone.
  const float room = width - width_of(kEllipsis);
  // The earliest character whose rest fits the room.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character; skipping them keeps the cut from
    // splitting one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // The end of the text counts as a start too: its empty rest has width 0 and fits a room of zero
  // or more.
  starts.push_back(text.size());
  // The binary search relies on the rest getting no wider as its start moves right. It measures a
  // few tails instead of one for each character of a long path.
  const auto first = std::partition_point(starts.begin(), starts.end(),
                                          [&](std::size_t start) { return width_of(text.substr(start)) > room; });
  return std::string(kEllipsis) + std::string(text.substr(first == starts.end() ? text.size() : *first));
}

}  // namespace

std::string system_dialog_failure(const std::string& sdl_error) {
  // SDL says this when it finds neither zenity nor a desktop portal to show
  // its dialog with.
  if (sdl_error.find("File dialog driver unsupported") != std::string::npos) {
    return "No system file dialog is available on this computer: it needs zenity or a desktop portal.";
  }
  return "The system file dialog could not be opened; the log says why.";
}

// Covers three shapes of "nothing picked": no list, an empty list, and a list whose first name is
// empty. A missing list is also SDL's sign of failure, which system_dialog_answer tests before it
// calls this.
std::optional<fs::path> dialog_pick(const char* const* files) {
  if (files == nullptr || files[0] == nullptr || files[0][0] == '\0') return std::nullopt;
  return utf8_to_path(files[0]);
}

void SDLCALL system_dialog_answer(void* userdata, const char* const* files, int) {
  // The callback owns one reference to the record, handed over in userdata;
  // the browser may already be gone.
  std::unique_ptr<std::shared_ptr<FileBrowser::SystemDialog>> holder(
      static_cast<std::shared_ptr<FileBrowser::SystemDialog>*>(userdata));
  FileBrowser::SystemDialog& dialog = **holder;
  // draw() takes the same mutex. The lock is declared after the holder and so is released before
  // it; the mutex is therefore unlocked before the last reference to the record can go.
  std::lock_guard<std::mutex> lock(dialog.mutex);
  if (files == nullptr) {
    // SDL keeps its error text per thread, so it has to be read here, in the callback, and carried
    // to the browser's thread in the record.
    dialog.error = SDL_GetError();
  } else if (std::optional<fs::path> picked = dialog_pick(files)) {
    dialog.result = std::move(picked);
  }
}

// The answer is an empty path when HOME is missing or empty and the working folder cannot be read
// either.
fs::path home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return fs::path(home);
  std::error_code error;
  return fs::current_path(error);
}

// The unit is chosen from the exact byte count, before rounding: 999,999 bytes print as "1000 KB",
// and 1,000,000 as "1 MB". Only gigabytes keep a decimal, so 4,700,000,000 gives "4.7 GB".
std::string format_size(std::uint64_t bytes) {
  char text[64];
  if (bytes < 1000) {
    std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1'000'000) {
    std::snprintf(text, sizeof text, "%.0f KB", static_cast<double>(bytes) / 1000.0);
  } else if (bytes < 1'000'000'000) {
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / 1'000'000.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / 1'000'000'000.0);
  }
  return text;
}

std::vector<FileBrowser::Place> browser_places() {
  std::vector<FileBrowser::Place> places;
  const fs::path home = home_folder();
  places.push_back({"Home", home});
  const std::pair<const char*, SDL_Folder> standard[] = {
      {"Downloads", SDL_FOLDER_DOWNLOADS}, {"Desktop", SDL_FOLDER_DESKTOP}, {"Documents", SDL_FOLDER_DOCUMENTS}};
  for (const auto& [label, kind] : standard) {
    // The XDG user folder when there is one, else the home folder's
    // subfolder of that name; a folder that is the home folder itself is no
    // place of its own.
    fs::path folder;
    if (const char* user = SDL_GetUserFolder(kind); user != nullptr && user[0] != '\0') {
      folder = normal_folder(utf8_to_path(user));
    }
    // Both sides are compared in normal form, since SDL's folder names end in a separator. A user
    // folder that is set but does not exist is not replaced by the home subfolder; the test below
    // leaves that place out.
    if (folder.empty() || folder == normal_folder(home)) folder = home / label;
    if (is_folder_path(folder)) places.push_back({label, folder});
  }
  return places;
}

bool system_dialog_offered() { return std::getenv("GAMESCOPE_WAYLAND_DISPLAY") == nullptr; }

void open_system_dialog(const std::shared_ptr<FileBrowser::SystemDialog>& dialog, bool folders, const fs::path& start) {
  // SDL reads the filters until the dialog has answered, after this function has returned, so they
  // must be static.
  static const SDL_DialogFileFilter filters[] = {{"Disc images (*.iso)", "iso"}, {"All files", "*"}};
  SDL_Window* window = layer().renderer != nullptr ? layer().renderer->window() : nullptr;
  const std::string location = path_to_utf8(start);
  // This extra reference keeps the record alive while the dialog is open, even if the browser goes
  // first. system_dialog_answer deletes it, so the callback has to run once for each dialog
  // opened.
  auto* holder = new std::shared_ptr<FileBrowser::SystemDialog>(dialog);
  if (folders) {
    SDL_ShowOpenFolderDialog(system_dialog_answer, holder, window, location.c_str(), false);
  } else {
    SDL_ShowOpenFileDialog(system_dialog_answer, holder, window, filters, 2, location.c_str(), false);
  }
}

bool chip_button(const char* id, const std::string& text, bool selected) {
  const float f = font(), u = f / 20.0f;
  const ImVec2 text_extent = ImGui::GetFont()->CalcTextSizeA(f, 1e30f, 0.0f, text.c_str());
  // The 1.2 font sizes of side padding are repeated in draw()'s chip lambda, which predicts this
  // width to decide on wrapping; change both together.
  const ImVec2 size(text_extent.x + 1.2f * f, whole((compact_layout() ? 1.4f : 1.7f) * f));
  // An invisible button is skipped by keyboard and gamepad navigation unless this flag is given.
  const bool pressed = ImGui::InvisibleButton(id, size, ImGuiButtonFlags_EnableNav);
  const bool focused = ImGui::IsItemFocused(), hovered = ImGui::IsItemHovered();
  const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float radius = size.y * 0.5f;
  // The gold fill is the chosen look: while the focus is on another item
  // (the one Enter opens) a selected chip is outlined in the accent with a
  // light label, below the focused item's fill and ring.
  const bool filled = selected && (focused || !another_item_focused(ImGui::GetItemID()));
  const bool outlined = selected && !filled;
  if (filled) {
    list->AddRectFilled(min, max, colour::accent, radius);
  } else if (focused) {
    list->AddRectFilled(min, max, colour::focus_fill, radius);
  } else if (hovered) {
    list->AddRectFilled(min, max, colour::hover_fill, radius);
  }
  list->AddRect(min, max,
                focused    ? colour::accent_light
                : outlined ? colour::accent
                           : colour::edge,
                radius, 0, focused ? whole(2 * u) : whole(1.5f * u));
  paint_text(list, f, ImVec2((min.x + max.x - text_extent.x) * 0.5f, (min.y + max.y - text_extent.y) * 0.5f),
             filled     ? colour::ink
             : outlined ? colour::accent_light
                        : colour::text,
             text);
  return pressed;
}

FileBrowser::FileBrowser(const fs::path& start) : FileBrowser(start, Filter()) {}

FileBrowser::FileBrowser(const fs::path& start, Filter chosen_filter)
    : filter(std::move(chosen_filter)), dialog(std::make_shared<SystemDialog>()) {
  places = browser_places();
  // A start that is not a folder, such as an empty path or one that has been deleted, falls back
  // to the home folder.
  open(is_folder_path(start) ? start : home_folder());
}

void FileBrowser::open(const fs::path& folder, const fs::path& focus_path) {
  // Copies first: the callers pass the browser's own fields.
  const fs::path where = normal_folder(folder);
  const fs::path focus = focus_path.empty() ? fs::path() : normal_folder(focus_path);
  // The listing is built in locals and put into the fields at the end, so a reference to one of
  // the fields passed in stays valid while the folder is read.
  std::vector<Entry> listed;
  std::uint64_t hidden = 0;
  std::string failure;
  std::error_code read_error;
  fs::directory_iterator it(where, fs::directory_options::skip_permission_denied, read_error);
  // One error code serves both opening and advancing: a folder that fails to open skips the loop,
  // and one that fails midway ends it.
  for (; !read_error && it != fs::directory_iterator(); it.increment(read_error)) {
    const fs::directory_entry& item = *it;
    const std::string name = path_to_utf8(item.path().filename());
    // Dot names are left out altogether: they do not count as hidden files, and showing all files
    // does not bring them back.
    if (name.empty() || name[0] == '.') continue;
    std::error_code error;
    // The test follows symbolic links, so a link to a folder is listed as a folder. A broken link
    // is neither folder nor regular file and is dropped below.
    if (item.is_directory(error)) {
      Entry entry{item.path(), name, true, false, 0};
      if (filter.folder_pick) entry.pickable = filter.folder_pick(item.path());
      listed.push_back(std::move(entry));
      continue;
    }
    if (!item.is_regular_file(error)) continue;
    const std::string extension = lower_extension(item.path());
    const bool matches =
        std::find(filter.extensions.begin(), filter.extensions.end(), extension) != filter.extensions.end();
    if (!matches) {
      // Counted whether or not the file is then listed; draw() checks show_all before it mentions
      // the count.
      ++hidden;
      if (!show_all) continue;
    }
    const std::uintmax_t size = item.file_size(error);
    listed.push_back(Entry{item.path(), name, false, matches, error ? 0 : static_cast<std::uint64_t>(size)});
  }
  if (read_error) {
    // A listing that broke off midway is dropped whole, so the error is not shown above half a
    // folder.
    listed.clear();
    hidden = 0;
    failure = "This folder cannot be opened: " + read_error.message() + ".";
  }
  sort_entries(listed);
  // The folder becomes current even when reading failed, so the path line names it and the parent
  // row still leads out.
  current = where;
  entries = std::move(listed);
  hidden_count = hidden;
  error = std::move(failure);
  reselect.reset();
  // A folder opens at its top, its chips in view above its rows.
  list_from_top = true;
  if (!focus.empty()) {
    // Entry paths are the normalised folder plus a name, so this normalised path can match one
    // exactly. Going up from "/games/a" lists "/games" and focuses "a".
    reselect = focus;
    focus_first = false;
  } else {
    focus_first = true;
  }
}

int FileBrowser::draw(bool back) {
  {
    // The lock is held just while the record is emptied. It is released before open_system_dialog
    // can run further down, as the callback needs the same mutex.
    std::lock_guard<std::mutex> lock(dialog->mutex);
    if (dialog->result) {
      chosen = std::move(*dialog->result);
      dialog->result.reset();
      // The dialog's answer ends the frame before anything is drawn.
      return 1;
    }
    if (!dialog->error.empty()) {
      std::cout << "[ui] the system file dialog could not be opened: " << dialog->error << '\n' << std::flush;
      error = system_dialog_failure(dialog->error);
      // Cleared so the failure is logged once; the message in error stays until the next open().
      dialog->error.clear();
    }
  }

  // Backspace is left alone while a text field is taking input. After going up, the rest of this
  // frame already draws the parent folder.
  if (back || (ImGui::IsKeyPressed(ImGuiKey_Backspace, false) && !ImGui::GetIO().WantTextInput)) {
    const fs::path parent = parent_of(current);
    if (parent.empty()) return 2;
    open(parent, current);
  }
  // Dear ImGui's gamepad navigation also takes the North button as the
  // focused item's input: in the frame it switches the listing, no row acts.
  const bool north = ImGui::IsKeyPressed(ImGuiKey_GamepadFaceUp, false);
  if (north) {
    show_all = !show_all;
    open(current);
  }

  const float f = font(), u = f / 20.0f;
  // Rows and chips only note what was pressed. open() replaces entries, which the row loop is
  // still reading, and an early return would leave Dear ImGui's child window and ID stack
  // unbalanced.
  enum class Act { none, place, all, system, choose, parent, entry };
  Act act = Act::none;
  std::size_t which = 0;

  // In the compact layout the folder's path is one line above the list, its
  // end (the folder's own name) kept, and the chips scroll with the list, so
  // the list keeps the height to show its rows in. In both layouts an error
  // stands under the path line, above the list, where it is seen at once
  // however long the list is.
  const bool compact = compact_layout();
  if (compact) {
    ImGui::Indent(whole(16 * u));
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    wrapped_text(tail_ellipsized(f, path_to_utf8(current), width), colour::text_dim);
    if (!error.empty()) wrapped_text(error, colour::danger);
    ImGui::Unindent(whole(16 * u));
    // The exchange makes this a single request, so later frames keep the user's own scrolling. The
    // negative x leaves the horizontal scroll alone.
    if (std::exchange(list_from_top, false)) ImGui::SetNextWindowScroll(ImVec2(-1.0f, 0.0f));
    // NavFlattened lets keyboard and gamepad focus cross between this child and the window around
    // it.
    ImGui::BeginChild("entries", ImVec2(0.0f, 0.0f), ImGuiChildFlags_NavFlattened);
  }

  // The chips, wrapping when one does not fit.
  ImGui::Indent(whole(8 * u));
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  bool first_chip = true;
  const auto chip = [&](const char* id, const std::string& text, bool selected) {
    if (!first_chip) {
      const float width = ImGui::GetFont()->CalcTextSizeA(f, 1e30f, 0.0f, text.c_str()).x + 1.2f * f;
      // The last item is the previous chip; the next one joins its line only if gap and width end
      // at or before the right edge.
      if (ImGui::GetItemRectMax().x + whole(8 * u) + width <= right) ImGui::SameLine(0.0f, whole(8 * u));
    }
    first_chip = false;
    return chip_button(id, text, selected);
  };
  for (std::size_t i = 0; i < places.size(); ++i) {
    ImGui::PushID(static_cast<int>(i));
    // A place keeps its path as found, HOME's spelling included, so it is normalised before being
    // compared with current.
    if (chip("##place", places[i].label, current == normal_folder(places[i].path))) {
      act = Act::place;
      which = i;
    }
    ImGui::PopID();
  }
  if (chip("##all", show_all ? std::string("Showing all files") : "Showing " + filter.kind + " only", show_all)) {
    act = Act::all;
  }
  if (system_dialog_offered() && chip("##system", "System dialog", false)) act = Act::system;
  ImGui::Unindent(whole(8 * u));

  ImGui::Dummy(ImVec2(0.0f, whole(0.2f * f)));
  if (!compact) {
    ImGui::Indent(whole(16 * u));
    wrapped_text(path_to_utf8(current), colour::text_dim);
    if (!error.empty()) wrapped_text(error, colour::danger);
    ImGui::Unindent(whole(16 * u));
    ImGui::Dummy(ImVec2(0.0f, whole(0.2f * f)));
    if (std::exchange(list_from_top, false)) ImGui::SetNextWindowScroll(ImVec2(-1.0f, 0.0f));
    ImGui::BeginChild("entries", ImVec2(0.0f, 0.0f), ImGuiChildFlags_NavFlattened);
  }
  const bool folder_mode = !filter.choose_label.empty();
  const fs::path parent = parent_of(current);
  // One request passed down the rows in drawing order: the choose row takes it, else the parent
  // row, else the first entry. A reselected entry switches it off.
  bool focus_request = focus_first && !reselect;
  const auto take_first_focus = [&] {
    if (focus_request) {
      focus_next_row();
      focus_request = false;
    }
  };
  if (folder_mode) {
    take_first_focus();
    if (list_row("##choose", filter.choose_label, "", 1, true)) act = Act::choose;
  }
  if (!parent.empty()) {
    take_first_focus();
    if (list_row("##parent", "Parent folder", "", 2, false)) act = Act::parent;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if (reselect ? entry.path == *reselect : focus_request) {
      focus_next_row();
      focus_request = false;
    }
    // The .iso icon follows the file's own extension, whatever extensions the filter looks for.
    const int icon = entry.is_folder ? 1 : lower_extension(entry.path) == ".iso" ? 4 : 3;
    ImGui::PushID(static_cast<int>(i));
    if (list_row("##entry", entry.name, entry.is_folder ? std::string() : format_size(entry.size), icon,
                 entry.pickable)) {
      act = Act::entry;
      which = i;
    }
    ImGui::PopID();
  }
  // Both requests last one frame; kept longer, they would pull the focus back while the user moves
  // through the list.
  reselect.reset();
  focus_first = false;

  ImGui::Dummy(ImVec2(0.0f, 0.3f * f));
  ImGui::Indent(whole(16 * u));
  // An error replaces this note, since a folder that failed to open also has no entries. With
  // three files hidden and others listed it reads "3 other files are hidden; only .iso images are
  // listed."
  if (error.empty() && (entries.empty() || (hidden_count > 0 && !show_all))) {
    std::string note = entries.empty() ? filter.empty_text : std::string();
    if (hidden_count > 0 && !show_all) {
      if (!note.empty()) note += ' ';
      note += std::to_string(hidden_count) + " other file" + (hidden_count == 1 ? " is" : "s are") + " hidden; only " +
              filter.plural + " are listed.";
    }
    wrapped_text(note, colour::text_dim);
  }
  ImGui::Unindent(whole(16 * u));
  drag_scroll();
  ImGui::EndChild();

  // Drops an action recorded in the frame where the North button already switched the listing;
  // otherwise the same press could switch it back or open a row.
  if (north) act = Act::none;
  switch (act) {
    case Act::place:
      open(places[which].path);
      break;
    case Act::all:
      show_all = !show_all;
      open(current);
      break;
    case Act::system:
      open_system_dialog(dialog, folder_mode, current);
      break;
    case Act::choose:
      chosen = current;
      return 1;
    case Act::parent:
      if (!parent.empty()) open(parent, current);
      break;
    case Act::entry: {
      // A copy, because open() replaces the vector the entry lives in.
      const Entry entry = entries[which];
      // A file is answered at once, also one that show_all listed without a match. A folder is
      // answered only if folder_pick accepted it, and is opened otherwise.
      if (!entry.is_folder || entry.pickable) {
        chosen = entry.path;
        return 1;
      }
      open(entry.path);
      break;
    }
    case Act::none:
      break;
  }
  return 0;
}

}  // namespace velmora::ui
