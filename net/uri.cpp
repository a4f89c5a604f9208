/*
 * Splits a URI text into parts, joins chosen parts again and percent-escapes text. The parser
 * narrows one view step by step, taking off scheme, fragment, query and authority, and what
 * remains becomes the path. Neither splitting nor joining escapes or unescapes anything, so the
 * parts keep the characters they were written with.
 */
#include "net/uri.h"

#include <cstdlib>

namespace velmora {

UriParts parse_uri(std::string_view text) {
  UriParts parts;
  std::string_view rest = text;
  const std::size_t colon = text.find(':');
  // A colon ends a scheme only if no "/", "?" or "#" comes before it, so "/a:b" has none. If none
  // of the three occurs, the search gives npos, which is greater than any colon's position.
  if (colon != std::string_view::npos && text.find_first_of("/?#") > colon) {
    parts.scheme = text.substr(0, colon);
    rest = text.substr(colon + 1);
  }
  // Captures by reference, so it takes rest as it is when called. An explicit port 0 also gets the
  // scheme's default, and the scheme is compared case-sensitively.
  const auto finish = [&] {
    parts.path = rest;
    if (parts.port == 0) {
      if (parts.scheme == "https") {
        parts.port = 443;
      } else if (parts.scheme == "http") {
        parts.port = 80;
      }
    }
    return parts;
  };
  if (rest.empty()) {
    parts.opaque = !parts.scheme.empty();
    return finish();
  }
  // The fragment goes first, so that in "a#b?c" the "?" stays in the fragment "b?c".
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (rest.empty()) {
      parts.opaque = !parts.scheme.empty();
      return finish();
    }
  }
  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (rest.size() > 1 && rest.starts_with("//")) {
    const std::size_t slash = rest.find('/', 2);
    std::string_view authority = rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Taken off before the port, so the password's colon is not mistaken for the port's. The last
    // "@" decides: "u:p@q@h" gives password "p@q" and host "h".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user_info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      const std::size_t split = user_info.find(':');
      parts.user = user_info.substr(0, split);
      if (split != std::string_view::npos) parts.password = user_info.substr(split + 1);
    }
    if (const std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
      // As strtoul reads it: up to the first non-digit, 0 without a digit.
      const std::string digits(authority.substr(port + 1));
      // Only the low 16 bits stay: 70000 becomes 4464.
      parts.port = static_cast<std::uint16_t>(std::strtoul(digits.c_str(), nullptr, 10));
      authority = authority.substr(0, port);
    }
    parts.host = authority;
    return finish();
  }
  // "mailto:a" is opaque with path "a"; "/a/b" has no scheme and is not.
  parts.opaque = !parts.scheme.empty();
  return finish();
}

std::string build_uri(const UriParts& parts, std::uint32_t options) {
  std::string text;
  if ((options & kUriScheme) != 0 && !parts.scheme.empty()) {
    text += parts.scheme;
    text += parts.opaque ? ":" : "://";
  }
  if ((options & kUriUser) != 0 && !parts.user.empty()) {
    text += parts.user;
    // The password depends on the user: without a user it is dropped, even if its bit is set.
    if ((options & kUriPassword) != 0 && !parts.password.empty()) {
      text += ':';
      text += parts.password;
    }
    text += '@';
  }
  if ((options & kUriHost) != 0) text += parts.host;
  if ((options & kUriPort) != 0 && parts.port != 0) {
    text += ':';
    text += std::to_string(parts.port);
  }
  if ((options & kUriPath) != 0) text += parts.path;
  if ((options & kUriQuery) != 0 && !parts.query.empty()) {
    text += '?';
    text += parts.query;
  }
  if ((options & kUriFragment) != 0 && !parts.fragment.empty()) {
    text += '#';
    text += parts.fragment;
  }
  return text;
}

std::string escape_uri_text(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size() * 3);
  for (const char c : text) {
    // char may be signed; without the cast, bytes from 0x80 up could give a negative index into
    // kDigits.
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                      byte == '-' || byte == '_' || byte == '.' || byte == '~';
    if (kept) {
      escaped += c;
    } else {
      escaped += '%';
      // High half first: a space, 0x20, becomes "%20".
      escaped += kDigits[byte >> 4];
      escaped += kDigits[byte & 0x0F];
    }
  }
  return escaped;
}

}  // namespace velmora
