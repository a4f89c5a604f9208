#include "texpack/pack_installer.h"

#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "base/replace.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr const char kStagingPrefix[] = ".incomplete-";

std::atomic<bool> g_thread_start_fails{false};
std::function<void(TexturePackCopy&, const PackFile&)> g_file_hook;

void write_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool path_exists_no_follow(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return false;
  return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}  // namespace

void set_pack_copy_thread_start_fails(bool fails) { g_thread_start_fails.store(fails); }
void set_pack_copy_file_hook(std::function<void(TexturePackCopy&, const PackFile&)> hook) {
  g_file_hook = std::move(hook);
}
void reset_pack_installer() {
  g_thread_start_fails.store(false);
  g_file_hook = nullptr;
}

TexturePackCopy::~TexturePackCopy() {
  if (worker.joinable()) worker.join();
}

PackCopyProgress TexturePackCopy::progress() {
  std::lock_guard<std::mutex> lock(mutex);
  return PackCopyProgress{bytes_done, bytes_total, files_done, files_total, current_file};
}

std::string TexturePackCopy::error_text() {
  std::lock_guard<std::mutex> lock(mutex);
  return error;
}

void TexturePackCopy::run(const fs::path& source) {
  std::string failure;
  const std::vector<PackFile> files = list_pack_files(source, failure);
  std::uint64_t total = 0;
  for (const PackFile& file : files) total += file.size;
  {
    std::lock_guard<std::mutex> lock(mutex);
    bytes_total = total;
    files_total = files.size();
  }
  if (failure.empty()) {
    // Made and synced into the textures folder, as every folder in it is: a
    // power cut after the import cannot lose a folder of the pack.
    const std::error_code ec = make_folders(staging_folder);
    if (ec) failure = "cannot create " + path_to_utf8(staging_folder) + ": " + ec.message();
  }
  std::uint64_t copied = 0;
  if (failure.empty()) {
    for (const PackFile& file : files) {
      if (cancel.load()) break;
      {
        std::lock_guard<std::mutex> lock(mutex);
        current_file = file.relative_path;
      }
      // The relative path comes from the walk of the source, never from the
      // pack's own text, so the destination stays inside the staging folder.
      const fs::path destination = staging_folder / utf8_to_path(file.relative_path);
      if (g_file_hook) g_file_hook(*this, file);
      std::error_code ec = make_folders(destination.parent_path());
      // Created afresh in the staging folder: never through a link.
      if (!ec) ec = copy_to_new_file(file.path, destination);
      if (ec) {
        failure = "cannot copy " + file.relative_path + ": " + ec.message();
        break;
      }
      copied += file.size;
      std::lock_guard<std::mutex> lock(mutex);
      bytes_done += file.size;
      files_done += 1;
    }
  }
  if (!failure.empty()) {
    remove_unfinished_pack_copies(staging_folder);
    write_line("[texpack] copy failed: " + failure);
    {
      std::lock_guard<std::mutex> lock(mutex);
      error = failure;
    }
    state.store(3);
  } else if (cancel.load()) {
    remove_unfinished_pack_copies(staging_folder);
    write_line("[texpack] copy cancelled");
    state.store(4);
  } else {
    write_line("[texpack] copied " + std::to_string(files.size()) + " files (" + std::to_string(copied / 1048576) +
               " MB) to " + path_to_utf8(staging_folder));
    state.store(2);
  }
}

void install_texture_pack(TexturePackCopy& copy, const PackCheck& check, const fs::path& textures_root) {
  if (copy.worker.joinable()) copy.worker.join();
  copy.cancel.store(false);
  {
    std::lock_guard<std::mutex> lock(copy.mutex);
    copy.bytes_done = 0;
    copy.files_done = 0;
    copy.bytes_total = check.bytes;
    copy.files_total = check.files;
    copy.current_file.clear();
    copy.error.clear();
  }
  // An import interrupted while its pack was put in place is finished first:
  // its staging folder is the new pack, not a leftover. When that fails, no
  // staging folder is taken for a leftover.
  bool finished = true;
  try {
    finish_interrupted_pack_imports(textures_root);
  } catch (const tandril::Error& failure) {
    finished = false;
    write_line(std::string("[texpack] warning: ") + failure.what());
  }
  if (finished) {
    std::error_code ec;
    fs::directory_iterator it(textures_root, ec);
    std::vector<fs::path> leftovers;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = path_to_utf8(it->path().filename());
      std::error_code kind_ec;
      if (name.rfind(kStagingPrefix, 0) == 0 && it->symlink_status(kind_ec).type() == fs::file_type::directory) {
        leftovers.push_back(it->path());
      }
    }
    for (const fs::path& leftover : leftovers) {
      remove_unfinished_pack_copies(leftover);
      write_line("[texpack] removed an unfinished copy, " + path_to_utf8(leftover));
    }
  }
  copy.staging_folder =
      unique_folder_path(textures_root, kStagingPrefix + pack_timestamp_text(std::chrono::system_clock::now()));
  copy.state.store(1);
  try {
    if (g_thread_start_fails.load()) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    copy.worker = std::thread([&copy, source = check.pack_folder] { copy.run(source); });
  } catch (const std::system_error& start_error) {
    // Without a worker nothing would ever end the copy: it has failed.
    {
      std::lock_guard<std::mutex> lock(copy.mutex);
      copy.error = std::string("cannot start the copy: ") + start_error.code().message();
    }
    copy.state.store(3);
    throw;
  }
}

