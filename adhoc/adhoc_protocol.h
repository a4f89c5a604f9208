#pragma once

// The byte layouts of the two TCP protocols between the client link and the
// ad hoc server: matchmaking (logins, groups, scans, chat) on port P and the
// relay (datagrams and streams) on P + 1. Every field wider than a byte is
// little-endian, written and read byte by byte; text fields have a fixed width
// and are zero-filled. Buffers are byte strings (std::string).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::adhoc {

// Six bytes, compared bytewise.
using Mac = std::array<std::uint8_t, 6>;

inline constexpr Mac kBroadcastMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// "%02x:%02x:%02x:%02x:%02x:%02x".
std::string format_mac(const Mac& mac);

// Puts a socket of either connection in non-blocking mode; false when the
// host refuses.
bool make_non_blocking(int socket);

inline constexpr std::uint16_t kDefaultServerPort = 27312;

// The relay port that goes with matchmaking port P: P + 1, or 27313 for 65535.
constexpr std::uint16_t relay_port_for(std::uint16_t port) {
  return port == 65535 ? std::uint16_t{27313} : static_cast<std::uint16_t>(port + 1);
}

// Little-endian fields.
void put_u16(std::string& out, std::uint16_t value);
void put_u32(std::string& out, std::uint32_t value);
std::uint16_t get_u16(const std::uint8_t* bytes);
std::uint32_t get_u32(const std::uint8_t* bytes);
Mac get_mac(const std::uint8_t* bytes);

// Appends a text as a fixed-width field: its first width bytes, or all of it
// followed by zero bytes up to width.
void append_fixed(std::string& out, std::string_view text, std::size_t width);
// A text field: the bytes up to the first zero byte, at most width of them.
std::string read_fixed(const std::uint8_t* bytes, std::size_t width);

// ---- Matchmaking ----------------------------------------------------------

// Client to server.
inline constexpr std::uint8_t kOpPing = 0;
inline constexpr std::uint8_t kOpLogin = 1;
inline constexpr std::uint8_t kOpConnect = 2;
inline constexpr std::uint8_t kOpDisconnect = 3;
inline constexpr std::uint8_t kOpScan = 4;
inline constexpr std::uint8_t kOpChat = 7;
// Server to client.
inline constexpr std::uint8_t kOpConnectPeer = 2;
inline constexpr std::uint8_t kOpDisconnectPeer = 3;
inline constexpr std::uint8_t kOpScanResult = 4;
inline constexpr std::uint8_t kOpScanComplete = 5;
inline constexpr std::uint8_t kOpConnectBssid = 6;
// kOpChat (7) goes both ways.

inline constexpr std::size_t kLoginLength = 144;
inline constexpr std::size_t kConnectLength = 9;
inline constexpr std::size_t kClientChatLength = 65;
inline constexpr std::size_t kConnectPeerLength = 139;
inline constexpr std::size_t kDisconnectPeerLength = 5;
inline constexpr std::size_t kScanResultLength = 15;
inline constexpr std::size_t kConnectBssidLength = 7;
inline constexpr std::size_t kServerChatLength = 193;

inline constexpr std::size_t kNicknameWidth = 128;  // written with at most 127 bytes
inline constexpr std::size_t kProductCodeWidth = 9;
inline constexpr std::size_t kGroupNameWidth = 8;
inline constexpr std::size_t kChatTextWidth = 64;  // the server relays at most 63 bytes

// The total length of a message by its opcode; 0 for an opcode the direction
// does not have.
std::size_t client_message_length(std::uint8_t opcode);
std::size_t server_message_length(std::uint8_t opcode);

std::string build_ping();
// Nickname cut to 127 bytes, product code to 9.
std::string build_login(const Mac& mac, std::string_view nickname, std::string_view product_code);
std::string build_connect(std::string_view group);
std::string build_disconnect();
std::string build_scan();
std::string build_chat(std::string_view text);

std::string build_connect_peer(std::string_view nickname, const Mac& mac, std::uint32_t peer_id);
std::string build_disconnect_peer(std::uint32_t peer_id);
std::string build_scan_result(std::string_view group, const Mac& host_mac);
std::string build_scan_complete();
std::string build_connect_bssid(const Mac& host_mac);
// Text cut to 63 bytes, nickname to 127.
std::string build_server_chat(std::string_view text, std::string_view nickname);

// Fields of a framed message (the bytes start at its opcode and hold at least
// its length).
struct LoginMessage {
  Mac mac{};
  std::string nickname;
  std::string product_code;
};
LoginMessage parse_login(const std::uint8_t* message);

struct ConnectPeerMessage {
  std::string nickname;
  Mac mac{};
  std::uint32_t peer_id = 0;
};
ConnectPeerMessage parse_connect_peer(const std::uint8_t* message);

struct ScanResultMessage {
  std::string group;
  Mac host_mac{};
};
ScanResultMessage parse_scan_result(const std::uint8_t* message);

struct ServerChatMessage {
  std::string text;
  std::string nickname;
};
ServerChatMessage parse_server_chat(const std::uint8_t* message);

// ---- Relay ----------------------------------------------------------------

inline constexpr std::size_t kRelayInitLength = 24;
inline constexpr std::size_t kDatagramHeaderLength = 14;
inline constexpr std::size_t kPeerRecordLength = 10;
inline constexpr std::size_t kBlockHeaderLength = 4;
inline constexpr std::uint32_t kMaxDatagramLength = 20480;
inline constexpr std::uint32_t kMaxStreamBlockLength = 102400;
inline constexpr std::uint32_t kClientStreamBlockLength = 51200;

inline constexpr std::uint32_t kRelayDatagram = 0;
inline constexpr std::uint32_t kRelayListen = 1;
inline constexpr std::uint32_t kRelayConnect = 2;
inline constexpr std::uint32_t kRelayAccept = 3;

// The first 24 bytes of every relay connection.
struct RelayInit {
  std::uint32_t type = 0;
  Mac own_mac{};
  std::uint16_t own_port = 0;
  Mac peer_mac{};
  std::uint16_t peer_port = 0;
};
std::string build_relay_init(const RelayInit& init);
RelayInit parse_relay_init(const std::uint8_t* bytes);

// The 14-byte head of a datagram frame: destination (client to server) or
// source (server to client) MAC and port, then the data length.
struct DatagramHeader {
  Mac mac{};
  std::uint16_t port = 0;
  std::uint32_t length = 0;
};
void append_datagram_header(std::string& out, const DatagramHeader& header);
DatagramHeader parse_datagram_header(const std::uint8_t* bytes);

// A peer record: MAC, two zero bytes, port (the first 10 bytes of a frame).
std::string build_peer_record(const Mac& mac, std::uint16_t port);
void parse_peer_record(const std::uint8_t* bytes, Mac& mac, std::uint16_t& port);

}  // namespace velmora::adhoc
