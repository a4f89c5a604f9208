#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmora {

// A rejected command line. An empty message asks for the help text and is not
// an error.
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

struct CommandLineOptions {
  std::optional<std::filesystem::path> game_dir;  // positional, before --install
  bool install = false;
  std::optional<std::filesystem::path> image;  // positional after --install, from UTF-8
  bool in_place = false;
  std::optional<std::string> patch;  // the last --patch value
};

// Parses argv[1] onward (the words only valid first, --adhoc-server and
// --version, are main's). Throws UsageError.
CommandLineOptions parse_command_line(int argc, const char* const* argv);

// The usage text, one line per option, each ending in a newline.
std::string usage_text();

}  // namespace velmora
