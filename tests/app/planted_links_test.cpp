// Every writer of the program against links planted where it writes: at its
// temporary names, at its final names, and dangling. The file a link points
// at keeps its bytes and a dangling link's target never comes into being;
// the writer refuses or replaces the link itself. (The pipeline cache files,
// the texture dumper's images and the guest's memory-stick files have rows of
// their own beside their fixtures, in tests/gpu, tests/texpack and
// tests/kernel; the log, the setup's files and the code-hash dump have their
// own link cases in this folder.)

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "adhoc/adhoc_report.h"
#include "app/memory_tools.h"
#include "app/settings_ini.h"
#include "core/guest_memory.h"
#include "core/overlays.h"
#include "core/runtime.h"
#include "gpu/captures.h"
#include "kernel/io/io_state.h"
#include "kernel/system/module_manager.h"
#include "media/audio_output.h"
#include "net/inet_state.h"
#include "planted_links.h"
#include "system/save_management.h"
#include "system/save_store.h"
#include "test_support.h"
#include "texpack/png_image.h"
#include "texpack/texture_dumper.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing_support::PlantedLinkWriter;

// Runs f with standard output and standard error captured (writers that
// refuse say so there).
template <typename F>
void planted_links_quietly(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // An exception that leaves f would skip the two calls below and keep the captures open, so that
  // the next capture fails; calls that may throw on refusal are therefore caught inside the
  // function passed in.
  f();
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
}

void planted_links_set(const std::string& name, const fs::path& value) {
  ::setenv(("FARROW_" + name).c_str(), value.c_str(), 1);
}

SaveContent planted_links_save(const std::string& data) {
  SaveContent content;
  content.data.assign(data.begin(), data.end());
  content.title = "Farrow";
  // These are only the first four bytes of a PNG signature. An icon is needed so that the save
  // writes ICON0.PNG, a name the table lists.
  content.icon0 = {0x89, 'P', 'N', 'G'};
  return content;
}

const std::uint8_t kPlantedLinksPixels[4] = {10, 20, 30, 40};

