/*
 * Turns the argument words into options in one pass, then checks the combinations, and builds the
 * matching usage text. Rejections and the request for help both leave the parser as a UsageError,
 * so a returned value has passed every check here.
 */
#include "app/command_line.h"

#include <string_view>

#include "app/folders.h"
#include "app/installer.h"
#include "core/game_profile.h"

namespace velmora {

CommandLineOptions parse_command_line(int argc, const char* const* argv) {
  CommandLineOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Thrown as soon as it is met: an error earlier in the line wins over the help request, a
    // later one is never seen.
    if (arg == "--help" || arg == "-h") throw UsageError("");
    if (arg == "--install") {
      options.install = true;
    } else if (arg == "--in-place") {
      options.in_place = true;
    } else if (arg == "--patch") {
      if (i + 1 >= argc) throw UsageError("--patch needs a value");
      // Takes the next word unexamined, even one that begins with a dash; a repeated --patch
      // overwrites the earlier value.
      options.patch = std::string(argv[++i]);
    } else if (!arg.empty() && arg.front() == '-') {
      throw UsageError("unknown option " + std::string(arg));
    } else if (options.install) {
      // The position decides what a plain word means: after --install it is the image, before it
      // the game directory. A second word of the same sort is rejected.
      if (options.image) throw UsageError("unexpected argument " + std::string(arg));
      options.image = utf8_to_path(std::string(arg));
    } else {
      if (options.game_dir) throw UsageError("unexpected argument " + std::string(arg));
      options.game_dir = std::filesystem::path(std::string(arg));
    }
  }
  // Checked after the loop because the options may come in any order, such as --in-place before
  // --install.
  if (options.in_place && !options.image) throw UsageError("--in-place needs --install image.iso");
  if (options.patch && !options.image) throw UsageError("--patch needs --install image.iso");
  if (options.install && options.game_dir) throw UsageError("--install does not take a game_dir");
  return options;
}

std::string usage_text() {
  const GameProfile& profile = game_profile();
  const std::string p = profile.product_id;
  const std::vector<const DiscPatch*> offered = install::offered_disc_patches();
  const bool patches = !offered.empty();
  // Seven columns match "usage: ", and the 18 below line up with the descriptions after "
  // --install image ".
  const std::string indent(7, ' ');
  const std::string wrap(18, ' ');

  std::string text;
  text += "usage: " + p + " [game_dir]\n";
  text += indent + p + " --install [image.iso [--in-place]" + (patches ? " [--patch <key|none>]" : "") + "]\n";
  text += indent + p + " --adhoc-server [port]\n";
  text += indent + p + " --version\n";
  text += "  game_dir        play from a directory holding EBOOT.ELF, disc.iso and ms0/\n";
  text += "  --install       run the setup again on screen, then play\n";
  text += "  --install image set up from image.iso without the setup screens, then exit\n";
  text += "  --in-place      use the image where it is instead of copying it\n";
  if (patches) {
    text += "  --patch         apply a bundled disc patch (default: ";
    // Names the first offered patch, the same one the console setup picks by default.
    text += offered.front()->key != nullptr ? offered.front()->key : "";
    text += ", or none)\n";
  }
  text += "  --adhoc-server  run only the ad hoc server that Network > Host a session\n";
  text += wrap + "starts, on TCP port (default 27312) and the next one up,\n";
  text += wrap + "announced on the local network, until Ctrl+C\n";
  return text;
}

}  // namespace velmora
