#include "app/installer_ui.h"

#include <SDL3/SDL.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/folders.h"
#include "app/installer.h"
#include "app/settings.h"
#include "app/start_up.h"
#include "base/env.h"
#include "base/stop_request.h"
#include "ui/file_browser.h"

namespace velmora::install {

namespace fs = std::filesystem;

namespace {

MessageBoxFunction& message_box_override() {
  static MessageBoxFunction function;
  return function;
}

std::function<FileDialogAnswer()>& file_dialog_override() {
  static std::function<FileDialogAnswer()> function;
  return function;
}

// The code points that East Asian text sets two columns wide: East Asian
// Width W and F of Unicode 15.0 (EastAsianWidth.txt), with the ideograph
// blocks and planes whose unassigned code points are W too; first and last
// of each run, in order.
constexpr std::uint32_t kWideRuns[][2] = {
    {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2329, 0x232A}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3},
    {0x25FD, 0x25FE}, {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
    {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA},
    {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B},
    {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797},
    {0x27B0, 0x27B0}, {0x27BF, 0x27BF}, {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x2E80, 0x2E99},
    {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5}, {0x2FF0, 0x2FFB}, {0x3000, 0x303E}, {0x3041, 0x3096}, {0x3099, 0x30FF},
    {0x3105, 0x312F}, {0x3131, 0x318E}, {0x3190, 0x31E3}, {0x31F0, 0x321E}, {0x3220, 0x3247}, {0x3250, 0x4DBF},
    {0x4E00, 0xA48C}, {0xA490, 0xA4C6}, {0xA960, 0xA97C}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19},
    {0xFE30, 0xFE52}, {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF60}, {0xFFE0, 0xFFE6}, {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248},
    {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C},
    {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4},
    {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E},
    {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F},
    {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7}, {0x1F6DC, 0x1F6DF},
    {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0}, {0x1F90C, 0x1F93A},
    {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD},
    {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

bool is_wide(std::uint32_t code_point) {
  const auto* end = std::end(kWideRuns);
  const auto* run = std::upper_bound(std::begin(kWideRuns), end, code_point,
                                     [](std::uint32_t c, const std::uint32_t(&r)[2]) { return c < r[0]; });
  return run != std::begin(kWideRuns) && code_point <= (run - 1)[0][1];
}

bool continues_utf8(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The character at the start of the text: a byte and the UTF-8
// continuation bytes after it. Its bytes, and its columns: two for an East
// Asian wide or fullwidth character, one for every other (a byte that starts
// no well-formed sequence included).
struct Character {
  std::size_t bytes = 0;
  std::size_t columns = 0;
};
Character first_character(std::string_view text) {
  Character character;
  if (text.empty()) return character;
  std::size_t n = 1;
  while (n < text.size() && continues_utf8(text[n])) ++n;
  character.bytes = n;
  character.columns = 1;
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t expected = lead >= 0xF0 && lead < 0xF8 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (n == expected && n > 1 && lead < 0xF8) {
    std::uint32_t code_point = lead & (0x7Fu >> n);
    for (std::size_t i = 1; i < n; ++i) code_point = (code_point << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
    if (is_wide(code_point)) character.columns = 2;
  }
  return character;
}

// Columns, not bytes: what the text takes on a line of the box.
std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  while (!text.empty()) {
    const Character c = first_character(text);
    columns += c.columns;
    text.remove_prefix(c.bytes);
  }
  return columns;
}

// The bytes of the longest start of the text that takes at most n columns
// (all of it when it fits).
std::size_t bytes_of_columns(std::string_view text, std::size_t n) {
  std::size_t bytes = 0, columns = 0;
  while (bytes < text.size()) {
    const Character c = first_character(text.substr(bytes));
    if (columns + c.columns > n) break;
    columns += c.columns;
    bytes += c.bytes;
  }
  return bytes;
}

// The bytes of the word's first piece on a line with room for that many
// columns (at least one): up to the last "/" that fits (not the word's first
// character), else as many characters as fit; none when its first character
// is wider than the room.
std::size_t first_piece(std::string_view word, std::size_t room) {
  const std::size_t fits = bytes_of_columns(word, room);
  const std::size_t slash = word.substr(0, fits).rfind('/');
  if (slash != std::string_view::npos && slash > 0) return slash + 1;
  return fits;
}

// One line (no line feed in it) wrapped onto the output.
void wrap_line(std::string_view line, std::size_t width, std::string& out) {
  width = std::max<std::size_t>(width, 1);
  if (text_columns(line) <= width) {
    out += line;
    return;
  }
  std::size_t column = 0;
  bool first = true;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t word_start = line.find_first_not_of(' ', at);
    if (word_start == std::string_view::npos) break;  // blanks at the end go
    std::size_t word_end = line.find(' ', word_start);
    if (word_end == std::string_view::npos) word_end = line.size();
    const std::string_view blanks = line.substr(at, word_start - at);
    std::string_view word = line.substr(word_start, word_end - word_start);
    const std::size_t gap = text_columns(blanks);
    const std::size_t length = text_columns(word);
    if (first || column + gap + length <= width) {
      out += blanks;
      column += gap;
    } else {
      out += '\n';
      column = 0;
    }
    first = false;
    at = word_end;
    // A word longer than its line's room goes on in pieces, each line
    // ending after a "/" where one fits, else at the width.
    while (column + text_columns(word) > width) {
      if (column >= width) {  // blanks took the whole line
        out += '\n';
        column = 0;
        continue;
      }
      std::size_t piece = first_piece(word, width - column);
      if (piece == 0) {
        // A wide character that the rest of the line cannot take starts the
        // next line; on a line one column wide it stands alone.
        if (column > 0) {
          out += '\n';
          column = 0;
          continue;
        }
        piece = first_character(word).bytes;
        if (piece == word.size()) break;  // the word's last character, alone on its line
      }
      out += word.substr(0, piece);
      out += '\n';
      word.remove_prefix(piece);
      column = 0;
    }
    out += word;
    column += text_columns(word);
  }
}

// ---- Signals while a message box is up ----
//
// SDL shows a message box from a child process it forks and waits for it in
// its own loop, where no stop request is read. While a box is up, SIGINT and
// SIGTERM therefore end the setup at once, saying so, and the box's process
// ends with the program.

std::atomic<pid_t> box_owner{0};  // the program's process while a box is up, else 0
// What a stop signal writes instead of the setup's words while a box that is
// no setup's shows (its caller's line); null for a setup's box.
std::atomic<const std::string*> box_signal_words{nullptr};

void end_setup_at_signal(int signal_number) {
  if (::getpid() != box_owner.load()) {
    // SDL's process showing the box: it ends by the signal itself once this
    // handler returns.
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
    return;
  }
  static const char kInterrupted[] = "Setup: interrupted (SIGINT)\n";
  static const char kTerminated[] = "Setup: terminated (SIGTERM)\n";
  if (const std::string* words = box_signal_words.load()) {
    (void)!::write(2, words->data(), words->size());
  } else if (signal_number == SIGINT) {
    (void)!::write(2, kInterrupted, sizeof kInterrupted - 1);
  } else {
    (void)!::write(2, kTerminated, sizeof kTerminated - 1);
  }
  ::_exit(1);
}

// In every child forked while a box is up (SDL's box process): it gets
// SIGTERM when the program ends, and ends at once if that already happened.
void tie_child_to_the_box_owner() {
  const pid_t owner = box_owner.load();
  if (owner == 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != owner) ::_exit(1);
}

// For the time of one box, when the program listens for stop requests.
struct SignalsEndTheSetup {
  const bool listening = stop_request_handlers_installed();
  SignalsEndTheSetup() {
    if (!listening) return;
    static const bool tied = ::pthread_atfork(nullptr, nullptr, &tie_child_to_the_box_owner) == 0;
    (void)tied;
    box_owner.store(::getpid());
    install_stop_signal_handler(&end_setup_at_signal);
  }
  ~SignalsEndTheSetup() {
    if (!listening) return;
    box_owner.store(0);
    // A request that came just before the swap keeps its signals used up.
    if (stop_requested()) {
      remove_stop_request_handlers();
    } else {
      install_stop_request_handlers();
    }
  }
  SignalsEndTheSetup(const SignalsEndTheSetup&) = delete;
  SignalsEndTheSetup& operator=(const SignalsEndTheSetup&) = delete;
};

// What the storage question shows of a checked image: the bytes a copy
// needs and the data folder's free space.
ui::CheckedImageView checked_image_view(const ImageInfo& info, const fs::path& data_folder) {
  ui::CheckedImageView image;
  image.needed = add_copy_margin(info);
  image.free = free_space_at(data_folder);
  image.verified = profile_has_release_digests();
  return image;
}

std::string game_words() {
  const GameProfile& profile = game_profile();
  return std::string(profile.full_title) + " (" + profile.display_disc_id + ")";
}

// What the file dialog's callback shares with the call waiting for it. The
// callback may arrive on another thread, and after the waiting call has
// given up, so both hold it.
struct FileDialogState {
  std::mutex mutex;
  std::atomic<bool> done{false};
  std::optional<fs::path> chosen;
  std::string error;
};

// What the boxes of one setup remember between questions, as the setup
// pages do: the image under way, its version and storage, and the answers of
// those questions while the retry box sends the same image round again
// without asking them ("Use it where it is": the original in place; "Try
// again": the choices of the round that failed).
struct DialogSetup {
  std::optional<fs::path> chosen_image;
  std::optional<const DiscPatch*> chosen_patch;
  std::optional<ImageStorage> chosen_storage;
  std::optional<fs::path> pending_image;
  std::optional<const DiscPatch*> repeat_patch;
  std::optional<ImageStorage> repeat_storage;
  // The file dialog failed and its box's Quit was taken: the setup ends
  // instead of going back to the welcome box.
  bool quit = false;
};

void SDLCALL file_dialog_answer(void* userdata, const char* const* files, int) {
  // The callback owns one reference to the state, handed over in userdata.
  std::unique_ptr<std::shared_ptr<FileDialogState>> holder(static_cast<std::shared_ptr<FileDialogState>*>(userdata));
  FileDialogState& state = **holder;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (files == nullptr) {
      state.error = SDL_GetError();
    } else {
      state.chosen = ui::dialog_pick(files);
    }
  }
  state.done.store(true);
}

bool dialog_welcome(const fs::path& data_folder) {
  const GameProfile& profile = game_profile();
  const std::string word = profile.title_word;
  const std::string text = word + " needs your own copy of " + game_words() +
                           " as a disc image (.iso).\n\nChoose the image next. " + word +
                           " checks it, prepares the game's executable from it and copies it into its data folder, so "
                           "the game keeps working if you move or delete the original. You can also choose to use the "
                           "image where it is.\n\nData folder:\n" +
                           path_to_utf8(data_folder);
  return show_message_box(SDL_MESSAGEBOX_INFORMATION, setup_title().c_str(), text,
                          {{1, "Choose image...", 1}, {0, "Quit", 2}}) == 1;
}

// None when the player cancelled the dialog or it failed; after a failure
// the box that says so has Quit alone, and quit is set.
std::optional<fs::path> dialog_choose_image(bool& quit) {
  if (stop_requested()) return std::nullopt;
  auto state = std::make_shared<FileDialogState>();
  if (const std::function<FileDialogAnswer()>& function = file_dialog_override()) {
    FileDialogAnswer answer = function();
    state->chosen = std::move(answer.chosen);
    state->error = std::move(answer.error);
    state->done.store(true);
  } else {
    static const SDL_DialogFileFilter filters[] = {{"Disc images (*.iso)", "iso"}, {"All files", "*"}};
    SDL_ShowOpenFileDialog(file_dialog_answer, new std::shared_ptr<FileDialogState>(state), nullptr, filters, 2,
                           nullptr, false);
  }
  for (;;) {
    if (state->done.load()) {
      std::optional<fs::path> chosen;
      std::string error;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        chosen = state->chosen;
        error = state->error;
      }
      if (!chosen && !error.empty()) {
        // The player's words, as the setup pages' browser says it; SDL's own
        // text goes to the log.
        std::cerr << "Setup: the file dialog could not be opened (" << error << ")" << std::endl;
        show_message_box(SDL_MESSAGEBOX_ERROR, setup_title().c_str(),
                         ui::system_dialog_failure(error) + "\n\nRun the setup from a terminal instead:\n  " +
                             game_profile().product_id + " --install /path/to/image.iso",
                         {{0, "Quit", 3}});
        quit = true;
      }
      return chosen;
    }
    SDL_Event event;
    if (SDL_WaitEventTimeout(&event, 50) && event.type == SDL_EVENT_QUIT) return std::nullopt;
    if (stop_requested()) return std::nullopt;
  }
}

std::optional<ImageStorage> dialog_choose_storage(const fs::path& image, const ImageInfo& info,
                                                  const fs::path& data_folder) {
  const std::string word = game_profile().title_word;
  // The storage page's figures: what a copy needs and the free space, in
  // whole MB; a copy that does not fit is not offered.
  const ui::CheckedImageView view = checked_image_view(info, data_folder);
  const bool fits = ui::copy_fits(view);
  // The question is what the buttons offer: without room for a copy only the
  // image where it is.
  const std::string checked = "The image is " + game_words() + " and passed its checks.\n\n";
  const std::string folders = path_to_utf8(image) + "\n\nData folder:\n" + path_to_utf8(data_folder);
  const std::string text =
      fits ? checked + "Copy it into " + word +
                 "'s data folder (recommended), so the game keeps working if the original is moved or deleted?\n" +
                 ui::storage_space_line(view) +
                 "\n\nOr use it where it is, to save space. The image must then stay at:\n" + folders
           : checked + "It cannot be copied into " + word + "'s data folder:\n" + ui::storage_space_line(view) +
                 "\n\nUse it where it is? The image must then stay at:\n" + folders;
  std::vector<MessageBoxButton> buttons;
  if (fits) buttons.push_back({1, "Copy (recommended)", 1});
  buttons.push_back({2, "Use it where it is", fits ? 0u : 1u});
  buttons.push_back({0, "Cancel", 2});
  const int id = show_message_box(SDL_MESSAGEBOX_INFORMATION, setup_title().c_str(), text, buttons);
  if (id == 1 && fits) return ImageStorage::copy;
  if (id == 2) return ImageStorage::in_place;
  return std::nullopt;
}

std::optional<const DiscPatch*> dialog_choose_patch(const fs::path&, const ImageInfo&, const fs::path&) {
  const std::vector<const DiscPatch*> patches = offered_disc_patches();
  std::vector<MessageBoxButton> buttons;
  for (std::size_t i = 0; i < patches.size(); ++i) {
    buttons.push_back(
        {static_cast<int>(i + 1), patches[i]->label != nullptr ? patches[i]->label : "", i == 0 ? 1u : 0u});
  }
  const int unpatched = static_cast<int>(patches.size() + 1);
  buttons.push_back({unpatched, "Original (unpatched)", 0});
  buttons.push_back({0, "Cancel", 2});
  const int id = show_message_box(
      SDL_MESSAGEBOX_INFORMATION, setup_title().c_str(),
      "The image is " + game_words() + " and passed its checks.\n\nChoose which version to install:", buttons);
  if (id >= 1 && id < unpatched) return patches[static_cast<std::size_t>(id - 1)];
  if (id == unpatched) return static_cast<const DiscPatch*>(nullptr);
  return std::nullopt;
}

// A copy that found too little room also offers the image where it is, as
// its message says and the setup pages do: the same image goes round again,
// unpatched and in place, without a question. A problem in the data folder
// offers to try the same image again with the same choices, once the player
// has seen to it: another image would fail the same way.
bool dialog_offer_retry(DialogSetup& setup, const InstallError& failure) {
  setup.repeat_patch.reset();
  setup.repeat_storage.reset();
  const std::string message = failure.what();
  const bool in_place_offered =
      failure.problem == InstallProblem::space && setup.chosen_image && setup.chosen_storage == ImageStorage::copy;
  if (failure.problem == InstallProblem::data_folder && setup.chosen_image) {
    if (show_message_box(SDL_MESSAGEBOX_ERROR, setup_title().c_str(), message, {{1, "Try again", 1}, {0, "Quit", 2}}) !=
        1) {
      return false;
    }
    setup.pending_image = setup.chosen_image;
    setup.repeat_patch = setup.chosen_patch;
    setup.repeat_storage = setup.chosen_storage;
    return true;
  }
  if (!in_place_offered) {
    return show_message_box(SDL_MESSAGEBOX_ERROR, setup_title().c_str(), message,
                            {{1, "Choose another image...", 1}, {0, "Quit", 2}}) == 1;
  }
  const int id = show_message_box(SDL_MESSAGEBOX_ERROR, setup_title().c_str(), message,
                                  {{2, "Use it where it is", 1}, {1, "Choose another image...", 0}, {0, "Quit", 2}});
  if (id == 2) {
    setup.pending_image = setup.chosen_image;
    setup.repeat_patch = static_cast<const DiscPatch*>(nullptr);  // the image where it is is the original
    setup.repeat_storage = ImageStorage::in_place;
  }
  return id == 1 || id == 2;
}

// The box has Play alone, and a box that cannot be shown goes on too.
bool dialog_finished(const fs::path&, const std::string& leftover) {
  std::string text = "Setup is complete. The game starts now.";
  if (!leftover.empty()) text += "\n\n" + leftover;
  show_message_box(SDL_MESSAGEBOX_INFORMATION, setup_title().c_str(), text, {{0, "Play", 3}});
  return true;
}

}  // namespace