// Each row pairs a writer with the names it uses under a folder: the final name and the suffix of
// its temporary name, empty where none is listed. Both tests walk this table, so a new writer
// needs one row to get both checks.
std::vector<PlantedLinkWriter> planted_link_writers() {
  // The time is fixed because the ad hoc report's name is derived from it: the row and the writer
  // must arrive at the same name.
  const std::time_t report_time = 1'700'000'000;
  tandril::LoadedModule module;
  module.name = "linked";
  module.base = 0x08900000;
  module.start_function = 0x08900010;
  module.stub_ranges = {{0x10, 0x20}};
  // The stem comes from the same module and the same 0x1234 that the writer passes later, so the
  // row names the files really written. The writers run after this function has returned, which is
  // why the module is captured by value.
  const std::string module_stem = tandril::module_dump_stem(module, 0x1234);
  const fs::path save = fs::path("ms0") / "PSP" / "SAVEDATA" / "TQWZ73461";
  const fs::path previous = fs::path("ms0") / "PSP" / "SAVEDATA" / ".previous" / "TQWZ73461";
  return {
      {"settings.ini",
       {{"settings.ini", ".part"}},
       [](const fs::path& folder) {
         // A refusal may come as an exception, and what counts here is the state of the folder
         // afterwards. A failure without links is still noticed, since the other test then misses
         // the file.
         try {
           write_settings_ini(folder, {{"video.msaa", "2"}});
         } catch (const std::exception&) {
         }
       }},
      {"PNG screenshot",
       {{"shot.png", ".part"}},
       [](const fs::path& folder) { write_png_rgba(folder / "shot.png", kPlantedLinksPixels, 1, 1, true, true); }},
      {"BMP capture",
       {{"capture.bmp", ".part"}},
       [](const fs::path& folder) {
         const std::uint32_t pixel = 0xFF102030;
         gpu::write_bmp(folder / "capture.bmp", &pixel, 1, 1, false);
       }},
      {"texture dump header",
       {{"textures.ini", ".part"}},
       [](const fs::path& folder) { TextureDumper::start(folder).reset(); }},
      {"RAM dump",
       {{"0.bin", ".part"}},
       [](const fs::path& folder) {
         ::setenv("FARROW_DUMP_RAM", (folder.string() + ":1").c_str(), 1);
         // The tools keep state between calls, so they are reset once the folder has changed. A
         // single flip with a spacing of 1 is numbered 0 and gives 0.bin.
         reset_memory_tools();
         tandril::Runtime runtime(0x02000000);
         planted_links_quietly([&] { run_memory_tools(runtime); });
       }},
      {"camera search report",
       {{"camera.txt", ".part"}},
       [](const fs::path& folder) {
         ::setenv("FARROW_FIND_CAMERA", "", 1);
         planted_links_set("FIND_CAMERA_OUT", folder / "camera.txt");
         reset_memory_tools();
         tandril::Runtime runtime(0x02000000);
         gpu::CameraProbe probe;
         // One flip with a valid probe has to be enough to bring camera.txt into being; the test
         // without links relies on it.
         probe.valid = 1;
         planted_links_quietly([&] { run_memory_tools_with_probe(runtime, &probe); });
       }},
      {"overlay dump",
       {{"overlay_08A00000.bin", ".part"}},
       [](const fs::path& folder) {
         planted_links_set("DUMP_OVERLAYS", folder);
         tandril::GuestMemory memory(0x02000000);
         memory.store32(0x08A00000, 0x12345678);
         planted_links_quietly([&] {
           try {
             // The start address gives the file name listed in this row, overlay_08A00000.bin; the
             // range spans 256 bytes.
             tandril::dump_overlay(memory, 0x08A00000, 0x08A00100);
           } catch (const std::exception&) {
           }
         });
       }},
      {"module dump",
       {{module_stem + ".bin", ".part"}, {module_stem + ".entry", ".part"}, {module_stem + ".stubs", ".part"}},
       [module](const fs::path& folder) {
         planted_links_set("DUMP_MODULES", folder);
         const std::vector<std::uint8_t> code(64, 0x11);
         planted_links_quietly([&] {
           try {
             tandril::dump_module_code(module, code, 0x1234);
           } catch (const std::exception&) {
           }
         });
       }},
      {"WAV dump",
       {{"mix.wav", ""}},
       [](const fs::path& folder) {
         planted_links_set("AUDIO_DUMP", folder / "mix.wav");
         ::setenv("FARROW_NO_AUDIO", "1", 1);
         reset_audio_output();
         planted_links_quietly([] {
           audio_output().open();
           close_audio_output();
         });
       }},
      {"packet capture",
       {{"net.capture", ""}},
       [](const fs::path& folder) {
         planted_links_set("NET_CAPTURE", folder / "net.capture");
         reset_inet_state();
         const std::uint8_t bytes[3] = {1, 2, 3};
         capture_packet(1, '>', "127.0.0.1:80", bytes, sizeof bytes);
         reset_inet_state();
       }},
      {"guest memory-stick file",
       {{"ms0/DATA.BIN", ""}},
       [](const fs::path& folder) {
         // The guest's own files are written in place, as the PSP does.
         tandril::reset_io_state();
         // The guest path ms0:/DATA.BIN is resolved below this root and so lands on the row's
         // ms0/DATA.BIN. The root is shared state, hence the reset before and after.
         tandril::io_state().ms0_root = folder / "ms0";
         planted_links_quietly([] {
           tandril::io_open("ms0:/DATA.BIN", tandril::kIoFlagRead | tandril::kIoFlagWrite | tandril::kIoFlagCreate |
                                                 tandril::kIoFlagTruncate);
         });
         tandril::reset_io_state();
       }},
      {"ad hoc report",
       {{adhoc::adhoc_report_name(report_time), ""}},
       [report_time](const fs::path& folder) { adhoc::write_adhoc_report_file(folder, "report\n", report_time); }},
      {"save and its previous copy",
       {{save / "F", ".tmp"},
        {save / "F", ".old.tmp"},
        {save / "PARAM.SFO", ".tmp"},
        {save / "PARAM.SFO", ".old.tmp"},
        {save / "ICON0.PNG", ".tmp"},
        {save / "ICON0.PNG", ".old.tmp"},
        {previous / "F", ".tmp"},
        {previous / "PARAM.SFO", ".tmp"},
        {save.parent_path() / ".commit.TQWZ73461", ""},
        {save.parent_path() / ".commit-part.TQWZ73461", ""}},
       [](const fs::path& folder) {
         const SaveRequest request{"TQWZ73461", "", "F"};
         std::string error;
         planted_links_quietly([&] {
           write_save(folder / "ms0", request, planted_links_save("first"), error);
           // Only a second write finds an earlier save to keep, so without it the copy below
           // .previous would not exist.
           write_save(folder / "ms0", request, planted_links_save("second"), error);
         });
       }},
      {"save backup",
       {{"ms0/PSP/SAVEDATA/TQWZ73461/PARAM.SFO", ""}, {"backup/TQWZ73461", ""}, {"backup/.TQWZ73461.partial", ""}},
       [](const fs::path& folder) {
         // The save itself is written first (the link at its PARAM.SFO is
         // replaced), then backed up.
         std::string error;
         planted_links_quietly([&] {
           write_save(folder / "ms0", {"TQWZ73461", "", "F"}, planted_links_save("saved"), error);
           back_up_saves(folder / "ms0", folder / "backup", true);
         });
       }},
  };
}

TEST(PlantedLinks, NoWriterWritesThroughALinkAtAnyOfItsNames) {
  testing_support::TempDir dir;
  for (const PlantedLinkWriter& writer : planted_link_writers()) {
    testing_support::expect_planted_links_left_alone(writer, dir.path / "writer");
  }
}

TEST(PlantedLinks, TheWritersStillWriteTheirFiles) {
  // The same table without links: each writer leaves its files in place and
  // nothing under a temporary name.
  testing_support::TempDir dir;
  for (const PlantedLinkWriter& writer : planted_link_writers()) {
    SCOPED_TRACE(writer.name);
    const fs::path folder = dir.path / "plain";
    // The folder is emptied for each writer, so a file left by the row before cannot pass for this
    // one's.
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const testing_support::PlantedFile& file : writer.files) {
      fs::create_directories((folder / file.name).parent_path());
    }
    writer.write(folder);
    for (const testing_support::PlantedFile& file : writer.files) {
      // Entries with .old.tmp repeat a final name that another entry of the row covers, and names
      // starting with a dot are working names that need not remain. Only the last part of the path
      // is looked at, so the files below .previous are still checked.
      if (file.temporary_suffix == ".old.tmp" || file.name.filename().string().starts_with(".")) continue;
      EXPECT_TRUE(fs::exists(folder / file.name)) << file.name;
      if (!file.temporary_suffix.empty()) {
        // symlink_status does not follow links, so even a dangling link at the temporary name
        // would count as present. The suffix is appended without a separator: settings.ini becomes
        // settings.ini.part.
        EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(folder / file.name) += file.temporary_suffix)))
            << file.name;
      }
    }
  }
}

}  // namespace
}  // namespace velmora
