#pragma once

// The first-run setup: the driver that leads a front end through its pages,
// one installation from a chosen image, and the preparation of the game's
// executable.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/image_copy.h"
#include "app/install_types.h"
#include "base/replace.h"
#include "core/game_profile.h"

namespace velmora::install {

struct InstallerUi;

// The user cancelled a running setup task. Only a front end's progress
// operation throws it; the installation steps let it pass after their
// clean-up and run_installer catches it.
struct InstallCancelled : std::exception {
  const char* what() const noexcept override { return "setup cancelled"; }
};

// Progress of prepare_executable: bytes done of total.
using ExecutableProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// File names an installation writes in the data folder.
inline constexpr const char* kDiscImageName = "disc.iso";
inline constexpr const char* kDiscImagePartName = "disc.iso.part";
inline constexpr const char* kExecutableName = "EBOOT.ELF";
inline constexpr const char* kExecutablePartName = "EBOOT.ELF.part";
inline constexpr const char* kSettingsName = "settings.ini";
inline constexpr const char* kSettingsPartName = "settings.ini.part";
// Where an earlier installation's files wait while the new ones take their
// place; put back when the installation fails, removed when it is complete.
inline constexpr const char* kDiscImageAsideName = "disc.iso.previous";
inline constexpr const char* kExecutableAsideName = "EBOOT.ELF.previous";
inline constexpr const char* kSettingsAsideName = "settings.ini.previous";
// Names the note of an installation being put in place (see base/replace.h).
inline constexpr const char* kInstallationTag = "installation";

// The disc patches setup offers, in profile order: the rows that name a patch
// file. A row without one (this build carries no patch files until the game
// data is supplied) is not offered: not in the usage text, not in the
// dialogs, never the default.
std::vector<const DiscPatch*> offered_disc_patches();

// Leads the user through the front end's pages and installs into the data
// folder. True when an installation was made and the player goes on to play;
// false when the user quit (also after an installation, when the ready page's
// window was closed). Exceptions other than InstallError and
// InstallCancelled leave it.
bool run_installer(InstallerUi& ui, const std::filesystem::path& data_folder);

// One installation from the image with the storage and the optional disc
// patch. Throws only InstallError (every other failure is turned into one) or
// InstallCancelled. A failure leaves the earlier installation as it was
// (EBOOT.ELF, disc.iso and settings.ini) and no partial file behind. The
// installation is made when it returns: the text says what could not be
// cleaned up after it (a sentence for the player; empty when nothing).
std::string install_game(const std::filesystem::path& image, ImageStorage storage,
                         const std::filesystem::path& data_folder, const SetupProgress& progress,
                         const DiscPatch* patch);

// The installation steps of install_game; throws whatever its steps throw.
void install_checked(const std::filesystem::path& image, ImageStorage storage, const std::filesystem::path& data_folder,
                     const SetupProgress& progress, const DiscPatch* patch);

// What an installation's replace moves (base/replace.h): disc.iso,
// settings.ini and EBOOT.ELF, each from its partial name and aside to its
// earlier name, under the installation's tag, and nothing else.
bool installation_names(std::string_view tag, const ReplaceItem& item);

// What an installation's items, together, would leave missing that must
// stay (ReplaceOutcome, base/replace.h): the disc image settings.ini plays
// once they are in (the new settings.ini while it waits at its partial name,
// else the one in place; "disc.iso" when it names none), when the items
// remove it or move it away to another name (a new item leaves its partial
// name), or remove a folder or a link on the way to it, by any spelling of
// its path or through links. Empty when nothing.
std::string installation_leaves(const std::filesystem::path& data_folder, const std::vector<ReplaceItem>& items);

// Completes or undoes an installation that was interrupted while it was put
// in place, and removes what it set aside (also a disc.iso.previous an earlier
// version of setup left). Run at the start before the installation is looked
// at, and by every setup. Throws tandril::Error for a note it refuses
// (ReplaceNoteRefused for one that names what no installation moves, or
// whose items would leave the played disc image missing).
void finish_interrupted_installation(const std::filesystem::path& data_folder);

// The bytes stored as EBOOT.ELF, made from the disc's EBOOT.BIN. A plain ELF
// the profile knows (or any, when it allows unknown executables or carries no
// release digests at all) is kept as it is. This build cannot decrypt an
// encrypted EBOOT.BIN; such a file is refused with a tandril::Error that says
// so.
std::vector<std::uint8_t> prepare_executable(std::span<const std::uint8_t> eboot, const ExecutableProgress& progress);

// The console progress line: "<step>: <percent>%" and, for totals above
// 1 MiB, " (<done> of <total>)". At most one line per step and five-percent
// band; the memory of the last line is process-wide.
void print_progress(const std::string& step, std::uint64_t done, std::uint64_t total);
// Forgets the last progress line printed, so the next one is printed.
void reset_console_progress();

}  // namespace velmora::install
