/*
 * Keeps the shared network record and the packet capture, and turns host errors and addresses into
 * numbers and text. finish_net_call ends a handler's call: it builds a trace line only while the
 * trace is on, then sets the guest's result. capture_packet opens its file at the first call and
 * appends one flushed line a packet. Both the record and the capture live in function-local
 * statics, which reset_inet_state closes and puts back to their defaults.
 */
#include "net/inet_state.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/clock.h"
#include "base/env.h"
#include "base/hex.h"
#include "base/part_file.h"
#include "base/switches.h"
#include "kernel/threads/kernel.h"

namespace velmora {
namespace {

bool read_trace_switch() {
  const char* value = env_value("TRACE_NET");
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

// The capture file, opened by the first capture_packet call.
struct CaptureFile {
  // Set at the first capture_packet call even when no path is given or the open fails, so the
  // attempt is made once and not again for each packet.
  bool started = false;
  std::FILE* file = nullptr;
  // Apart from started, because time counts from the first record written and not from the opening
  // of the file.
  bool origin_set = false;
  tandril::TimePoint origin{};
};

CaptureFile& capture_file() {
  static CaptureFile instance;
  return instance;
}

// The capture holds request bodies and cookies: only the user may read it.
// It is created afresh (what stood at the path, a link included, is removed
// first, never written through) and written as the run goes.
std::FILE* open_capture(const char* path) {
  const int fd = create_part_file(path, false, S_IRUSR | S_IWUSR);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "w");
  // fdopen takes the descriptor over only when it succeeds; after a failure it still has to be
  // closed here.
  if (file == nullptr) ::close(fd);
  return file;
}

// Ten zero bytes and then FF FF mark a mapped address; the IPv4 part is the four bytes that
// follow.
bool is_mapped_ipv4(const sockaddr_in6& address) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(address.sin6_addr.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// An IPv4-mapped IPv6 address whose IPv4 part is not 0.0.0.0: shown as IPv4.
bool shown_as_ipv4(const sockaddr_in6& address) {
  const std::uint8_t* bytes = address.sin6_addr.s6_addr;
  return is_mapped_ipv4(address) && (bytes[12] | bytes[13] | bytes[14] | bytes[15]) != 0;
}

// Copies the bytes out instead of casting the pointer, which keeps clear of aliasing rules. T must
// fit in sockaddr_storage, and the caller checks ss_family first.
template <typename T>
T as(const HostSockAddr& address) {
  T out;
  std::memcpy(&out, &address.storage, sizeof out);
  return out;
}

std::string dotted(const std::uint8_t* bytes) {
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}

}  // namespace

// Callers share this one object by reference. A reset assigns to it in place, so the reference
// stays good, but iterators and pointers into its maps do not.
InetState& inet_errno_state() {
  static InetState state;
  return state;
}

// By condition, never by number: the host's and the guest's C libraries number
// their errors differently, and the same number can mean different things.
std::uint32_t psp_errno_from_host(int host_error) {
  switch (host_error) {
    case EINTR: return 4;
    case EBADF: return 9;
    case EACCES: return 13;
    case EFAULT: return 14;
    case EINVAL: return 22;
    case EAGAIN: return 11;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two numbers differ, since equal ones would be a duplicate case
    // label.
    case EWOULDBLOCK: return 11;
#endif
    // On a Linux host this is 115, which the guest would read as ENETDOWN if it passed unchanged.
    case EINPROGRESS: return 119;
    case EALREADY: return 120;
    case ENOTSOCK: return 108;
    case EDESTADDRREQ: return 121;
    case EMSGSIZE: return 122;
    case EPROTOTYPE: return 107;
    case ENOPROTOOPT: return 109;
    case EPROTONOSUPPORT: return 123;
    case EOPNOTSUPP: return 95;
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP: return 95;
#endif
    case EAFNOSUPPORT: return 106;
    case EADDRINUSE: return 112;
    case EADDRNOTAVAIL: return 125;
    case ENETDOWN: return 115;
    case ENETUNREACH: return 114;
    case ENETRESET: return 126;
    case ECONNABORTED: return 113;
    case ECONNRESET: return 104;
    case ENOBUFS: return 105;
    case EISCONN: return 127;
    case ENOTCONN: return 128;
    case ESHUTDOWN: return 110;
    case ETIMEDOUT: return 116;
    case ECONNREFUSED: return 111;
    case EHOSTDOWN: return 117;
    case EHOSTUNREACH: return 118;
    default: return static_cast<std::uint32_t>(host_error);
  }
}

void finish_net_call(tandril::AllegrexContext& ctx, std::string_view name, std::uint32_t argument_count,
                     std::uint32_t result, std::string_view extra) {
  // net_trace checks the switch again; asking here spares building the text when the trace is off.
  if (net_tracing_enabled()) {
    std::string line(name);
    line += '(';
    line += format_call_args(ctx, argument_count);
    line += ") = ";
    line += hex_u32(result);
    if (!extra.empty()) {
      line += ' ';
      line += extra;
    }
    // The guest's return address shows where in the guest the call came from.
    line += " ra=";
    line += hex_u32(ctx.gpr[tandril::reg::ra]);
    net_trace(line);
  }
  tandril::Kernel::instance().set_return(ctx, result);
}

bool net_tracing_enabled() {
  static CachedSwitch<bool> trace(&read_trace_switch);
  return trace.get();
}

void net_trace(std::string_view line) {
  if (!net_tracing_enabled()) return;
  std::string text = "[net] ";
  text += line;
  text += '\n';
  std::cerr << text << std::flush;
}

void capture_packet(std::uint32_t socket_id, char direction, std::string_view peer, const std::uint8_t* bytes,
                    std::size_t length) {
  CaptureFile& capture = capture_file();
  if (!capture.started) {
    capture.started = true;
    const char* path = env_value("NET_CAPTURE");
    if (path != nullptr && path[0] != '\0') capture.file = open_capture(path);
  }
  if (capture.file == nullptr) return;
  const tandril::TimePoint now = tandril::steady_now();
  if (!capture.origin_set) {
    capture.origin_set = true;
    capture.origin = now;
  }
  const long long nanoseconds =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - capture.origin).count();
  // An empty peer would leave a field out of the blank-separated record, so "-" holds its place.
  const std::string peer_text = peer.empty() ? std::string("-") : std::string(peer);
  // The division drops the fraction: 1999999 ns is written as 1.
  std::fprintf(capture.file, "%lld %u %c %s ", nanoseconds / 1000000, socket_id, direction, peer_text.c_str());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2 + 1);
  // High half first: 0x3A becomes "3a". With length 0 the record ends right after the peer and its
  // blank.
  for (std::size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  hex += '\n';
  std::fwrite(hex.data(), 1, hex.size(), capture.file);
  // Flushed for each record, so those already written survive a run that ends abruptly.
  std::fflush(capture.file);
}

std::string address_text(const HostSockAddr& address) {
  if (address.storage.ss_family == AF_INET) {
    const auto in4 = as<sockaddr_in>(address);
    return dotted(reinterpret_cast<const std::uint8_t*>(&in4.sin_addr));
  }
  if (address.storage.ss_family == AF_INET6) {
    const auto in6 = as<sockaddr_in6>(address);
    if (shown_as_ipv4(in6)) return dotted(in6.sin6_addr.s6_addr + 12);
  }
  char host[1025];
  // The length is signed: without the clamp, -1 would turn into a huge socklen_t, and too large a
  // value would reach past the storage.
  const auto length = static_cast<socklen_t>(
      std::clamp<std::int32_t>(address.length, 0, static_cast<std::int32_t>(sizeof address.storage)));
  // NI_NUMERICHOST keeps this to formatting, with no name lookup that could wait on the network.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), length, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
    return "?";
  }
  return host;
}

