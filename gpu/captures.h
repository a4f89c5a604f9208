#pragma once

// Picture files: the 24-bit BMP writer of window and frame captures, the
// console report of a window capture, and the names of F12 screenshots.

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::gpu {

// Writes width x height pixels of 4 bytes (rows top to bottom; R, G, B, A,
// or B, G, R, A with bgra) as an uncompressed 24-bit BMP, rows bottom-up and
// padded to 4 bytes, alpha dropped. The whole file is built in memory and
// written under the name plus ".part", then moved over the path. False when
// the file cannot be written, or for a zero size.
bool write_bmp(const std::filesystem::path& path, const std::uint32_t* pixels, std::uint32_t width,
               std::uint32_t height, bool bgra);

// "[render] window WxH -> path" when ok, else "[render] cannot write path",
// on standard output.
void report_window_capture(bool ok, const std::string& path, std::uint32_t width, std::uint32_t height);

// The next screenshot name in folder for a time stamp:
// "screenshot-<stamp>.png", else "-1", "-2", ... before ".png", skipping
// names where anything exists and the name last handed out.
std::filesystem::path next_screenshot_path(const std::filesystem::path& folder, const std::string& stamp,
                                           const std::string& last);

}  // namespace velmora::gpu