const std::string& setup_title() {
  static const std::string title = std::string(game_profile().title_word) + " setup";
  return title;
}

bool rendering_switched_off() {
  const char* value = env_value("NO_RENDER");
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

std::string format_gigabytes(std::uint64_t bytes) {
  const std::uint64_t tenths = bytes / 100'000'000 + (bytes % 100'000'000 >= 50'000'000 ? 1 : 0);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
}

void set_message_box_for_testing(MessageBoxFunction function) { message_box_override() = std::move(function); }

void set_file_dialog_for_testing(std::function<FileDialogAnswer()> function) {
  file_dialog_override() = std::move(function);
}

std::size_t message_text_columns(std::string_view line) { return text_columns(line); }

std::string wrap_message_text(const std::string& text, std::size_t width) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    wrap_line(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start), width,
              out);
    if (end == std::string::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

int show_message_box(std::uint32_t flags, const char* title, const std::string& text,
                     const std::vector<MessageBoxButton>& buttons) {
  const std::string message = wrap_message_text(text);
  if (const MessageBoxFunction& function = message_box_override()) {
    return function(flags, title != nullptr ? title : "", message, buttons);
  }
  std::vector<SDL_MessageBoxButtonData> data;
  data.reserve(buttons.size());
  for (const MessageBoxButton& button : buttons) data.push_back({button.flags, button.id, button.text.c_str()});
  SDL_MessageBoxData box{};
  box.flags = flags | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
  box.window = nullptr;
  box.title = title;
  box.message = message.c_str();
  box.numbuttons = static_cast<int>(data.size());
  box.buttons = data.data();
  box.colorScheme = nullptr;
  int pressed = -1;
  // No box once a signal asked to stop: the setup then ends, as every box's
  // caller does without one.
  if (stop_requested()) return -1;
  const SignalsEndTheSetup signals;
  if (stop_requested()) return -1;
  if (!SDL_ShowMessageBox(&box, &pressed)) {
    std::cerr << "Setup: cannot show a dialog (" << SDL_GetError() << ")" << std::endl;
    return -1;
  }
  return pressed;
}

InstallerUi make_dialog_ui() {
  InstallerUi ui;
  const auto setup = std::make_shared<DialogSetup>();
  ui.welcome = [setup](const fs::path& data_folder) { return !setup->quit && dialog_welcome(data_folder); };
  ui.choose_image = [setup]() -> std::optional<fs::path> {
    setup->chosen_patch.reset();
    setup->chosen_storage.reset();
    if (setup->pending_image) {
      setup->chosen_image = std::exchange(setup->pending_image, std::nullopt);
      return setup->chosen_image;
    }
    setup->repeat_patch.reset();
    setup->repeat_storage.reset();
    setup->chosen_image = dialog_choose_image(setup->quit);
    return setup->chosen_image;
  };
  ui.choose_storage = [setup](const fs::path& image, const ImageInfo& info,
                              const fs::path& data_folder) -> std::optional<ImageStorage> {
    if (setup->repeat_storage) {
      setup->chosen_storage = std::exchange(setup->repeat_storage, std::nullopt);
    } else {
      setup->chosen_storage = dialog_choose_storage(image, info, data_folder);
    }
    return setup->chosen_storage;
  };
  ui.choose_patch = [setup](const fs::path& image, const ImageInfo& info,
                            const fs::path& data_folder) -> std::optional<const DiscPatch*> {
    if (setup->repeat_patch) {
      setup->chosen_patch = std::exchange(setup->repeat_patch, std::nullopt);
    } else {
      setup->chosen_patch = dialog_choose_patch(image, info, data_folder);
    }
    return setup->chosen_patch;
  };
  ui.run_task = [](const std::string&, const std::function<void()>& task) { task(); };
  ui.progress = [](const std::string& step, std::uint64_t done, std::uint64_t total) {
    print_progress(step, done, total);
    SDL_PumpEvents();
    // A signal cancels the task (its partial files go), and the setup ends.
    if (stop_requested()) throw InstallCancelled();
  };
  ui.offer_retry = [setup](const InstallError& failure) { return dialog_offer_retry(*setup, failure); };
  ui.finished = dialog_finished;
  return ui;
}

std::unique_ptr<InstallerUi> create_dialog_ui() {
  if (rendering_switched_off()) return nullptr;
  // SDL puts none of its signal handlers: a program that listens for stop
  // requests keeps them (each box is shown under SignalsEndTheSetup), and
  // keeps the hint afterwards too.
  const bool listening = stop_request_handlers_installed();
  const auto restore = [listening] {
    if (!listening) SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
  };
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    restore();
    std::cerr << "Setup: no display for dialogs (" << SDL_GetError() << ")" << std::endl;
    return nullptr;
  }
  auto ui = std::make_unique<InstallerUi>(make_dialog_ui());
  // The video subsystem is held for as long as the front end exists.
  ui->resources = std::shared_ptr<void>(nullptr, [restore](void*) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    restore();
  });
  return ui;
}

