#pragma once

// The texture-pack section of the Video page and its import screens: a folder
// chooser (which also takes a folder dropped on the window), a check of the
// folder on a task of its own, a review of the pack found, the copy on the
// pack installer's worker with a progress page, the swap into the textures
// folder once the renderer has let go of the pack, and a result page. A pack
// can also be used where it is.
//
// Emulation thread only, inside the menu frame; the check task and the copy
// worker touch nothing here but their own results.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "texpack/pack_installer.h"

namespace velmora::ui {

struct FileBrowser;

// What the check of one folder found.
struct Review {
  std::filesystem::path folder;
  std::filesystem::path pack_folder;  // empty when no pack was found
  std::string found_note;
  std::string made_for;
  std::string refusal;
  std::uint8_t hash_kind = 1;  // 1 xxh64, else xxh32
  bool ignore_address = false;
  std::uint64_t key_count = 0;
  std::uint64_t image_count = 0;
  std::uint64_t file_count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t missing_count = 0;
  std::vector<std::string> missing_examples;
  std::filesystem::path in_use_folder;
  std::uint8_t in_use_source = 0;  // 0 installed, 1 the setting, 2 the environment switch
  bool in_use_exists = false;
  std::uint64_t in_use_keys = 0;
  std::uint64_t in_use_files = 0;
  std::uint64_t in_use_bytes = 0;
  std::string in_use_error;
  std::uint64_t free_bytes = 0;
  bool free_known = false;
  bool is_in_use = false;
};

// What the result page shows.
struct PackImportOutcome {
  bool ok = false;
  bool in_place = false;
  bool cancelled = false;
  std::string error;
  std::filesystem::path folder;
  std::filesystem::path replaced;
  std::uint64_t key_count = 0;
};

// The screens' state: one record for the whole run. Stage: 0 closed,
// 1 browse, 2 checking, 3 review, 4 copying, 5 result.
struct TexturePackImport {
  int stage = 0;
  std::unique_ptr<FileBrowser> browser;
  std::filesystem::path last_folder;
  std::future<Review> check;
  std::filesystem::path checking_folder;
  bool cancel_requested = false;
  Review review;
  std::unique_ptr<TexturePackCopy> copy;
  bool placing = false;
  PackImportOutcome outcome;
  bool focus_pending = false;
  // The review and result pages open showing their message: in the first
  // frames of such a page, where the message begins below its heading
  // (content y), the row given the focus (its Dear ImGui id), the frames
  // left in which the page is placed and the scroll it was placed at.
  float message_top = 0.0f;
  std::uint32_t focus_row = 0;
  int opening_frames = 0;
  float opening_scroll = 0.0f;
  bool refocus_section = false;
  tandril::TimePoint copy_started{};

  TexturePackImport();
  // Stops a running copy and waits for a running check first.
  ~TexturePackImport();
};
TexturePackImport& texture_pack_import();

// The renderer's pack controls and the folder facts the screens use. Every
// entry is filled: by default they ask the layer's renderer (without one:
// never busy, always released, status empty) and the file system. Tests put
// their own in.
struct PackImportServices {
  std::function<void(bool)> set_texture_pack_busy;
  std::function<bool()> texture_pack_released;
  std::function<void()> reload_texture_pack;
  std::function<std::string()> texture_pack_status;
  std::function<void(bool)> set_texture_pack_enabled;
  std::function<std::filesystem::path()> textures_root;
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;
};
PackImportServices& pack_import_services();

// The check task's body: the pack in folder, the pack in use, the free space.
Review check_texture_pack_candidate(
    const std::filesystem::path& folder, const std::string& configured_folder,
    const std::filesystem::path& textures_root,
    const std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>& free_space);

void draw_texture_pack_section();
// Draws the current stage; false when closed (also in the frame in which the
// chooser was left).
bool draw_texture_pack_import(bool back);
// At the start of every menu frame: follows the copy and finishes it.
void poll_texture_pack_import();
bool texture_pack_import_active();
bool texture_pack_import_copying();
void open_browser();
void start_check(const std::filesystem::path& folder);
// The run ends: a running copy is cancelled and joined (its staging folder
// removed), a running check waited for.
void stop_texture_pack_import();

// "[texpack] import from <folder>: ..." without its line end.
std::string pack_check_report(const Review& review);
// The value of the "Missing images" row: "5 (a, b, c, …)".
std::string missing_images_text(const Review& review);

void install_texture_pack_screens();
void reset_texture_pack_import();

}  // namespace velmora::ui