std::string endpoint_text(const HostSockAddr& address) {
  std::uint16_t port = 0;
  bool brackets = false;
  if (address.storage.ss_family == AF_INET) {
    port = ntohs(as<sockaddr_in>(address).sin_port);
  } else if (address.storage.ss_family == AF_INET6) {
    const auto in6 = as<sockaddr_in6>(address);
    port = ntohs(in6.sin6_port);
    brackets = !shown_as_ipv4(in6);
  }
  const std::string host = address_text(address);
  return (brackets ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string format_call_args(const tandril::AllegrexContext& ctx, std::uint32_t count) {
  std::string text;
  const std::uint32_t shown = std::min<std::uint32_t>(count, 8);
  for (std::uint32_t i = 0; i < shown; ++i) {
    // "0x", eight digits and the closing NUL make exactly 11.
    char word[11];
    std::snprintf(word, sizeof word, "0x%08X", ctx.gpr[tandril::reg::a0 + i]);
    if (i != 0) text += ", ";
    text += word;
  }
  return text;
}

void reset_inet_state() {
  // GuestSocket does not close its descriptor when destroyed, so this has to come before the
  // record is replaced.
  for (const auto& [id, socket] : inet_errno_state().sockets) {
    if (socket.host_socket >= 0) ::close(socket.host_socket);
  }
  inet_errno_state() = InetState{};
  CaptureFile& capture = capture_file();
  if (capture.file != nullptr) std::fclose(capture.file);
  // Drops the closed file pointer and clears started, so the next capture_packet looks the path up
  // again.
  capture = CaptureFile{};
}

}  // namespace velmora
