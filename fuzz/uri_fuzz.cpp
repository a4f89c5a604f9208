// libFuzzer target for the URI functions: the texts come from the game (and,
// through it, from servers). Splitting and joining must never fail, every
// part must be a piece of the text without the separators it cannot hold,
// and a URI with a scheme joins back into one that splits the same way.
// Escaping must keep only unreserved bytes and "%XX" and undo exactly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/uri.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool contains_any(std::string_view text, std::string_view bytes) { return text.find_first_of(bytes) != text.npos; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t options = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const velmora::UriParts parts = velmora::parse_uri(text);
  const std::size_t total = parts.scheme.size() + parts.user.size() + parts.password.size() + parts.host.size() +
                            parts.path.size() + parts.query.size() + parts.fragment.size();
  check(total <= text.size());
  check(!contains_any(parts.scheme, std::string_view(":/?#", 4)));
  check(!contains_any(parts.user, std::string_view(":/?#", 4)));
  check(!contains_any(parts.host, std::string_view("@/?#", 4)));
  check(!contains_any(parts.path, std::string_view("?#", 2)));
  check(!contains_any(parts.query, std::string_view("#", 1)));
  check(!parts.opaque || (!parts.scheme.empty() && parts.host.empty() && parts.user.empty()));

  const std::string built = velmora::build_uri(parts, options);
  check(built.size() <= total + 3 + 2 + 6 + 2);  // "://", ":" and "@", ":" and five digits, "?", "#"

  // Not: a password without a user name (never written), a ":" in the host
  // (taken for the port), an opaque "http:" or "https:" URI (its default port
  // is written where no authority can hold it).
  const bool joins_back = !parts.scheme.empty() && (parts.password.empty() || !parts.user.empty()) &&
                          parts.host.find(':') == std::string::npos && (!parts.opaque || parts.port == 0);
  if (joins_back) {
    check(velmora::parse_uri(velmora::build_uri(parts, 0xFF)) == parts);
  }

  const std::string escaped = velmora::escape_uri_text(text);
  std::string back;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c == '%') {
      check(i + 2 < escaped.size());
      const int high = hex_value(escaped[i + 1]);
      const int low = hex_value(escaped[i + 2]);
      check(high >= 0 && low >= 0);
      back += static_cast<char>(high * 16 + low);
      i += 2;
      continue;
    }
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '.' || c == '~';
    check(unreserved);
    back += c;
  }
  check(back == text);
  return 0;
}
