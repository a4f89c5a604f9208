/*
 * Turns each diagnostic text into one escaped line, sends it to standard error when it is a notice
 * or tracing is on, and keeps it in a bounded ring. The tagged helpers build the line and hand it
 * to the single sink, which asks for the tracing flag as it writes. That flag is an atomic outside
 * the sink's mutex, read from the environment at first use unless it was set before.
 */
#include "adhoc/adhoc_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/env.h"

namespace velmora::adhoc {
namespace {

// 0: not read yet; 1: off; 2: on.
std::atomic<int> tracing_state{0};

bool read_tracing_switch() {
  const char* value = nullptr;
  try {
    value = env_value("TRACE_ADHOC");
  } catch (...) {
    return false;  // no game profile yet: no prefix to read the switch under
  }
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// Control bytes and DEL as \xNN; everything else as it is.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // A plain char may be signed, and a UTF-8 byte such as 0xC3 would then be negative and pass
    // for a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      // The high half comes first: byte 0x1B becomes \x1b.
      out += digits[byte >> 4];
      out += digits[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::string time_stamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto since_second = now - std::chrono::system_clock::from_time_t(seconds);
  long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_second).count();
  // to_time_t may round instead of truncating, which can make the difference negative; the clamp
  // keeps the field at three digits.
  if (millis < 0) millis = 0;
  if (millis > 999) millis = 999;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return text;
}

}  // namespace

std::string escape_adhoc_text(std::string_view text) { return escaped(text); }

AdhocLog& AdhocLog::instance() {
  static AdhocLog* log = new AdhocLog();  // never destroyed: threads may write until exit
  return *log;
}

void AdhocLog::write(std::string_view text, bool notice) {
  const std::string line = escaped(text);
  const std::lock_guard lock(mutex_);
  // The mutex is held here and is not recursive, so the flag check must not log a line itself.
  if (notice || adhoc_tracing_enabled()) {
    std::string out = line;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }
  ring_.push_back(time_stamp() + line);
  while (ring_.size() > kRingLines) ring_.pop_front();
}

std::vector<std::string> AdhocLog::lines() const {
  const std::lock_guard lock(mutex_);
  return std::vector<std::string>(ring_.begin(), ring_.end());
}

void AdhocLog::clear() {
  const std::lock_guard lock(mutex_);
  ring_.clear();
}

void log_adhoc(std::string_view text) {
  std::string line = "[adhoc] ";
  line += text;
  AdhocLog::instance().write(line, true);
}

void log_adhoc_net(std::string_view text) {
  std::string line = "[adhoc-net] ";
  line += text;
  AdhocLog::instance().write(line, false);
}

bool adhoc_tracing_enabled() {
  int state = tracing_state.load(std::memory_order_acquire);
  if (state == 0) {
    const int read = read_tracing_switch() ? 2 : 1;
    // A concurrent set_adhoc_tracing wins over the first read.
    tracing_state.compare_exchange_strong(state, read, std::memory_order_acq_rel);
    // A successful exchange leaves state at 0, so the settled value has to be loaded again.
    state = tracing_state.load(std::memory_order_acquire);
  }
  return state == 2;
}

void set_adhoc_tracing(bool on) {
  tracing_state.store(on ? 2 : 1, std::memory_order_release);
  log_adhoc(on ? "tracing on" : "tracing off");
}

void reset_adhoc_log() {
  tracing_state.store(0, std::memory_order_release);
  AdhocLog::instance().clear();
}

}  // namespace velmora::adhoc
