#pragma once

// The file browser: one folder at a time, quick places, a switch between
// matching files and all files, and the system's own file or folder dialog
// through SDL. It is drawn inside a page of the screen that holds it and
// answers a chosen file or folder.
//
// The browser runs on the thread that owns the layer. The only data shared
// with another thread is the system dialog's record, which SDL's dialog
// callback may write from a thread of its own, possibly after the browser is
// gone: both hold it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SDL3/SDL_stdinc.h>

namespace velmora::ui {

struct FileBrowser {
  // What the browser looks for (the caller fills it).
  struct Filter {
    // Lower-case extensions of the matching files, with their dot.
    std::vector<std::string> extensions{".iso"};
    // The matching files in the switch label and in the hidden-files note.
    std::string kind = ".iso";
    std::string plural = ".iso images";
    std::string empty_text = "No folders or disc images here.";
    // Not empty: the browser picks folders, with a first row of this label
    // that chooses the listed folder.
    std::string choose_label;
    // Folders for which it answers true are chosen instead of opened.
    std::function<bool(const std::filesystem::path&)> folder_pick;
  };

  struct Entry {
    std::filesystem::path path;
    std::string name;  // UTF-8
    bool is_folder = false;
    bool pickable = false;
    std::uint64_t size = 0;  // 0 for folders
  };

  struct Place {
    std::string label;
    std::filesystem::path path;
  };

  // What the system dialog answered; written by its callback under the mutex.
  struct SystemDialog {
    std::mutex mutex;
    std::optional<std::filesystem::path> result;
    std::string error;  // SDL's error when the dialog could not be shown
  };

  Filter filter;
  std::filesystem::path current;
  std::filesystem::path chosen;  // valid after draw answered 1
  std::vector<Entry> entries;
  std::vector<Place> places;
  std::string error;  // shown above the list, instead of the empty or hidden-files note
  bool show_all = false;
  std::uint64_t hidden_count = 0;
  std::optional<std::filesystem::path> reselect;
  bool focus_first = false;
  // Set when a folder is listed anew: the list is shown from its top.
  bool list_from_top = false;
  std::shared_ptr<SystemDialog> dialog;

  explicit FileBrowser(const std::filesystem::path& start);
  FileBrowser(const std::filesystem::path& start, Filter filter);

  // One frame. back: the caller's back input of this frame. 0 nothing
  // happened, 1 a choice (in chosen), 2 the user left (back at a folder
  // without parent).
  int draw(bool back);
  // Lists the folder (read now, not again until it is opened or listed
  // again); the entry at reselect takes focus, else the first row.
  void open(const std::filesystem::path& folder, const std::filesystem::path& reselect = {});
};

// HOME when set and not empty, else the working folder.
std::filesystem::path home_folder();

// Sizes in powers of 1000: "999 bytes", "2 KB", "3 MB", "4.7 GB".
std::string format_size(std::uint64_t bytes);

// A rounded chip with the text; selected chips are filled with the accent.
// True when pressed.
bool chip_button(const char* id, const std::string& text, bool selected);

// The places of a new browser: Home, then Downloads, Desktop and Documents
// when they are folders.
std::vector<FileBrowser::Place> browser_places();

// Whether the system-dialog chip is offered (not under gamescope).
bool system_dialog_offered();

// What the browser says when SDL could not show its dialog, in the player's
// words; SDL's own text goes to the log.
std::string system_dialog_failure(const std::string& sdl_error);

// The file or folder a system dialog's answer picked: its first name, when
// there is one. A cancelled dialog gives an empty list, or (zenity) a list
// whose one name is empty: nothing was picked either way.
std::optional<std::filesystem::path> dialog_pick(const char* const* files);

// SDL's dialog callback: userdata is a heap-held copy of the shared pointer
// to the record, released here. A picked name becomes the result; a
// cancelled dialog does nothing; no list stores SDL's error.
void SDLCALL system_dialog_answer(void* userdata, const char* const* files, int filter);

// Opens SDL's open-file dialog (folders: its open-folder dialog) without
// waiting; the answer lands in the record.
void open_system_dialog(const std::shared_ptr<FileBrowser::SystemDialog>& dialog, bool folders,
                        const std::filesystem::path& start);

}  // namespace velmora::ui
