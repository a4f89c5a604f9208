// The save chooser of the list modes: one row per listed save, shown by the
// desktop UI; the answer comes back through the completion and is taken by
// the next status step, which runs the operation on the chosen save.

#include <iostream>
#include <string>
#include <utility>

#include "base/hex.h"
#include "core/game_profile.h"
#include "core/guest_memory.h"
#include "kernel/boot/hle_registrar.h"
#include "system/dialog_ui.h"
#include "system/savedata.h"

namespace velmora {

using tandril::GuestMemory;
namespace fs = std::filesystem;
namespace block = savedata_block;

namespace {

constexpr std::uint32_t kListLoad = 4;
constexpr std::uint32_t kListSave = 5;
constexpr std::uint32_t kCancelled = 1;

std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

// The profile's label of a save folder, else the folder name.
std::string save_label(const std::string& folder) {
  for (const SaveFolderSpec& spec : game_profile().save_folders) {
    if (spec.folder != nullptr && folder == spec.folder) return spec.label;
  }
  return folder;
}

}  // namespace

bool open_list(GuestMemory& memory, std::uint32_t params) {
  SavedataState& state = savedata_state();
  const std::uint32_t mode = memory.read32(params + block::kMode);
  state.names = read_save_name_list(memory, memory.read32(params + block::kNameList));

  ChoiceRequest request;
  request.action = mode == kListLoad ? "Load" : mode == kListSave ? "Save" : "Delete";
  request.title = game_profile().full_title != nullptr ? game_profile().full_title : "";
  std::size_t selectable = 0;
  for (const std::string& name : state.names) {
    const SaveRequest save = read_save_request(memory, params, name);
    ChoiceRow row;
    row.label = save_label(save.game_name + save.save_name);
    // A name the store refuses names no save: it shows as empty.
    SaveResult read;
    if (!refuse_save_names(save, true)) read = load_save_with_fallback(find_save_root(save), save);
    if (read.status == kSaveBusy) {
      // Neither empty nor damaged: another run has the saves now.
      row.text = "In use";
      row.disabled = true;
    } else if (read.status != kSaveOk) {
      row.text = read.status == kSaveBroken ? "Damaged" : "Empty";
      row.disabled = mode != kListSave;
    } else {
      row.text = first_line(read.content.detail.empty() ? read.content.savedata_title : read.content.detail);
    }
    if (!row.disabled && selectable++ == 0) request.initial_row = request.rows.size();
    request.rows.push_back(std::move(row));
  }
  if (selectable == 0 || (selectable == 1 && mode == kListLoad)) return false;

  // Each chooser's completion carries its serial: an answer to an earlier
  // chooser (the UI ends an open one by cancelling it) changes nothing.
  state.answered = false;
  state.choice.reset();
  const std::uint64_t serial = ++state.chooser_serial;
  return show_choice(std::move(request), [serial](std::optional<std::size_t> row) {
    SavedataState& current = savedata_state();
    if (current.chooser_serial != serial) return;
    if (row) {
      current.choice = *row;
    } else {
      current.choice.reset();
    }
    current.answered = true;
  });
}

void complete_choice(GuestMemory& memory) {
  SavedataState& state = savedata_state();
  const std::uint32_t params = state.pending;
  std::uint32_t result = kCancelled;
  std::string line;
  if (state.choice && *state.choice < state.names.size()) {
    const std::string name = state.names[static_cast<std::size_t>(*state.choice)];
    tandril::write_guest_string(memory, params + block::kSaveName, name, block::kNameBytes);
    const std::uint32_t mode = memory.read32(params + block::kMode);
    if (mode == kListLoad) {
      result = savedata_load(memory, params, name);
    } else if (mode == kListSave) {
      result = savedata_save(memory, params, name);
    } else {
      result = savedata_delete(memory, params, name);
    }
    line = "chose \"" + name + "\"";
  } else {
    line = "cancelled";
  }
  memory.store32(params + block::kResult, result);
  std::cerr << "[savedata] " << line << ", result " << hex_u32(result) << "\n";
}

std::optional<std::string> pick_list_save(const GuestMemory& memory, std::uint32_t params, bool must_exist,
                                          bool* busy) {
  if (busy != nullptr) *busy = false;
  for (const std::string& name : read_save_name_list(memory, memory.read32(params + block::kNameList))) {
    if (!must_exist) return name;
    const SaveRequest request = read_save_request(memory, params, name);
    // A name the store refuses names no save.
    if (refuse_save_names(request, false)) continue;
    bool in_use = false;
    const fs::path root = find_save_root(request, &in_use);
    if (!in_use && param_sfo_of(root, request, &in_use)) return name;
    if (in_use) {
      if (busy != nullptr) *busy = true;
      return std::nullopt;
    }
  }
  if (must_exist) return std::nullopt;
  return read_save_name(memory, params + block::kSaveName);
}

}  // namespace velmora
