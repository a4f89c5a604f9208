#include "core/dynamic_library.h"

#include <dlfcn.h>

#include "base/bounded_read.h"

namespace tandril {

void* open_dynamic_library(const std::filesystem::path& path, std::string& error) {
  if (!path.is_absolute()) {
    error = "the path is not absolute";
    return nullptr;
  }
  // The loader would wait for ever on a FIFO: only a regular file is handed
  // to it. (It opens the path itself; the program's folders are the user's.)
  if (const velmora::RegularFile file = velmora::open_regular_file(path);
      file.refusal == velmora::FileRefusal::not_regular || file.refusal == velmora::FileRefusal::folder) {
    error = file.problem;
    return nullptr;
  }
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    error = reason != nullptr ? reason : "unknown error";
  }
  return handle;
}

void* find_library_symbol(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  return dlsym(library, name);
}

}  // namespace tandril