bool put_pack_in_place(const fs::path& staging, const fs::path& textures_root, const std::string& pack_name,
                       const fs::path& backup_folder, fs::path& moved_to, std::string& error) {
  moved_to.clear();
  const fs::path name = utf8_to_path(pack_name);
  const fs::path target = textures_root / name;
  const fs::path aside = backup_folder / name;
  const fs::path backup_relative = backup_folder.lexically_relative(textures_root);
  const fs::path staging_relative = staging.lexically_relative(textures_root);
  if (backup_relative.empty() || *backup_relative.begin() == "..") {
    error = "cannot move the installed pack to " + path_to_utf8(aside) + ": it is outside the textures folder";
    return false;
  }
  if (staging_relative.empty() || *staging_relative.begin() == "..") {
    error = "cannot put the new pack in place: " + path_to_utf8(staging) + " is outside the textures folder";
    return false;
  }
  const bool had_pack = path_exists_no_follow(target);
  if (had_pack) {
    // The backup folder is made below real folders only: never through a
    // link on the way, which could lead out of the textures folder.
    try {
      checked_below(textures_root, backup_relative / name, "backup");
    } catch (const tandril::Error& failure) {
      error = "cannot move the installed pack to " + path_to_utf8(aside) + ": " + failure.what();
      return false;
    }
    // The replace makes the backup folder (each folder synced into its
    // parent) once no note stands in its way.
  }
  // The earlier pack and the new one trade places as one: a crash at any
  // step leaves, at the next start or import, the new pack in place or the
  // earlier one back (finish_interrupted_pack_imports).
  ReplaceSet replacement;
  replacement.folder = textures_root;
  replacement.tag = pack_replace_tag(pack_name);
  replacement.items.push_back({name, staging_relative, backup_relative / name, true});
  replacement.names = pack_replace_names;
  const fs::path data_folder = textures_root.parent_path();
  try {
    replace_together(replacement);
  } catch (const ReplaceNoteRefused& refused) {
    error = refused_note_advice(refused, data_folder, "No pack can be imported until then.");
    return false;
  } catch (const ReplaceUnconfirmed& failure) {
    // The new pack is in place, but the disk did not confirm it: said so,
    // and no failure.
    write_line("[texpack] warning: the new pack is in place, but " + std::string(failure.what()) +
               " The next start finishes it.");
  } catch (const ReplaceLeftover& failure) {
    // The new pack is in place; only the note waits for the next start.
    write_line(std::string("[texpack] warning: ") + failure.what());
  } catch (const ReplaceError& failure) {
    if (!failure.in_the_way.empty()) {
      error = "cannot put the new pack in place: " + in_the_way_advice(failure.in_the_way, data_folder);
    } else {
      error = "cannot put the new pack in place: " + failure.code.message();
    }
    // Once the renames are made the new pack is in, and its note completes
    // the rest at the next start: said so, and no failure.
    if (!replace_unfinished(textures_root, replacement.tag, pack_replace_names)) return false;
    write_line("[texpack] warning: the new pack is in place, but " + std::string(failure.what()) +
               " The next start finishes it.");
    error.clear();
  } catch (const tandril::Error& failure) {
    error = std::string("cannot put the new pack in place: ") + failure.what();
    return false;
  }
  if (had_pack) moved_to = aside;
  return true;
}

std::string pack_replace_tag(const std::string& pack_name) { return "pack-" + pack_name; }

bool pack_replace_names(std::string_view tag, const ReplaceItem& item) {
  constexpr std::string_view kTagPrefix = "pack-";
  if (!tag.starts_with(kTagPrefix) || !item.keep_aside) return false;
  const std::string pack(tag.substr(kTagPrefix.size()));
  if (is_skipped_pack_name(pack) || item.name != utf8_to_path(pack)) return false;
  const std::string staging = path_to_utf8(item.incoming);
  if (item.incoming.has_parent_path() || staging.size() <= sizeof kStagingPrefix - 1 ||
      !staging.starts_with(kStagingPrefix)) {
    return false;
  }
  const std::vector<fs::path> aside(item.aside.begin(), item.aside.end());
  return aside.size() == 3 && aside[0] == ".backup" && !path_to_utf8(aside[1]).starts_with('.') &&
         aside[2] == item.name;
}

void finish_interrupted_pack_imports(const fs::path& textures_root) {
  std::error_code ec;
  if (!fs::is_directory(textures_root, ec)) return;
  finish_replaces(textures_root, pack_replace_names);
}

fs::path backup_folder_for(const fs::path& folder, std::chrono::system_clock::time_point when) {
  return unique_folder_path(folder / ".backup", pack_timestamp_text(when));
}

void remove_unfinished_pack_copies(const fs::path& path) {
  const std::string name = path_to_utf8(path.filename());
  if (name.size() < sizeof kStagingPrefix - 1 || name.rfind(kStagingPrefix, 0) != 0) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::optional<std::uint64_t> pack_folder_free_space(const fs::path& folder) {
  std::error_code ec;
  fs::path path = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  while (!path.empty()) {
    std::error_code status_ec;
    const fs::file_status status = fs::status(path, status_ec);
    if (!status_ec && fs::exists(status)) break;
    const fs::path parent = path.parent_path();
    if (parent == path) break;
    path = parent;
  }
  const fs::space_info space = fs::space(path, ec);
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(space.available);
}

std::string pack_timestamp_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
  return std::string(text, length);
}

fs::path unique_folder_path(const fs::path& base, const std::string& name) {
  fs::path candidate = base / utf8_to_path(name);
  for (unsigned n = 2; path_exists_no_follow(candidate); ++n) {
    candidate = base / utf8_to_path(name + "-" + std::to_string(n));
  }
  return candidate;
}

}  // namespace velmora
