#include "app/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <system_error>

#include "app/disc_check.h"
#include "app/folders.h"
#include "app/installer_ui.h"
#include "app/run_lock.h"
#include "app/settings_ini.h"
#include "app/vcdiff.h"
#include "base/bounded_read.h"
#include "base/error.h"
#include "base/part_file.h"
#include "base/paths.h"
#include "base/replace.h"
#include "core/sha256.h"

namespace velmora::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrepareStep = "Preparing the executable";
// A dual-layer UMD holds 1.8 GB: no patched PSP disc image is larger.
constexpr std::uint64_t kMaxUnknownPatchedBytes = 2ull << 30;

// Removes the setup's partial file, never a folder, nor a file another
// writer writes right now.
void remove_quietly(const fs::path& path) { (void)remove_part_file(path); }

// A name the system passes as it follows a path: the real path of its
// folder and the name; ends is true where the path names it itself (nothing
// is left to follow after it but the link it may be).
struct PassedName {
  fs::path place;
  bool ends = false;
};

// Every name the path passes, in order, as the system follows it: each folder
// on the way, each link (and then the names of what it leads to, at most 40
// links) and the name it ends at. Names that do not stand are passed as
// written.
std::vector<PassedName> names_passed(const fs::path& path) {
  std::vector<PassedName> passed;
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error);
  if (error) return passed;
  const fs::path relative = absolute.relative_path();
  std::deque<fs::path> rest(relative.begin(), relative.end());
  fs::path at = absolute.root_path();
  int links = 0;
  while (!rest.empty()) {
    const fs::path part = rest.front();
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path place = at / part;
    passed.push_back({place, rest.empty()});
    struct stat status {};
    if (::lstat(place.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && links < 40) {
      ++links;
      std::error_code link_error;
      const fs::path target = fs::read_symlink(place, link_error);
      if (!link_error) {
        if (target.has_root_path()) at = target.root_path();
        const fs::path steps = target.relative_path();
        rest.insert(rest.begin(), steps.begin(), steps.end());
        continue;
      }
    }
    at = place;
  }
  return passed;
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  const bool same = fs::equivalent(a, b, error);
  return !error && same;
}

// A partial copy that an earlier setup left in the data folder (one ended by
// a signal or a power cut) is of no use: it goes, whichever way the image is
// stored this time, unless it is the chosen image itself. Only the name goes
// (a link, never what it points to; never a folder), and never while another
// setup writes it (one that could not be kept out by a lock).
void remove_stale_partial_copy(const fs::path& image, const fs::path& partial) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(partial, error);
  if (error || !(fs::is_regular_file(status) || fs::is_symlink(status))) return;
  if (same_file(image, partial)) return;
  if (remove_part_file(partial) == std::errc::device_or_resource_busy) {
    throw InstallError(quoted(path_to_utf8(partial)) +
                           " is being written by another setup right now. Let it finish, then set up again.",
                       InstallProblem::data_folder);
  }
}

// Flushes a file written by someone else to the disk; the error, or none.
std::error_code flush_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code error;
  if (::fsync(fd) != 0) error = {errno, std::generic_category()};
  ::close(fd);
  return error;
}

// The partial files of an installation.
constexpr const char* kPartNames[] = {kExecutablePartName, kSettingsPartName, kDiscImagePartName};

// The data folder's run lock for a setup: no other run's setup writes, or
// removes, the same partial files meanwhile. Another run holding it ends this
// setup before it touches anything, with a sentence that says which run.
RunLock lock_for_setup(const fs::path& data_folder) {
  try {
    return take_run_lock(data_folder, "data folder", "set up again");
  } catch (const RunLockRefused& refused) {
    throw InstallError(refused.what(), InstallProblem::data_folder);
  }
}

// The setup's sentence for a failure outside the setup's own checks.
std::string as_sentence(const char* text) {
  std::string sentence = text;
  if (sentence.empty() || sentence.back() != '.') sentence += '.';
  return sentence;
}

