#pragma once

// The check that a writer never writes through a link planted where it
// writes. A row names a writer, the files it writes (each with the temporary
// suffix it writes first, or none for a file streamed at its own name) and a
// function that runs it on a folder. The check runs the writer three times
// on a fresh folder: with links at every temporary name, with links at every
// final name, both pointing at files outside the folder, and with dangling
// links at every name. Each time, the files the links point at must keep
// their bytes and a dangling link's target must not come into being: the
// writer either refused or replaced the link itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::testing_support {

struct PlantedFile {
  std::filesystem::path name;    // relative to the writer's folder
  std::string temporary_suffix;  // ".part", ".partial", ".tmp"; empty: streamed at its name
};

struct PlantedLinkWriter {
  std::string name;
  std::vector<PlantedFile> files;
  // Runs the writer on the folder (created, with the parents of every file).
  std::function<void(const std::filesystem::path& folder)> write;
};

inline std::string planted_link_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs one writer over the three plantings under scratch (a folder of the
// test's own, emptied here).
inline void expect_planted_links_left_alone(const PlantedLinkWriter& writer, const std::filesystem::path& scratch) {
  namespace fs = std::filesystem;
  enum class Planting { temporary_names, final_names, dangling };
  for (const Planting planting : {Planting::temporary_names, Planting::final_names, Planting::dangling}) {
    const char* label = planting == Planting::temporary_names ? "links at the temporary names"
                        : planting == Planting::final_names   ? "links at the final names"
                                                              : "dangling links";
    SCOPED_TRACE(writer.name + ", " + label);
    fs::remove_all(scratch);
    const fs::path folder = scratch / "folder";
    const fs::path outside = scratch / "outside";
    fs::create_directories(folder);
    fs::create_directories(outside);

    struct Plant {
      fs::path link;
      fs::path target;
      std::string bytes;  // empty for a dangling link
    };
    std::vector<Plant> plants;
    for (const PlantedFile& file : writer.files) {
      fs::create_directories((folder / file.name).parent_path());
      std::vector<fs::path> names;
      if (planting != Planting::final_names && !file.temporary_suffix.empty()) {
        names.push_back(fs::path(folder / file.name) += file.temporary_suffix);
      }
      if (planting != Planting::temporary_names) names.push_back(folder / file.name);
      for (const fs::path& link : names) {
        if (fs::is_symlink(fs::symlink_status(link))) continue;  // named twice
        Plant plant{link, outside / ("victim-" + std::to_string(plants.size())), {}};
        if (planting != Planting::dangling) {
          plant.bytes = "a file the writer must not touch: " + link.filename().string();
          std::ofstream(plant.target, std::ios::binary) << plant.bytes;
        }
        fs::create_symlink(plant.target, link);
        plants.push_back(std::move(plant));
      }
    }
    if (plants.empty()) continue;

    writer.write(folder);

    for (const Plant& plant : plants) {
      std::error_code error;
      if (plant.bytes.empty()) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(plant.target, error)))
            << plant.link << " was followed: its target " << plant.target << " came into being";
      } else {
        EXPECT_EQ(planted_link_read(plant.target), plant.bytes) << plant.link << " was written through";
      }
      // The writer left the link alone (it refused) or replaced the link
      // itself; either way the link, if still there, still points outside.
      if (fs::is_symlink(fs::symlink_status(plant.link, error))) {
        EXPECT_EQ(fs::read_symlink(plant.link, error), plant.target) << plant.link;
      }
    }
  }
  fs::remove_all(scratch);
}

}  // namespace velmora::testing_support
