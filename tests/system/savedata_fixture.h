#pragma once

// Set-up of the savedata utility tests: the kernel and a registrar over the
// full NID list (the kernel tests' fixture), the utility registered on a
// temporary memory stick, a request block in guest memory, a fixed time zone,
// and a double of the desktop UI that keeps what it is shown.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "kernel/services_fixture.h"
#include "save_test_support.h"
#include "system/dialog_ui.h"
#include "system/register_system.h"
#include "system/savedata.h"

namespace velmora::test {

namespace fs = std::filesystem;
using tandril::u32;
namespace block = savedata_block;

inline constexpr u32 kParams = 0x08A00000;  // the request block (0x600 bytes)
inline constexpr u32 kBuffer = 0x08A10000;  // the data buffer
inline constexpr u32 kNameList = 0x08A20000;
inline constexpr u32 kRecords = 0x08A30000;  // listing and size records
inline constexpr u32 kEntries = 0x08A31000;
inline constexpr u32 kStubs = 0x08B00000;       // import stubs of the fake thread
inline constexpr u32 kThreadEntry = 0x08C00000;  // its steps

// What the UI double was shown.
struct ShownChoice {
  ChoiceRequest request;
  ChoiceCompletion completion;
};

class SavedataTest : public tandril::test::ServicesTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    ServicesTest::SetUp();
    ms0 = scratch.path / "ms0";
    register_utility(*registrar, ms0);
    memory().zero(kParams, 0x600);
    start_main(kThreadEntry);
  }

  // Runs the calls as a fake guest thread: each (function, arguments) goes
  // through an import stub and returns to a step that records
  // "<function>=<v0>". Answers the records.
  std::vector<std::string> run_thread(const std::vector<std::pair<std::string, std::vector<u32>>>& calls) {
    std::map<std::string, u32> stubs;
    u32 pc = kThreadEntry;
    for (const auto& [name, args] : calls) {
      auto [it, added] = stubs.try_emplace(name, kStubs + 16 * static_cast<u32>(stubs.size()));
      if (added) bind_import(it->second, "sceUtility", name);
      const u32 stub = it->second;
      const u32 back = pc + 4;
      const u32 next = pc + 8;
      on(pc, [stub, args, back](tandril::AllegrexContext& c) {
        unsigned r = tandril::reg::a0;
        for (const u32 value : args) c.gpr[r++] = value;
        c.gpr[tandril::reg::ra] = back;
        c.pc = stub;
      });
      on(back, [name, next](tandril::AllegrexContext& c) {
        tandril::test::events().push_back(name.substr(std::string("sceUtilitySavedata").size()) + "=" +
                                          hex_u32(c.gpr[tandril::reg::v0]));
        c.pc = next;
      });
      pc = next;
    }
    on(pc, [this](tandril::AllegrexContext&) { runtime->stop("test done"); });
    run(10000);
    EXPECT_EQ(runtime->stop_message(), "test done");
    return tandril::test::events();
  }

  // A block for mode with the game, save and file names.
  void set_block(u32 mode, const std::string& game, const std::string& save, const std::string& file = "F") {
    memory().zero(kParams, 0x600);
    memory().store32(kParams + block::kSize, 0x600);
    memory().store32(kParams + block::kMode, mode);
    put_string(kParams + block::kGameName, game);
    put_string(kParams + block::kSaveName, save);
    put_string(kParams + block::kFileName, file);
    memory().store32(kParams + block::kBuffer, kBuffer);
  }
  void set_list(const std::vector<std::string>& names) {
    memory().zero(kNameList, 20 * (names.size() + 1));
    for (std::size_t i = 0; i < names.size(); ++i) put_string(kNameList + 20 * static_cast<u32>(i), names[i]);
    memory().store32(kParams + block::kNameList, kNameList);
  }
  u32 word(u32 address) { return memory().read32(address); }
  u32 result() { return word(kParams + block::kResult); }
  std::string text(u32 address, u32 limit = 64) { return tandril::read_guest_string(memory(), address, limit); }

  u32 init_start() { return call("sceUtility", "sceUtilitySavedataInitStart", {kParams}); }
  u32 get_status() { return call("sceUtility", "sceUtilitySavedataGetStatus"); }
  u32 update() { return call("sceUtility", "sceUtilitySavedataUpdate"); }
  u32 shutdown_start() { return call("sceUtility", "sceUtilitySavedataShutdownStart"); }

  // A save of game + save holding data, written through the store.
  void put_save(const std::string& game, const std::string& save, const std::string& data,
                const std::string& detail = "Chapter 2") {
    SaveContent content;
    content.data.assign(data.begin(), data.end());
    content.title = "Farrow";
    content.savedata_title = "Moskel World";
    content.detail = detail;
    std::string error;
    ASSERT_TRUE(write_save(ms0, {game, save, "F"}, content, error)) << error;
  }

  // Installs the UI double; what it is shown lands in shown.
  void install_ui_double() {
    DialogUi ui;
    ui.show_choice = [this](ChoiceRequest&& request, ChoiceCompletion&& completion) {
      // A choice still open is ended first, as the UI does.
      if (!shown.empty() && shown.back().completion) {
        ChoiceCompletion open = std::move(shown.back().completion);
        shown.back().completion = nullptr;
        open(std::nullopt);
      }
      shown.push_back({std::move(request), std::move(completion)});
      return true;
    };
    install_dialog_ui(std::move(ui));
  }

  // Calls the open chooser's completion once, as the UI does.
  void answer(std::optional<std::size_t> row) {
    ASSERT_FALSE(shown.empty());
    ChoiceCompletion completion = std::move(shown.back().completion);
    shown.back().completion = nullptr;
    ASSERT_TRUE(static_cast<bool>(completion));
    completion(row);
  }

  testing_support::ScratchDir scratch;
  fs::path ms0;
  std::vector<ShownChoice> shown;
};

// Standard error of what runs inside.
template <typename F>
std::string error_of(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace velmora::test
