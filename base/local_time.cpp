#include "base/local_time.h"

#include <ctime>

namespace velmora {

std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  const auto moment = static_cast<std::time_t>(seconds);
  // localtime_r need not look at TZ again; tzset does, and is cheap when it
  // has not changed.
  ::tzset();
  std::tm local{};
  if (::localtime_r(&moment, &local) == nullptr) return {};
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &local);
  return std::string(buffer, length);
}

std::string backup_timestamp(std::chrono::system_clock::time_point time) {
  return format_local_time(time, "%Y-%m-%d_%H-%M-%S");
}

}  // namespace velmora
