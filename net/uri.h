#pragma once

// URI texts split into their parts and joined again, and percent-escaping:
// the host side of the PSP's URI library (sceUriParse, sceUriBuild,
// sceUriEscape). Nothing here touches the network.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"

namespace velmora {

// The parts of a URI, without their separators (the path keeps its leading
// "/").
struct UriParts {
  bool opaque = false;  // a scheme, but no "//" authority
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  std::string path;
  std::string query;
  std::string fragment;
  std::uint16_t port = 0;

  bool operator==(const UriParts&) const = default;
};

// The parts sceUriBuild joins, by option bit.
inline constexpr std::uint32_t kUriScheme = 0x01;
inline constexpr std::uint32_t kUriHost = 0x02;
inline constexpr std::uint32_t kUriPort = 0x04;
inline constexpr std::uint32_t kUriPath = 0x08;
inline constexpr std::uint32_t kUriUser = 0x10;
inline constexpr std::uint32_t kUriPassword = 0x20;
inline constexpr std::uint32_t kUriQuery = 0x40;
inline constexpr std::uint32_t kUriFragment = 0x80;

// The guest record sceUriParse fills and sceUriBuild reads: the opaque flag,
// the addresses of the seven texts, the 16-bit port.
inline constexpr std::uint32_t kGuestUriOpaque = 0;
inline constexpr std::uint32_t kGuestUriTexts = 4;  // scheme, user, password, host, path, query, fragment
inline constexpr std::uint32_t kGuestUriPort = 32;

// Read limits of the guest texts.
inline constexpr std::uint32_t kUriTextLimit = 1024;
inline constexpr std::uint32_t kUriEscapeLimit = 4096;

inline constexpr std::uint32_t kUriFailed = 0x80431100;

// Splits text. The port is the number after the authority's last ":" kept in
// 16 bits; "http" and "https" without one get 80 and 443.
UriParts parse_uri(std::string_view text);
// Joins the parts the option bits choose, in URI order.
std::string build_uri(const UriParts& parts, std::uint32_t options);
// Letters, digits and "-_.~" stay; every other byte becomes "%XX".
std::string escape_uri_text(std::string_view text);

// The handlers of the three URI functions.
void uri_parse(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void uri_build(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);
void uri_escape(tandril::Runtime& runtime, tandril::AllegrexContext& ctx);

}  // namespace velmora