// The copy of the image into the partial file, checked like the original.
CheckedImage copy_image(const fs::path& image, const fs::path& partial, const fs::path& data_folder,
                        const CheckedImage& original, const SetupProgress& progress) {
  check_copy_space(data_folder, original.info.size, free_space_at(data_folder));
  try {
    copy_disc_image(image, partial, original.info.size, progress);
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
  try {
    return check_disc_image(partial, false);
  } catch (const InstallError&) {
    remove_quietly(partial);
    throw InstallError("The copy of the disc image does not match the original. Check the disk and try again.");
  }
}

// The image with the disc patch applied, in the partial file.
CheckedImage patch_image(const fs::path& image, const fs::path& partial, const fs::path& data_folder,
                         const CheckedImage& original, const SetupProgress& progress, const DiscPatch& patch) {
  const std::string label = patch.label != nullptr ? patch.label : "";
  if (patch.patch_file == nullptr || patch.patch_file[0] == '\0') {
    throw InstallError("The disc patch " + quoted(label) + " is not available in this build.");
  }
  const fs::path patch_file = patches_directory() / patch.patch_file;
  std::error_code error;
  if (!fs::is_regular_file(patch_file, error)) {
    throw InstallError("Missing patch file " + quoted(path_to_utf8(patch_file)) + ".");
  }
  const std::uint64_t expected = patch.result_size != 0 ? patch.result_size : original.info.size;
  // The decoder stops past this: the known result size, or, when the profile
  // does not know it, what any PSP disc image fits in.
  const std::uint64_t output_limit =
      patch.result_size != 0 ? patch.result_size : std::max<std::uint64_t>(original.info.size, kMaxUnknownPatchedBytes);
  check_patch_space(data_folder, expected, free_space_at(data_folder));
  if (patch.source_digest != nullptr) {
    const std::string digest = sha256_of_file(image, original.info.size, "Verifying the disc image", progress);
    if (digest != patch.source_digest) {
      throw InstallError(quoted(path_to_utf8(image.filename())) +
                         " does not match the unmodified disc image expected by " + quoted(label) + ".");
    }
  }

  const std::string step = "Applying " + label;
  report(progress, step, 0, expected);
  tandril::Sha256 sha;
  try {
    apply_vcdiff(
        patch_file, image, partial,
        [&](std::span<const std::uint8_t> bytes, std::uint64_t written) {
          sha.update(bytes);
          report(progress, step, written, std::max(expected, written));
        },
        output_limit);
  } catch (const VcdiffError& failure) {
    remove_quietly(partial);
    throw InstallError(std::string("Applying the disc patch failed: ") + failure.what() + ".");
  } catch (...) {
    remove_quietly(partial);
    throw;
  }
  if (patch.result_digest != nullptr && sha.hex_digest() != patch.result_digest) {
    remove_quietly(partial);
    throw InstallError("The patched disc image did not match the expected checksum.");
  }
  try {
    return check_disc_image(partial, true);
  } catch (const InstallError&) {
    remove_quietly(partial);
    throw;
  }
}

struct ProgressMemory {
  std::string step;
  std::uint64_t band = 0;
};

ProgressMemory& progress_memory() {
  static ProgressMemory memory;
  return memory;
}

}  // namespace

std::vector<const DiscPatch*> offered_disc_patches() {
  std::vector<const DiscPatch*> offered;
  for (const DiscPatch& row : game_profile().disc_patches) {
    if (row.patch_file != nullptr && row.patch_file[0] != '\0') offered.push_back(&row);
  }
  return offered;
}

