/*
 * Converts between wire bytes and the program's structures. Control messages are one opcode byte
 * followed by fixed-width fields; the relay's init block, datagram header and peer record have no
 * opcode. Builders append little-endian numbers and zero-filled text, and parsers read the same
 * fields back at fixed offsets. Parsers are given no length, so the caller must hold the complete
 * message first; the two length functions tell how many bytes that is for a control opcode.
 */
#include "adhoc/adhoc_protocol.h"

#include <fcntl.h>

#include <cstdio>

namespace velmora::adhoc {

std::string format_mac(const Mac& mac) {
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

// Low byte first, whatever the host's own byte order: 0x1234 goes out as 34 12.
void put_u16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8);
}

void put_u32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint16_t get_u16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

std::uint32_t get_u32(const std::uint8_t* bytes) {
  // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a top byte of 0x80
  // or more would be shifted into the sign bit.
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

Mac get_mac(const std::uint8_t* bytes) {
  Mac mac;
  for (std::size_t i = 0; i < mac.size(); ++i) mac[i] = bytes[i];
  return mac;
}

namespace {

void put_mac(std::string& out, const Mac& mac) {
  for (std::uint8_t byte : mac) out += static_cast<char>(byte);
}

std::string_view cut(std::string_view text, std::size_t limit) {
  return text.size() > limit ? text.substr(0, limit) : text;
}

std::string opcode_only(std::uint8_t opcode) { return std::string(1, static_cast<char>(opcode)); }

}  // namespace

// Adds exactly width bytes, which keeps the fields behind it at their offsets: "ABC" in a width of
// 8 becomes three letters and five zeros. A longer text is cut, and one that fills the width has
// no zero after it.
void append_fixed(std::string& out, std::string_view text, std::size_t width) {
  const std::string_view kept = cut(text, width);
  out.append(kept.data(), kept.size());
  out.append(width - kept.size(), '\0');
}

// Stops at the first zero or at the full width, so a field without a terminator is read without
// running into the next one.
std::string read_fixed(const std::uint8_t* bytes, std::size_t width) {
  std::size_t length = 0;
  while (length < width && bytes[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// The length counts the opcode byte itself, so a bare opcode is 1 and 0 is free to mean an opcode
// that is not expected from a client.
std::size_t client_message_length(std::uint8_t opcode) {
  switch (opcode) {
    case kOpPing: return 1;
    case kOpLogin: return kLoginLength;
    case kOpConnect: return kConnectLength;
    case kOpDisconnect: return 1;
    case kOpScan: return 1;
    case kOpChat: return kClientChatLength;
    default: return 0;
  }
}

// The directions need separate tables because the chat opcode is shared: the server's form carries
// a nickname after the text and has its own length.
std::size_t server_message_length(std::uint8_t opcode) {
  switch (opcode) {
    case kOpPing: return 1;
    case kOpConnectPeer: return kConnectPeerLength;
    case kOpDisconnectPeer: return kDisconnectPeerLength;
    case kOpScanResult: return kScanResultLength;
    case kOpScanComplete: return 1;
    case kOpConnectBssid: return kConnectBssidLength;
    case kOpChat: return kServerChatLength;
    default: return 0;
  }
}

std::string build_ping() { return opcode_only(kOpPing); }

std::string build_login(const Mac& mac, std::string_view nickname, std::string_view product_code) {
  std::string out = opcode_only(kOpLogin);
  put_mac(out, mac);
  // The nickname is cut one byte short so that its field always ends in a zero; the product code
  // may fill its field completely.
  append_fixed(out, cut(nickname, kNicknameWidth - 1), kNicknameWidth);
  append_fixed(out, product_code, kProductCodeWidth);
  return out;
}

std::string build_connect(std::string_view group) {
  std::string out = opcode_only(kOpConnect);
  append_fixed(out, group, kGroupNameWidth);
  return out;
}

std::string build_disconnect() { return opcode_only(kOpDisconnect); }
std::string build_scan() { return opcode_only(kOpScan); }

std::string build_chat(std::string_view text) {
  std::string out = opcode_only(kOpChat);
  append_fixed(out, text, kChatTextWidth);
  return out;
}

std::string build_connect_peer(std::string_view nickname, const Mac& mac, std::uint32_t peer_id) {
  std::string out = opcode_only(kOpConnectPeer);
  append_fixed(out, cut(nickname, kNicknameWidth - 1), kNicknameWidth);
  put_mac(out, mac);
  put_u32(out, peer_id);
  return out;
}

std::string build_disconnect_peer(std::uint32_t peer_id) {
  std::string out = opcode_only(kOpDisconnectPeer);
  put_u32(out, peer_id);
  return out;
}

std::string build_scan_result(std::string_view group, const Mac& host_mac) {
  std::string out = opcode_only(kOpScanResult);
  append_fixed(out, group, kGroupNameWidth);
  put_mac(out, host_mac);
  return out;
}

std::string build_scan_complete() { return opcode_only(kOpScanComplete); }

std::string build_connect_bssid(const Mac& host_mac) {
  std::string out = opcode_only(kOpConnectBssid);
  put_mac(out, host_mac);
  return out;
}

std::string build_server_chat(std::string_view text, std::string_view nickname) {
  std::string out = opcode_only(kOpChat);
  // Both texts give up their last byte to a closing zero, unlike build_chat, where the text may
  // fill the whole field.
  append_fixed(out, cut(text, kChatTextWidth - 1), kChatTextWidth);
  append_fixed(out, cut(nickname, kNicknameWidth - 1), kNicknameWidth);
  return out;
}

LoginMessage parse_login(const std::uint8_t* message) {
  LoginMessage login;
  // The opcode is byte 0 and the MAC takes bytes 1 to 6, so the nickname starts at 7 and, 128
  // bytes later, the product code at 135.
  login.mac = get_mac(message + 1);
  login.nickname = read_fixed(message + 7, kNicknameWidth);
  login.product_code = read_fixed(message + 135, kProductCodeWidth);
  return login;
}

ConnectPeerMessage parse_connect_peer(const std::uint8_t* message) {
  ConnectPeerMessage peer;
  peer.nickname = read_fixed(message + 1, kNicknameWidth);
  // In this message the nickname comes before the MAC: 1 + 128 = 129, and the id follows at 129 +
  // 6 = 135.
  peer.mac = get_mac(message + 129);
  peer.peer_id = get_u32(message + 135);
  return peer;
}

ScanResultMessage parse_scan_result(const std::uint8_t* message) {
  ScanResultMessage result;
  result.group = read_fixed(message + 1, kGroupNameWidth);
  result.host_mac = get_mac(message + 9);
  return result;
}

ServerChatMessage parse_server_chat(const std::uint8_t* message) {
  ServerChatMessage chat;
  chat.text = read_fixed(message + 1, kChatTextWidth);
  // The text field takes 64 bytes after the opcode, so the nickname starts at 65.
  chat.nickname = read_fixed(message + 65, kNicknameWidth);
  return chat;
}

std::string build_relay_init(const RelayInit& init) {
  std::string out;
  put_u32(out, init.type);
  put_mac(out, init.own_mac);
  // Two zero bytes follow each MAC, which puts the port 8 bytes after the start of its MAC. The
  // block adds up to 4 + 10 + 10 = 24 bytes, and parse_relay_init steps over the zeros.
  put_u16(out, 0);
  put_u16(out, init.own_port);
  put_mac(out, init.peer_mac);
  put_u16(out, 0);
  put_u16(out, init.peer_port);
  return out;
}

RelayInit parse_relay_init(const std::uint8_t* bytes) {
  RelayInit init;
  init.type = get_u32(bytes);
  init.own_mac = get_mac(bytes + 4);
  init.own_port = get_u16(bytes + 12);
  init.peer_mac = get_mac(bytes + 14);
  init.peer_port = get_u16(bytes + 22);
  return init;
}

// Adds 14 bytes: MAC, two zeros, port at 8 and length at 10. The payload is not part of it and has
// to be appended by the caller.
void append_datagram_header(std::string& out, const DatagramHeader& header) {
  put_mac(out, header.mac);
  put_u16(out, 0);
  put_u16(out, header.port);
  put_u32(out, header.length);
}

DatagramHeader parse_datagram_header(const std::uint8_t* bytes) {
  DatagramHeader header;
  header.mac = get_mac(bytes);
  header.port = get_u16(bytes + 8);
  header.length = get_u32(bytes + 10);
  return header;
}

// Ten bytes, laid out like the start of a datagram header but without a length.
std::string build_peer_record(const Mac& mac, std::uint16_t port) {
  std::string out;
  put_mac(out, mac);
  put_u16(out, 0);
  put_u16(out, port);
  return out;
}

void parse_peer_record(const std::uint8_t* bytes, Mac& mac, std::uint16_t& port) {
  mac = get_mac(bytes);
  port = get_u16(bytes + 8);
}

bool make_non_blocking(int socket) {
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and kept. A
  // failure of either call gives false.
  const int flags = ::fcntl(socket, F_GETFL, 0);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace velmora::adhoc