InstallerUi setup_screens_ui(std::shared_ptr<ui::SetupScreens> screens) {
  InstallerUi record;
  ui::SetupScreens* state = screens.get();
  record.welcome = [state](const fs::path&) { return state->welcome(); };
  record.choose_image = [state] { return state->choose_image(); };
  const auto view = [](const ImageInfo& info, const fs::path& data_folder) {
    return checked_image_view(info, data_folder);
  };
  record.choose_patch = [state, view](const fs::path&, const ImageInfo& info, const fs::path& data_folder) {
    return state->choose_patch(offered_disc_patches(), view(info, data_folder));
  };
  record.choose_storage = [state, view](const fs::path&, const ImageInfo& info,
                                        const fs::path& data_folder) -> std::optional<ImageStorage> {
    const std::optional<ui::StorageChoice> choice = state->choose_storage(view(info, data_folder));
    if (!choice) return std::nullopt;
    return *choice == ui::StorageChoice::copy ? ImageStorage::copy : ImageStorage::in_place;
  };
  record.run_task = [state](const std::string& title, const std::function<void()>& task) {
    state->run_task(title, task);
  };
  record.progress = [state](const std::string& step, std::uint64_t done, std::uint64_t total) {
    // The console line first, outside the screens' lock.
    print_progress(step, done, total);
    if (state->report(step, done, total)) throw InstallCancelled();
  };
  record.offer_retry = [state](const InstallError& failure) {
    const ui::SetupFailure where = failure.problem == InstallProblem::space         ? ui::SetupFailure::space
                                   : failure.problem == InstallProblem::data_folder ? ui::SetupFailure::data_folder
                                                                                    : ui::SetupFailure::file;
    return state->offer_retry(failure.what(), where);
  };
  record.finished = [state](const fs::path&, const std::string& leftover) { return state->finished(leftover); };
  record.resources = std::move(screens);
  return record;
}