bool run_installer(InstallerUi& ui, const fs::path& data_folder) {
  const bool has_patches = !offered_disc_patches().empty();
  for (;;) {
    if (!ui.welcome(data_folder)) return false;
    for (;;) {
      const std::optional<fs::path> image = ui.choose_image();
      if (!image) break;
      try {
        ImageInfo info;
        ui.run_task("Checking the disc image", [&] { info.size = check_disc_image(*image, false).info.size; });

        const DiscPatch* patch = nullptr;
        if (has_patches) {
          const std::optional<const DiscPatch*> answer = ui.choose_patch(*image, info, data_folder);
          if (!answer) continue;
          patch = *answer;
        }
        ImageStorage storage = ImageStorage::copy;
        if (patch == nullptr) {
          const std::optional<ImageStorage> answer = ui.choose_storage(*image, info, data_folder);
          if (!answer) continue;
          storage = *answer;
        }

        const SetupProgress progress = [&ui](const std::string& step, std::uint64_t done, std::uint64_t total) {
          ui.progress(step, done, total);
        };
        std::string leftover;
        ui.run_task("Setting up", [&] { leftover = install_game(*image, storage, data_folder, progress, patch); });
        if (!leftover.empty()) std::cerr << "Setup: " << leftover << std::endl;
        // The game starts only when the player goes on from the ready page.
        return ui.finished(data_folder, leftover);
      } catch (const InstallCancelled&) {
        std::cerr << "Setup: cancelled" << std::endl;
      } catch (const InstallError& failure) {
        std::cerr << "Setup: " << failure.what() << std::endl;
        if (!ui.offer_retry(failure)) return false;
      }
    }
  }
}

std::string install_game(const fs::path& image, ImageStorage storage, const fs::path& data_folder,
                         const SetupProgress& progress, const DiscPatch* patch) {
  // Whatever stops the installation, its partial files go: the earlier
  // installation stays as it was and nothing half-made is left behind.
  const auto remove_partial_files = [&] {
    const bool any = std::any_of(std::begin(kPartNames), std::end(kPartNames), [&](const char* name) {
      std::error_code status_error;
      return fs::exists(fs::symlink_status(data_folder / name, status_error));
    });
    if (!any) return;
    // Only under the data folder's lock (install_checked holds it from its
    // first file to its last): partial files another run's setup writes stay.
    RunLock lock;
    try {
      lock = take_run_lock(data_folder, "data folder", "set up again");
    } catch (const RunLockRefused&) {
      return;
    }
    // A replace that could not be taken back keeps its note, and the next
    // start completes it from the new files: they stay. (A note no setup
    // wrote keeps nothing.)
    if (replace_unfinished(data_folder, kInstallationTag, installation_names, installation_leaves)) return;
    // Never a folder in the way, nor a file another writer writes right now.
    remove_part_file(data_folder / kExecutablePartName);
    remove_part_file(data_folder / kSettingsPartName);
    if (!same_file(image, data_folder / kDiscImagePartName)) remove_part_file(data_folder / kDiscImagePartName);
  };
  try {
    install_checked(image, storage, data_folder, progress, patch);
  } catch (const InstallError&) {
    remove_partial_files();
    throw;
  } catch (const InstallCancelled&) {
    remove_partial_files();
    throw;
  } catch (const ReplaceNoteRefused& refused) {
    remove_partial_files();
    throw InstallError(
        refused_note_advice(refused, data_folder, "Setup cannot put the game's files in place until then."),
        InstallProblem::data_folder);
  } catch (const ReplaceUnconfirmed& failure) {
    // Every new file is in place and plays, but the disk did not confirm it.
    return unconfirmed_advice("The game's files are", failure,
                              "the next start finishes the setup if a power cut undid part of it");
  } catch (const ReplaceLeftover& failure) {
    // Every new file is in place: the installation is made.
    if (!failure.in_the_way.empty()) {
      return "Setup could not remove \"" + path_below(failure.in_the_way, data_folder) + "\" from the data folder (" +
             failure.code.message() + "). The next start tries again; it may also be removed by hand.";
    }
    return "Setup could not clean up after itself: " + as_sentence(failure.what()) + " The next start tries again.";
  } catch (const ReplaceError& failure) {
    remove_partial_files();
    if (!failure.in_the_way.empty()) {
      throw InstallError(
          "Setup could not put the game's files in place: " + in_the_way_advice(failure.in_the_way, data_folder),
          InstallProblem::data_folder);
    }
    throw InstallError(
        "Setup could not write to " + quoted(path_to_utf8(data_folder)) + ": " + as_sentence(failure.what()),
        InstallProblem::data_folder);
  } catch (const fs::filesystem_error& failure) {
    remove_partial_files();
    throw InstallError(
        "Setup could not write to " + quoted(path_to_utf8(data_folder)) + ": " + failure.code().message() + ".",
        InstallProblem::data_folder);
  } catch (const std::exception& failure) {
    // The front ends add their own lead ("Setup failed: " on the console), so
    // the text is the failure's own sentence.
    remove_partial_files();
    throw InstallError(as_sentence(failure.what()));
  }
  return {};
}

