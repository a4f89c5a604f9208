#pragma once

// Local wall-clock time as text, for names of files and folders that carry
// the moment they were made.

#include <chrono>
#include <string>

namespace velmora {

// The local time of the moment formatted with strftime's pattern (at most
// 31 characters); empty when the local time cannot be found.
std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern);

// Local time as "2026-03-07_09-05-33", fit for a file or folder name: backup
// folders and screenshot names.
std::string backup_timestamp(std::chrono::system_clock::time_point time);

}  // namespace velmora
