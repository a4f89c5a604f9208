#pragma once

// A disk that fails one sync with an I/O error once the new files are in
// place: the n-th sync (of a folder, or of a file) after the rename of a file
// or folder of a given name, through the file-fault seam of
// base/part_file.h. One at a time; the seam is set for the object's life.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/part_file.h"

namespace velmora::testing_support {

class FailingSyncAfterRename {
 public:
  FailingSyncAfterRename(std::string after, int nth) {
    state() = State{std::move(after), nth};
    set_file_fault(&step);
  }
  ~FailingSyncAfterRename() { set_file_fault(nullptr); }
  FailingSyncAfterRename(const FailingSyncAfterRename&) = delete;
  FailingSyncAfterRename& operator=(const FailingSyncAfterRename&) = delete;

  // Whether the sync came, and failed.
  bool failed() const { return state().renamed && state().syncs >= state().nth; }

 private:
  struct State {
    std::string after;
    int nth = 0;
    bool renamed = false;
    int syncs = 0;
  };
  static State& state() {
    static State current;
    return current;
  }
  static std::error_code step(FileStep kind, const std::filesystem::path& path) {
    State& current = state();
    if (kind == FileStep::rename && path.filename() == current.after) {
      current.renamed = true;
      current.syncs = 0;
    } else if (kind == FileStep::sync && current.renamed && ++current.syncs == current.nth) {
      return std::make_error_code(std::errc::io_error);
    }
    return {};
  }
};

}  // namespace velmora::testing_support