void install_checked(const fs::path& image, ImageStorage storage, const fs::path& data_folder,
                     const SetupProgress& progress, const DiscPatch* patch) {
  if (patch != nullptr && storage == ImageStorage::in_place) {
    throw InstallError("A disc patch cannot be applied in place. Copy the disc image instead.");
  }
  CheckedImage checked = check_disc_image(image, false);

  // The data folder is made (and each folder made synced into its parent).
  std::error_code error = make_folders(data_folder);
  if (error) throw fs::filesystem_error("create_directories", data_folder, error);
  const RunLock setup_lock = lock_for_setup(data_folder);
  // An installation interrupted earlier is finished before its files are
  // touched again.
  finish_interrupted_installation(data_folder);

  const fs::path target = data_folder / kDiscImageName;
  const fs::path partial = data_folder / kDiscImagePartName;
  // Copying or patching writes the partial file first: an image that is that
  // very file would be destroyed by it.
  if (storage == ImageStorage::copy && same_file(image, partial)) {
    throw InstallError(quoted(path_to_utf8(image)) + " is where setup writes its copy. Move the image elsewhere and " +
                       "choose it there.");
  }
  remove_stale_partial_copy(image, partial);
  // A folder at the name of a partial file the setup writes (nothing the
  // setup leaves, and no file removes it) is named before anything is copied.
  const bool copies = patch != nullptr || (storage == ImageStorage::copy && !same_file(image, target));
  for (const char* name : kPartNames) {
    const fs::path path = data_folder / name;
    struct stat status {};
    if ((copies || std::string_view(name) != kDiscImagePartName) && ::lstat(path.c_str(), &status) == 0 &&
        S_ISDIR(status.st_mode)) {
      throw InstallError("Setup could not put the game's files in place: " + in_the_way_advice(path, data_folder),
                         InstallProblem::data_folder);
    }
  }

  // The disc_image value must survive settings.ini, whose lines end at a
  // line break and whose values are trimmed: say so before anything is copied.
  fs::path value;
  if (storage == ImageStorage::in_place) {
    value = fs::absolute(image, error);
    if (error) throw fs::filesystem_error("absolute", image, error);
  } else {
    value = kDiscImageName;
  }
  if (const std::string problem = settings_value_problem(path_to_utf8(value)); !problem.empty()) {
    throw InstallError("The disc image's path cannot be stored in settings.ini (key disc_image): it " + problem +
                       ". Rename the image or its folder, or let setup copy it.");
  }

  bool copied = false;
  if (patch == nullptr) {
    if (storage == ImageStorage::copy && !same_file(image, target)) {
      checked = copy_image(image, partial, data_folder, checked, progress);
      copied = true;
    }
  } else {
    checked = patch_image(image, partial, data_folder, checked, progress, *patch);
    copied = true;
  }
  if (copied) {
    if (const std::error_code failure = flush_file(partial)) {
      remove_quietly(partial);
      throw InstallError("Cannot write " + quoted(path_to_utf8(partial)) + ": " + failure.message() + ".",
                         InstallProblem::data_folder);
    }
  }

  report(progress, kPrepareStep, 0, 1);
  const std::vector<std::uint8_t> executable = prepare_executable(
      checked.eboot,
      [&progress](std::uint64_t done, std::uint64_t total) { report(progress, kPrepareStep, done, total); });

  const fs::path executable_partial = data_folder / kExecutablePartName;
  if (const std::error_code failure = write_part_file(executable_partial, executable)) {
    throw InstallError("Cannot write " + quoted(path_to_utf8(executable_partial)) + ": " + failure.message() + ".",
                       InstallProblem::data_folder);
  }

  // settings.ini with disc_image set, beside the other new files.
  try {
    IniValues settings = read_settings_ini(data_folder);
    settings["disc_image"] = path_to_utf8(value);
    write_settings_ini_part(data_folder, settings, data_folder / kSettingsPartName);
  } catch (const tandril::Error& failure) {
    throw InstallError(as_sentence(failure.what()), InstallProblem::data_folder);
  }

  // The installation becomes visible now, as one: an interruption at any step
  // leaves the earlier installation or this one whole at the next start or
  // setup (finish_interrupted_installation), and nothing set aside outlives
  // the replace.
  ReplaceSet installation;
  installation.folder = data_folder;
  installation.tag = kInstallationTag;
  if (copied) {
    installation.items.push_back({kDiscImageName, kDiscImagePartName, kDiscImageAsideName, false});
  } else if (storage == ImageStorage::in_place && fs::exists(fs::symlink_status(target, error)) &&
             !same_file(target, image)) {
    // An earlier copy is of no use once the image is played where it is.
    installation.items.push_back({kDiscImageName, {}, kDiscImageAsideName, false});
  }
  installation.items.push_back({kSettingsName, kSettingsPartName, kSettingsAsideName, false});
  installation.items.push_back({kExecutableName, kExecutablePartName, kExecutableAsideName, false});
  installation.names = installation_names;
  replace_together(installation, installation_leaves);
}

