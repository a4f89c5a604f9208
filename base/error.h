#pragma once

#include <stdexcept>
#include <string>

namespace tandril {

// A failure inside the runtime or the HLE layers. The text is one complete
// English sentence that reaches the user unchanged.
struct Error : std::runtime_error {
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tandril