std::unique_ptr<InstallerUi> make_setup_screens() {
  if (rendering_switched_off()) return nullptr;
  // The window comes up as the settings say (the Video page's window size),
  // as the game's own would: setting up again from a small window keeps it
  // small.
  install_settings_services();
  install_ui_services();
  if (!ui::setup_screens_available()) return nullptr;
  return std::make_unique<InstallerUi>(setup_screens_ui(std::make_shared<ui::SetupScreens>()));
}

std::unique_ptr<InstallerUi> create_installer_ui() {
  // The setup pages in the game window; the message boxes when no window can
  // be made.
  if (std::unique_ptr<InstallerUi> pages = make_setup_screens()) return pages;
  return create_dialog_ui();
}

bool report_setup_problem(const std::string& title, const std::string& message, bool offer_setup) {
  std::cerr << title << ": " << message << std::endl;
  ui::ProblemAnswer answer = 0;
  if (!rendering_switched_off()) {
    install_settings_services();
    install_ui_services();
    answer = ui::run_problem(title, message, offer_setup);
  }
  if (answer == 2) return true;
  if (answer == 1) return false;
  // No page could be shown: a message box asks instead.
  return show_problem_box(title, message, offer_setup);
}

void show_box_if_display(const std::string& title, const std::string& message, const std::string& at_signal) {
  if (rendering_switched_off()) return;
  box_signal_words.store(&at_signal);
  struct Forget {
    ~Forget() { box_signal_words.store(nullptr); }
  } forget;
  if (!message_box_override()) {
    // No display: SDL cannot say more than that, and the caller has said
    // the text already.
    const bool listening = stop_request_handlers_installed();
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    const bool video = SDL_InitSubSystem(SDL_INIT_VIDEO);
    if (!listening) SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    if (!video) return;
    show_message_box(SDL_MESSAGEBOX_ERROR, title.c_str(), message, {{0, "Quit", 3}});
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return;
  }
  show_message_box(SDL_MESSAGEBOX_ERROR, title.c_str(), message, {{0, "Quit", 3}});
}

bool show_problem_box(const std::string& title, const std::string& message, bool offer_setup) {
  if (rendering_switched_off()) return false;
  if (offer_setup) {
    return show_message_box(SDL_MESSAGEBOX_ERROR, title.c_str(), message,
                            {{1, "Set up again...", 1}, {0, "Quit", 2}}) == 1;
  }
  show_message_box(SDL_MESSAGEBOX_ERROR, title.c_str(), message, {{0, "Quit", 3}});
  return false;
}

}  // namespace velmora::install