bool installation_names(std::string_view tag, const ReplaceItem& item) {
  if (tag != kInstallationTag || item.keep_aside) return false;
  struct Row {
    const char* name;
    const char* incoming;
    const char* aside;
  };
  static constexpr Row kRows[] = {
      {kDiscImageName, kDiscImagePartName, kDiscImageAsideName},
      {kDiscImageName, "", kDiscImageAsideName},  // an earlier copy, once the image is played where it is
      {kSettingsName, kSettingsPartName, kSettingsAsideName},
      {kExecutableName, kExecutablePartName, kExecutableAsideName},
  };
  for (const Row& row : kRows) {
    if (item.name.native() == row.name && item.incoming.native() == row.incoming && item.aside.native() == row.aside) {
      return true;
    }
  }
  return false;
}

std::string installation_leaves(const fs::path& data_folder, const std::vector<ReplaceItem>& items) {
  // The settings the installation leaves: the new ones while they wait at
  // their partial name, else those in place.
  fs::path settings = data_folder / kSettingsName;
  for (const ReplaceItem& item : items) {
    struct stat status {};
    if (item.name.native() == kSettingsName && !item.incoming.empty() &&
        ::lstat((data_folder / item.incoming).c_str(), &status) == 0) {
      settings = data_folder / item.incoming;
    }
  }
  // As the start reads them (installed_disc_image): settings that cannot be
  // read play "disc.iso".
  std::string value;
  try {
    const IniValues values = read_settings_file(settings);
    if (const auto it = values.find("disc_image"); it != values.end()) value = it->second;
  } catch (const SettingsFileRefused&) {
  }
  if (value.empty()) value = kDiscImageName;
  const fs::path image = utf8_to_path(value);
  // What the rows take away once they are done: a name no new item takes,
  // what is set aside (unless kept), and each new item's own name, which it
  // leaves; and the names new files take.
  std::error_code error;
  const fs::path folder = fs::canonical(data_folder, error);
  if (error) return {};
  std::vector<fs::path> gone;
  std::vector<fs::path> replaced;
  for (const ReplaceItem& item : items) {
    if (item.incoming.empty()) {
      gone.push_back(folder / item.name);
    } else {
      replaced.push_back(folder / item.name);
      gone.push_back(folder / item.incoming);
    }
    if (!item.keep_aside) gone.push_back(folder / item.aside);
  }
  // The image is missing when the way to it passes a name taken away, or a
  // new file where a folder or a link on its way stood (a new file at the
  // name it ends at is the new image).
  const auto among = [](const std::vector<fs::path>& places, const fs::path& place) {
    return std::find(places.begin(), places.end(), place) != places.end();
  };
  bool missing = false;
  for (const PassedName& name : names_passed(image.is_absolute() ? image : data_folder / image)) {
    if (among(gone, name.place)) missing = true;
    if (missing || among(replaced, name.place)) {
      missing = missing || !name.ends;
      break;
    }
  }
  if (missing) return "would leave \"" + shown_path(image) + "\", the disc image settings.ini plays, missing";
  return {};
}

