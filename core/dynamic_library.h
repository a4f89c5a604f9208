#pragma once

// Host dynamic libraries (overlay libraries): opened by absolute path only, so
// that neither the library search path nor the working directory can supply
// native code, resolved at once and kept local to the handle.

#include <filesystem>
#include <string>

namespace tandril {

// Opens the library at path with RTLD_NOW | RTLD_LOCAL. A relative path is
// refused. On failure answers null and sets error to the host's reason.
void* open_dynamic_library(const std::filesystem::path& path, std::string& error);

// The address of the exported symbol, or null when the library has none.
void* find_library_symbol(void* library, const char* name);

}  // namespace tandril
