// The byte layouts of the matchmaking and relay protocols.

#include <gtest/gtest.h>

#include <string>

#include "adhoc/adhoc_protocol.h"

namespace velmora::adhoc {
namespace {

// A view of the string's own bytes, not a copy: it holds while the string lives unchanged. It
// carries no length, so most tests check the size before they parse.
const std::uint8_t* protocol_bytes_of(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

TEST(AdhocProtocol, LoginHoldsAtMost127NicknameBytes) {
  const Mac mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const std::string name127(127, 'n');
  const std::string login = build_login(mac, name127, "TQWZ73461");
  // 1 opcode byte, 6 of MAC, 128 of nickname and 9 of product code make 144. The check is an
  // ASSERT because the offsets below rely on it.
  ASSERT_EQ(login.size(), 144u);
  EXPECT_EQ(login[0], 1);
  EXPECT_EQ(login.substr(1, 6), std::string("\x02\x11\x22\x33\x44\x55", 6));
  EXPECT_EQ(login.substr(7, 127), name127);
  // The nickname field starts at 7, so 127 letters fill bytes 7 to 133 and byte 134 is left for
  // the terminator.
  EXPECT_EQ(login[134], '\0');
  EXPECT_EQ(login.substr(135, 9), "TQWZ73461");  // no terminator: the field is full
  EXPECT_EQ(parse_login(protocol_bytes_of(login)).nickname, name127);

  // 128 letters would fill the field to its last byte, so the builder drops one to keep the
  // terminator.
  const std::string cut = build_login(mac, std::string(128, 'm'), "TQWZ73461");
  ASSERT_EQ(cut.size(), 144u);
  const LoginMessage parsed = parse_login(protocol_bytes_of(cut));
  EXPECT_EQ(parsed.nickname, std::string(127, 'm'));
  EXPECT_EQ(parsed.mac, mac);
  EXPECT_EQ(parsed.product_code, "TQWZ73461");
}

TEST(AdhocProtocol, EightLetterGroupNameHasNoTerminator) {
  const std::string connect = build_connect("ABCDEFGH");
  ASSERT_EQ(connect.size(), 9u);
  // The literal is split after \x02 because a hex escape takes in every hex digit that follows,
  // and A to F are hex digits.
  EXPECT_EQ(connect, std::string("\x02" "ABCDEFGH"));
  EXPECT_EQ(read_fixed(protocol_bytes_of(connect) + 1, kGroupNameWidth), "ABCDEFGH");
  // A short name is padded with zeros to 8 bytes. The explicit length 9 is needed, or the string
  // would end at the first zero.
  EXPECT_EQ(build_connect("AB"), std::string("\x02" "AB\0\0\0\0\0\0", 9));
  EXPECT_EQ(build_connect("ABCDEFGHIJ"), std::string("\x02" "ABCDEFGH"));

  // The host's MAC starts with a zero byte, which shows that it is copied by length and not as
  // text.
  const Mac host{0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  const std::string result = build_scan_result("ABCDEFGH", host);
  ASSERT_EQ(result.size(), kScanResultLength);
  const ScanResultMessage parsed = parse_scan_result(protocol_bytes_of(result));
  EXPECT_EQ(parsed.group, "ABCDEFGH");
  EXPECT_EQ(parsed.host_mac, host);
}

TEST(AdhocProtocol, MessageLengthsFollowTheOpcode) {
  // A length of 0 means that side does not send the opcode: 1 comes from clients, 5 and 6 from the
  // server, 8 and 255 from neither.
  struct Case {
    std::uint8_t opcode;
    std::size_t client;
    std::size_t server;
  } cases[] = {{0, 1, 1}, {1, 144, 0}, {2, 9, 139}, {3, 1, 5},  {4, 1, 15},
               {5, 0, 1}, {6, 0, 7},   {7, 65, 193}, {8, 0, 0}, {255, 0, 0}};
  for (const Case& c : cases) {
    // The cast makes a failure print the opcode as a number; a uint8_t would be printed as a
    // character.
    EXPECT_EQ(client_message_length(c.opcode), c.client) << int(c.opcode);
    EXPECT_EQ(server_message_length(c.opcode), c.server) << int(c.opcode);
  }
  EXPECT_EQ(build_ping().size(), 1u);
  EXPECT_EQ(build_disconnect(), std::string("\x03"));
  EXPECT_EQ(build_scan(), std::string("\x04"));
  EXPECT_EQ(build_chat("hi").size(), 65u);
  EXPECT_EQ(build_connect_bssid(Mac{}).size(), 7u);
  EXPECT_EQ(build_scan_complete(), std::string("\x05"));
}

TEST(AdhocProtocol, ServerMessagesAreLittleEndianAndCut) {
  const Mac mac{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  const std::string peer = build_connect_peer(std::string(200, 'x'), mac, 0x1401A8C0);
  ASSERT_EQ(peer.size(), 139u);
  // The id follows 1 opcode byte, 128 of nickname and 6 of MAC, so it starts at 135. Its lowest
  // byte comes first: 0x1401A8C0 is sent as C0 A8 01 14.
  EXPECT_EQ(peer.substr(135, 4), std::string("\xC0\xA8\x01\x14", 4));
  const ConnectPeerMessage parsed = parse_connect_peer(protocol_bytes_of(peer));
  EXPECT_EQ(parsed.nickname, std::string(127, 'x'));
  EXPECT_EQ(parsed.mac, mac);
  EXPECT_EQ(parsed.peer_id, 0x1401A8C0u);

  EXPECT_EQ(build_disconnect_peer(0x01020304), std::string("\x03\x04\x03\x02\x01", 5));

  // The text field has 64 bytes including its terminator, so 64 letters are cut to 63. With the
  // opcode and 128 bytes of nickname that makes 193.
  const std::string chat = build_server_chat(std::string(64, 't'), "Mia");
  ASSERT_EQ(chat.size(), 193u);
  const ServerChatMessage relayed = parse_server_chat(protocol_bytes_of(chat));
  EXPECT_EQ(relayed.text, std::string(63, 't'));
  EXPECT_EQ(relayed.nickname, "Mia");
}

TEST(AdhocProtocol, RelayLayouts) {
  RelayInit init;
  init.type = kRelayConnect;
  init.own_mac = Mac{1, 2, 3, 4, 5, 6};
  init.own_port = 0x1234;
  init.peer_mac = Mac{7, 8, 9, 10, 11, 12};
  init.peer_port = 0xBEEF;
  const std::string bytes = build_relay_init(init);
  ASSERT_EQ(bytes.size(), kRelayInitLength);
  // The type takes 4 bytes, then each end has 6 of MAC, 2 of zero padding and 2 of port, low byte
  // first: 4 + 10 + 10 = 24.
  EXPECT_EQ(bytes, std::string("\x02\0\0\0\x01\x02\x03\x04\x05\x06\0\0\x34\x12\x07\x08\x09\x0A\x0B\x0C\0\0\xEF\xBE", 24));
  const RelayInit back = parse_relay_init(protocol_bytes_of(bytes));
  EXPECT_EQ(back.type, init.type);
  EXPECT_EQ(back.own_mac, init.own_mac);
  EXPECT_EQ(back.own_port, init.own_port);
  EXPECT_EQ(back.peer_mac, init.peer_mac);
  EXPECT_EQ(back.peer_port, init.peer_port);

  std::string frame;
  append_datagram_header(frame, DatagramHeader{kBroadcastMac, 309, 20480});
  ASSERT_EQ(frame.size(), kDatagramHeaderLength);
  // Port 309 is 0x0135, sent as 35 01 after the padding. The length takes 4 bytes: 20480 is
  // 0x5000, sent as 00 50 00 00.
  EXPECT_EQ(frame, std::string("\xFF\xFF\xFF\xFF\xFF\xFF\0\0\x35\x01\0\x50\0\0", 14));
  const DatagramHeader header = parse_datagram_header(protocol_bytes_of(frame));
  EXPECT_EQ(header.mac, kBroadcastMac);
  EXPECT_EQ(header.port, 309);
  EXPECT_EQ(header.length, 20480u);

  const std::string record = build_peer_record(Mac{1, 2, 3, 4, 5, 6}, 7);
  EXPECT_EQ(record, frame.size() == 14 ? std::string("\x01\x02\x03\x04\x05\x06\0\0\x07\0", 10) : "");
  Mac mac{};
  std::uint16_t port = 0;
  parse_peer_record(protocol_bytes_of(record), mac, port);
  // The extra parentheses keep the macro from taking the commas inside the braces as separators of
  // its arguments.
  EXPECT_EQ(mac, (Mac{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(port, 7);
}

TEST(AdhocProtocol, MacTextAndRelayPort) {
  EXPECT_EQ(format_mac(Mac{0x00, 0x1A, 0xFF, 0x09, 0xB0, 0x0C}), "00:1a:ff:09:b0:0c");
  EXPECT_EQ(relay_port_for(27312), 27313);
  // The relay port is the given port plus one, but 65535 has no successor in 16 bits, so 27313 is
  // used instead.
  EXPECT_EQ(relay_port_for(65535), 27313);
  EXPECT_EQ(relay_port_for(1024), 1025);
}

}  // namespace
}  // namespace velmora::adhoc