void finish_interrupted_installation(const fs::path& data_folder) {
  std::error_code error;
  if (!fs::is_directory(data_folder, error)) return;
  finish_replace(data_folder, kInstallationTag, installation_names, installation_leaves);
  // Without a note, disc.iso.previous is what an earlier version of setup
  // set aside and never removed: the earlier image comes back if the copy
  // never took its place, else it goes.
  const fs::path aside = data_folder / kDiscImageAsideName;
  const fs::file_status status = fs::symlink_status(aside, error);
  if (error || !(fs::is_regular_file(status) || fs::is_symlink(status))) return;
  const fs::path target = data_folder / kDiscImageName;
  if (fs::exists(fs::symlink_status(target, error))) {
    remove_file(aside);
  } else {
    rename_file(aside, target);
  }
  if (const std::error_code flushed = flush_folder(data_folder)) {
    throw ReplaceError("Cannot write the changes in " + quoted(path_to_utf8(data_folder)) + " to the disk: " +
                           flushed.message() + ".",
                       flushed);
  }
}

std::vector<std::uint8_t> prepare_executable(std::span<const std::uint8_t> eboot, const ExecutableProgress& progress) {
  const GameProfile& profile = game_profile();
  const std::string digest = tandril::sha256_hex(eboot);
  const std::string game = std::string(profile.full_title) + " (" + profile.display_disc_id + ")";

  const bool plain_elf = eboot.size() > 4 && eboot[0] == 0x7F && eboot[1] == 'E' && eboot[2] == 'L' && eboot[3] == 'F';
  const bool verifiable = profile_has_release_digests();
  if (plain_elf) {
    if (verifiable && !is_known_executable(digest) && profile.allow_unknown_executables == 0) {
      throw tandril::Error("EBOOT.BIN is not an executable of " + game + " this build knows");
    }
    if (progress) progress(eboot.size(), eboot.size());
    return std::vector<std::uint8_t>(eboot.begin(), eboot.end());
  }

  const bool supported =
      find_edition_by_eboot(digest) != nullptr || (profile.eboot_digest != nullptr && digest == profile.eboot_digest);
  if (!supported && verifiable) throw tandril::Error("EBOOT.BIN is not the supported executable of " + game);
  // The disc's EBOOT.BIN is encrypted; this build carries no way to decrypt
  // it and takes only one that was decrypted beforehand.
  throw tandril::Error("The disc's EBOOT.BIN is encrypted, and this build can only use an already decrypted " +
                       std::string("EBOOT.BIN (a plain ELF file)"));
}

void print_progress(const std::string& step, std::uint64_t done, std::uint64_t total) {
  const std::uint64_t percent =
      total == 0 ? 100 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100 / total);
  const std::uint64_t band = percent / 5;
  ProgressMemory& memory = progress_memory();
  if (step == memory.step && band == memory.band) return;
  memory.step = step;
  memory.band = band;
  std::cout << step << ": " << percent << "%";
  if (total > (1u << 20)) std::cout << " (" << format_megabytes(done) << " of " << format_megabytes(total) << ")";
  std::cout << std::endl;
}

void reset_console_progress() { progress_memory() = ProgressMemory{}; }
}  // namespace velmora::install
