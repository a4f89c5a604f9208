#include "system/save_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "base/bounded_read.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "system/param_sfo.h"

namespace velmora {
namespace fs = std::filesystem;

namespace {

constexpr int kRenameAttempts = 10;
constexpr auto kRenamePause = std::chrono::milliseconds(50);

std::atomic<RenamePause> rename_pause{nullptr};

// The picture and sound files of a save, in the order they are written.
struct MediaFile {
  const char* name;
  std::vector<std::uint8_t> SaveContent::*member;
};
constexpr MediaFile kMediaFiles[] = {
    {"ICON0.PNG", &SaveContent::icon0},
    {"ICON1.PMF", &SaveContent::icon1},
    {"PIC1.PNG", &SaveContent::pic1},
    {"SND0.AT3", &SaveContent::snd0},
};

std::string folder_name(const SaveRequest& request) { return request.game_name + request.save_name; }

// A name as it may be shown: control bytes (NUL included) become '?'.
std::string shown(std::string_view name) {
  std::string text(name);
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return text;
}

bool plain_element(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Whether path lies strictly below folder, both with their links followed as
// far as they exist.
bool lies_below(const fs::path& folder, const fs::path& path) {
  std::error_code error;
  const fs::path base = fs::weakly_canonical(folder, error);
  if (error) return false;
  const fs::path full = fs::weakly_canonical(path, error);
  if (error) return false;
  auto b = base.begin();
  auto p = full.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (p == full.end() || *p != *b) return false;
  }
  return p != full.end() && !p->empty();
}

std::string outside_problem(const fs::path& path, const fs::path& folder) {
  return path_to_utf8(path) + " leads outside " + path_to_utf8(folder);
}

void report_refusal(const std::string& problem) {
  std::cerr << "[savedata] refusing the save request: " << problem << "\n";
}

void report_not_kept(const fs::path& previous) {
  std::cerr << "[savedata] cannot keep the previous save in " << path_to_utf8(previous) << "\n";
}

// Why the store refuses to read or write the request's data file, or empty.
std::string request_problem(const fs::path& root, const SaveRequest& request) {
  std::string problem = save_folder_problem(root, request);
  if (problem.empty()) problem = save_file_problem(request);
  return problem;
}

bool is_regular(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// A file's temporary name: the name plus ".tmp" (PARAM.SFO.tmp).
fs::path temporary_path(const fs::path& path) {
  fs::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

// The second name an earlier file keeps while the files of a save replace
// theirs, so that it can be put back: the name plus ".old.tmp".
fs::path aside_path(const fs::path& path) {
  fs::path aside = path;
  aside += ".old.tmp";
  return aside;
}

// Removes a file this store made (never a folder in the way).
void remove_own_file(const fs::path& path) { ::unlink(path.c_str()); }

// Writes bytes under the temporary name of path (created afresh, never
// through a link there) and forces them to the disk; on failure nothing is
// left at the temporary name.
bool write_temporary(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path temporary = temporary_path(path);
  if (write_part_file(temporary, bytes)) {
    remove_own_file(temporary);
    return false;
  }
  return true;
}

// Renames from over to, up to 10 attempts, 50 ms apart.
bool rename_with_retries(const fs::path& from, const fs::path& to) {
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (!rename_file(from, to)) return true;
    if (const RenamePause pause = rename_pause.load(std::memory_order_acquire)) {
      pause(kRenamePause);
    } else {
      std::this_thread::sleep_for(kRenamePause);
    }
  }
  return false;
}

// One file of a save, written under its temporary name and waiting to
// replace its target.
struct StagedFile {
  std::string name;  // for messages
  fs::path target;
  bool had_target = false;   // an earlier file stood at target; it is kept at aside_path(target)
  bool moved_aside = false;  // ... under that name only (no second name could be made)
  bool committed = false;    // the temporary file took target's place
};

// The files of one folder that replace their earlier files together: all of
// them or none. Every new file is written under its temporary name first;
// only then are they renamed into place, and a failure on the way puts every
// earlier file back.
struct FileBatch {
  fs::path folder;
  std::vector<StagedFile> files;
};

// Writes the bytes under the temporary name of folder/name; false on failure.
// A name staged twice keeps the later bytes.
bool stage(FileBatch& batch, const std::string& name, std::span<const std::uint8_t> bytes) {
  const fs::path target = batch.folder / fs::path(name);
  std::erase_if(batch.files, [&](const StagedFile& file) { return file.target == target; });
  if (!write_temporary(target, bytes)) return false;
  batch.files.push_back({name, target});
  return true;
}

// Removes the temporary files that took no target's place.
void discard(FileBatch& batch) {
  for (const StagedFile& file : batch.files) {
    if (!file.committed) remove_own_file(temporary_path(file.target));
  }
  batch.files.clear();
}

// Puts every earlier file of a batch back in place, newest change first, and
// removes what the batch made.
void roll_back(FileBatch& batch) {
  for (auto it = batch.files.rbegin(); it != batch.files.rend(); ++it) {
    StagedFile& file = *it;
    const fs::path aside = aside_path(file.target);
    if (file.committed) {
      if (file.had_target) {
        (void)rename_file(aside, file.target);
      } else {
        remove_own_file(file.target);
      }
      file.committed = false;
    } else if (file.moved_aside) {
      (void)rename_file(aside, file.target);
    } else if (file.had_target) {
      remove_own_file(aside);
    }
    file.had_target = file.moved_aside = false;
  }
  discard(batch);
  flush_folder(batch.folder);
}

bool without_hard_links(const std::error_code& error) {
  return error == std::errc::operation_not_permitted || error == std::errc::operation_not_supported ||
         error == std::errc::function_not_supported;
}

// Renames every temporary file of the batch over its target, in order. An
// earlier file first gets a second name (or, where the file system has no
// such names, is moved aside) so that it can be put back. On failure every
// earlier file is back in place, nothing of the batch is left, and the name
// of the file that failed is answered; an empty text on success.
std::string commit(FileBatch& batch) {
  for (StagedFile& file : batch.files) {
    const fs::path aside = aside_path(file.target);
    struct stat status {};
    // A folder in the way is never moved: its rename fails below.
    file.had_target = ::lstat(file.target.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
    if (file.had_target) {
      remove_own_file(aside);  // left by an interrupted save
      if (const std::error_code error = link_file(file.target, aside)) {
        // A file system without hard links (FAT): the earlier file is moved
        // aside instead, and for a moment stands only under that name.
        file.moved_aside = without_hard_links(error) && !rename_file(file.target, aside);
        if (!file.moved_aside) {
          file.had_target = false;
          const std::string name = file.name;
          roll_back(batch);
          return name;
        }
      }
    }
    if (!rename_with_retries(temporary_path(file.target), file.target)) {
      const std::string name = file.name;
      roll_back(batch);
      return name;
    }
    file.committed = true;
  }
  return {};
}

// Ends a committed batch: the earlier files' second names go, and the renames
// are forced to the disk.
void finish(FileBatch& batch) {
  for (const StagedFile& file : batch.files) {
    if (file.had_target) remove_own_file(aside_path(file.target));
  }
  batch.files.clear();
  flush_folder(batch.folder);
}

}  // namespace

fs::path savedata_folder(const fs::path& root) { return root / "PSP" / "SAVEDATA"; }

fs::path save_folder_path(const fs::path& root, const SaveRequest& request) {
  return savedata_folder(root) / fs::path(folder_name(request));
}

fs::path previous_save_path(const fs::path& root, const SaveRequest& request) {
  return savedata_folder(root) / ".previous" / fs::path(folder_name(request));
}

bool is_plain_save_folder_name(std::string_view name) { return plain_element(name) && name.front() != '.'; }

bool is_plain_save_file_name(std::string_view name) { return plain_element(name); }

std::string save_folder_problem(const fs::path& root, const SaveRequest& request) {
  if (root.empty()) return "no memory-stick folder is set";
  const std::string name = folder_name(request);
  if (!is_plain_save_folder_name(name)) return "\"" + shown(name) + "\" is not a plain save folder name";
  const fs::path folder = save_folder_path(root, request);
  if (!lies_below(savedata_folder(root), folder)) return outside_problem(folder, savedata_folder(root));
  return {};
}

std::string save_file_problem(const SaveRequest& request) {
  if (!is_plain_save_file_name(request.file_name)) {
    return "\"" + shown(request.file_name) + "\" is not a plain save file name";
  }
  return {};
}

// A save's file is read into the game's memory, so none can be larger than
// the most memory a PSP game has; anything larger (or not a regular file: a
// FIFO would block the emulation thread) is no save file.
constexpr std::uint64_t kSaveFileLimit = std::uint64_t{64} << 20;

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  const FileBytes file = read_regular_file(path, kSaveFileLimit);
  if (!file) return std::nullopt;
  return std::vector<std::uint8_t>(file.bytes.begin(), file.bytes.end());
}

bool write_file_atomic(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (!write_temporary(path, bytes)) return false;
  if (!rename_with_retries(temporary_path(path), path)) {
    remove_own_file(temporary_path(path));
    return false;
  }
  flush_folder(path.parent_path());
  return true;
}

void set_rename_pause(RenamePause pause) { rename_pause.store(pause, std::memory_order_release); }

bool param_sfo_of(const fs::path& root, const SaveRequest& request) {
  if (const std::string problem = save_folder_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return false;
  }
  const fs::path folder = save_folder_path(root, request);
  const fs::path sfo = folder / "PARAM.SFO";
  if (!lies_below(folder, sfo)) {
    report_refusal(outside_problem(sfo, folder));
    return false;
  }
  return is_folder(folder) && is_regular(sfo);
}

std::uint64_t save_folder_bytes(const fs::path& root, const SaveRequest& request) {
  if (const std::string problem = save_folder_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return 0;
  }
  const fs::path folder = save_folder_path(root, request);
  std::uint64_t total = 0;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    // Links are not followed: only the folder's own files count.
    std::error_code entry_error;
    if (!it->is_symlink(entry_error) && it->is_regular_file(entry_error)) {
      const std::uintmax_t size = it->file_size(entry_error);
      if (!entry_error) total += size;
    }
  }
  return total;
}

SaveResult read_save(const fs::path& folder, const SaveRequest& request) {
  SaveResult result;
  if (const std::string problem = save_file_problem(request); !problem.empty()) {
    report_refusal(problem);
    return result;
  }
  const fs::path sfo_path = folder / "PARAM.SFO";
  const fs::path data_path = folder / fs::path(request.file_name);
  for (const fs::path& path : {sfo_path, data_path}) {
    if (!lies_below(folder, path)) {
      report_refusal(outside_problem(path, folder));
      return result;
    }
  }

  std::optional<ParamSfo> sfo;
  if (const auto image = read_file(sfo_path)) sfo = parse_param_sfo(*image);
  std::optional<std::vector<std::uint8_t>> data = read_file(data_path);

  if (!data) {
    std::error_code error;
    const fs::file_status status = fs::status(data_path, error);
    if (error || !fs::exists(status)) return result;
    result.status = kSaveBroken;
    result.message = request.file_name + " cannot be read";
    return result;
  }
  if (!sfo) {
    result.status = kSaveBroken;
    result.message = "PARAM.SFO is unreadable";
    return result;
  }
  const std::vector<std::uint8_t>* params = sfo->find("SAVEDATA_PARAMS");
  if (params != nullptr && !params->empty() && (*params)[0] != 0) {
    // Only plain saves are kept here; a protected one cannot be read.
    result.status = kSaveBroken;
    result.message = "PARAM.SFO marks a protected save, which cannot be read";
    return result;
  }
  result.status = kSaveOk;
  result.content.data = std::move(*data);
  result.content.title = sfo->text("TITLE").value_or("");
  result.content.savedata_title = sfo->text("SAVEDATA_TITLE").value_or("");
  result.content.detail = sfo->text("SAVEDATA_DETAIL").value_or("");
  result.content.parental_level = static_cast<std::int32_t>(sfo->integer("PARENTAL_LEVEL").value_or(0));
  return result;
}

SaveResult load_save_with_fallback(const fs::path& root, const SaveRequest& request) {
  if (const std::string problem = request_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return {};
  }
  const fs::path folder = save_folder_path(root, request);
  if (!is_folder(folder) || !lies_below(folder, folder / "PARAM.SFO") || !is_regular(folder / "PARAM.SFO")) {
    return {};
  }
  SaveResult current = read_save(folder, request);
  if (current.status != kSaveBroken) return current;

  const fs::path previous = previous_save_path(root, request);
  if (!lies_below(savedata_folder(root), previous)) return current;
  SaveResult before = read_save(previous, request);
  if (before.status != kSaveOk) return current;
  before.message = current.message + "; loaded the save before it instead";
  return before;
}

bool write_save(const fs::path& root, const SaveRequest& request, const SaveContent& content, std::string& error) {
  if (std::string problem = request_problem(root, request); !problem.empty()) {
    error = std::move(problem);
    return false;
  }
  const fs::path folder = save_folder_path(root, request);
  std::error_code create_error;
  fs::create_directories(folder, create_error);
  if (create_error) {
    error = "cannot create " + path_to_utf8(folder) + ": " + create_error.message();
    return false;
  }

  // Nothing replaces a file until every new file is written: a save that
  // fails (a full disk) leaves the earlier save and its previous copy as they
  // were. The previous copy is written first, then the save's own files.
  FileBatch kept{previous_save_path(root, request), {}};
  if (read_save(folder, request).status == kSaveOk) {
    bool made = lies_below(savedata_folder(root), kept.folder);
    if (made) {
      std::error_code previous_error;
      fs::create_directories(kept.folder, previous_error);
      made = !previous_error;
    }
    for (const std::string& name : {std::string("PARAM.SFO"), request.file_name}) {
      if (!made) break;
      const auto bytes = read_file(folder / name);
      made = bytes && stage(kept, name, *bytes);
    }
    if (!made) {
      discard(kept);
      report_not_kept(kept.folder);
    }
  }

  // The file list of the former PARAM.SFO is carried over unchanged.
  std::vector<std::uint8_t> file_list(kSaveFileListSize, 0);
  const fs::path sfo_path = folder / "PARAM.SFO";
  if (lies_below(folder, sfo_path)) {
    if (const auto image = read_file(sfo_path)) {
      if (const auto former = parse_param_sfo(*image)) {
        if (const std::vector<std::uint8_t>* list = former->find("SAVEDATA_FILE_LIST")) {
          std::copy_n(list->begin(), std::min(list->size(), kSaveFileListSize), file_list.begin());
        }
      }
    }
  }

  ParamSfo sfo;
  sfo.set_text("CATEGORY", "MS", 4);
  sfo.set_int("PARENTAL_LEVEL", static_cast<std::uint32_t>(content.parental_level));
  sfo.set_text("SAVEDATA_DETAIL", content.detail, 1024);
  sfo.set_text("SAVEDATA_DIRECTORY", folder_name(request), 64);
  sfo.set_binary("SAVEDATA_FILE_LIST", std::move(file_list), kSaveFileListSize);
  sfo.set_binary("SAVEDATA_PARAMS", std::vector<std::uint8_t>(kSaveParamsSize, 0), kSaveParamsSize);
  sfo.set_text("SAVEDATA_TITLE", content.savedata_title, 128);
  sfo.set_text("TITLE", content.title, 128);
  const std::vector<std::uint8_t> image = sfo.serialize();

  // The pictures and sound, the data file and PARAM.SFO, in the order they
  // replace their files: PARAM.SFO last, so that even a crash between two
  // renames keeps the former PARAM.SFO.
  FileBatch save{folder, {}};
  auto stage_or_fail = [&](const std::string& name, std::span<const std::uint8_t> bytes) {
    if (stage(save, name, bytes)) return true;
    discard(save);
    discard(kept);
    error = "cannot write " + name;
    return false;
  };
  for (const MediaFile& media : kMediaFiles) {
    const std::vector<std::uint8_t>& bytes = content.*media.member;
    if (!bytes.empty() && !stage_or_fail(media.name, bytes)) return false;
  }
  if (!stage_or_fail(request.file_name, content.data)) return false;
  if (!stage_or_fail("PARAM.SFO", image)) return false;

  if (!kept.files.empty() && !commit(kept).empty()) report_not_kept(kept.folder);
  if (const std::string failed = commit(save); !failed.empty()) {
    roll_back(kept);
    error = "cannot write " + failed;
    return false;
  }
  finish(kept);
  finish(save);
  return true;
}

bool delete_save(const fs::path& root, const SaveRequest& request) {
  if (const std::string problem = save_folder_problem(root, request); !problem.empty()) {
    report_refusal(problem);
    return false;
  }
  std::error_code error;
  const fs::path previous = previous_save_path(root, request);
  if (lies_below(savedata_folder(root), previous)) fs::remove_all(previous, error);
  error.clear();
  const std::uintmax_t removed = fs::remove_all(save_folder_path(root, request), error);
  return !error && removed != static_cast<std::uintmax_t>(-1) && removed > 0;
}

}  // namespace velmora
