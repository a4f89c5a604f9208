#pragma once

#include <filesystem>

namespace velmora {

// The per-user preference folder for an organisation and application word,
// created when missing. Throws tandril::Error "Cannot determine the user data
// directory: " and the reason when there is none.
std::filesystem::path user_preference_path(const char* org, const char* app);

}  // namespace velmora
