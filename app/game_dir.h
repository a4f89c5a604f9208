#pragma once

#include <filesystem>
#include <string>

#include "app/command_line.h"

namespace velmora {

// The files a run plays from.
struct GameFiles {
  std::filesystem::path executable;  // EBOOT.ELF
  std::filesystem::path disc_image;  // empty: the guest's disc devices are unavailable
  std::filesystem::path saves_root;  // the memory-stick root (ms0)
  bool found = false;                // clear: main exits with 1
};

// Tells the player of something found at the start that the game plays
// beside: a "warning: " line on the error stream at once, and the same text
// in the notice banner over the game once the boot has made the window
// (show_start_notices). Any part of the start may call it, any number of
// times; every notice is shown. A part that has said it on the console in
// its own words already keeps only the window's notice (on_console false).
void start_notice(const std::string& text, bool on_console = true);
// Hands the notices of the start to the game window's notice banner, each
// for 30 s from when it first shows; called once the boot is done, whose
// start of the UI forgets notices given to it before. The record is then
// empty.
void show_start_notices();
// Forgets the notices of the start (tests).
void reset_start_notices();

// The files of a game directory: <dir>/EBOOT.ELF, <dir>/disc.iso and
// <dir>/ms0. Without anything at <dir>/disc.iso it warns on standard error and
// leaves the disc image empty. The executable is not tested here.
GameFiles game_dir_layout(const std::filesystem::path& dir);

// The memory-stick root of an installation: <data folder>/ms0.
std::filesystem::path saves_directory(const std::filesystem::path& data_folder);

// Tells the player (on the error stream and in the notice banner over the
// game) of each note in the memory stick's save-data folder that no finish
// of a save's import or delete will carry out, with its path below the data
// folder (or below the game folder whose memory stick it is) and what to do.
// Nothing is done to it.
void report_refused_save_notes(const std::filesystem::path& saves_root, const std::filesystem::path& data_folder);

// The game files of this run, first of: the game_dir argument, FARROW_GAME_DIR
// (set and not empty), the installation in the data folder. Otherwise the
// first-run setup is the way on; found is clear when there is none, after a
// message. Exceptions of the data folder and the file system pass through.
GameFiles resolve_game_dir(const CommandLineOptions& options);

}  // namespace velmora
