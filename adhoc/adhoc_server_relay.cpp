// What the server does on relay connections: the 24-byte init, datagram
// routing between datagram sockets, stream requests to listening sockets,
// the pairing of connect and accept, and the forwarding of stream blocks.
//
// A relay connection speaks for a player: its init is taken only when the
// MAC it names is logged in for matchmaking from the same host, it belongs to
// that login from then on (it closes when the login ends or its MAC is taken
// over, and every datagram and stream block it sends or receives is checked
// against the MAC's current login), one login has a bounded number of them,
// and a datagram goes only between players logged in with the same product
// code. Everything else about the byte formats is as the client link sends
// them.

#include <algorithm>
#include <limits>

#include "adhoc/adhoc_server_impl.h"

namespace velmora::adhoc {
namespace {

std::string mac_and_port(const Mac& mac, std::uint16_t port) {
  return format_mac(mac) + " port " + std::to_string(port);
}

bool same_owner_order(const AdhocServer::Impl::Owner& a, const AdhocServer::Impl::Owner& b) {
  if (a.mac != b.mac) return a.mac < b.mac;
  return a.id < b.id;
}

}  // namespace

void AdhocServer::Impl::index_owners() {
  owners.clear();
  for (const auto& [id, connection] : matchmaking) {
    if (connection.logged_in && !connection.link.closing) owners.push_back(Owner{connection.mac, id, &connection});
  }
  std::sort(owners.begin(), owners.end(), same_owner_order);
}

const AdhocServer::Impl::Owner* AdhocServer::Impl::owner_of(const Mac& mac) const {
  // The last of the entries with this MAC is the last in connection order.
  const Owner key{mac, std::numeric_limits<std::int32_t>::max(), nullptr};
  const auto after = std::upper_bound(owners.begin(), owners.end(), key, same_owner_order);
  if (after == owners.begin()) return nullptr;
  const Owner& found = *(after - 1);
  return found.mac == mac ? &found : nullptr;
}

const AdhocServer::Impl::Owner* AdhocServer::Impl::current_owner(const RelayConnection& connection) const {
  const Owner* owner = owner_of(connection.own_mac);
  // The time-outs may have ended a login since the index was made.
  if (owner == nullptr || owner->id != connection.owner || owner->connection->link.closing) return nullptr;
  return owner;
}

RelayConnection* AdhocServer::Impl::find_relay(std::int32_t kind, const Mac& mac, std::uint16_t port,
                                               std::int32_t except) {
  for (auto& [id, connection] : relay) {
    if (id == except || connection.link.closing || connection.kind != kind) continue;
    if (connection.own_mac == mac && connection.own_port == port && current_owner(connection) != nullptr) {
      return &connection;
    }
  }
  return nullptr;
}

void AdhocServer::Impl::relay_traffic(std::int32_t id, RelayConnection& connection, std::int64_t now) {
  if (connection.kind == 0) {
    read_init(id, connection, now);
    if (connection.kind == 0 || connection.link.closing) return;
  }
  switch (connection.kind) {
    case 1: route_datagrams(id, connection); break;
    case 2: connection.link.input.clear(); break;  // a listening socket only hears requests
    default:
      if (connection.partner != 0) {
        forward_blocks(connection);
      } else if (connection.link.close_after_flush) {
        connection.link.input.clear();  // the stream has ended: read, not forwarded
      }
      break;
  }
}

void AdhocServer::Impl::read_init(std::int32_t id, RelayConnection& connection, std::int64_t now) {
  std::string& input = connection.link.input;
  if (input.size() < kRelayInitLength) return;
  const RelayInit init = parse_relay_init(reinterpret_cast<const std::uint8_t*>(input.data()));
  input.erase(0, kRelayInitLength);
  const auto refuse = [&](const std::string& reason) {
    refusal("closing a relay connection from " + connection.link.address_text + ": " + reason, false);
    connection.link.closing = true;
    input.clear();
  };
  if (init.type > kRelayAccept) {
    refuse("unknown init type");
    return;
  }
  // Only the player itself, from where it logged in, may open sockets under
  // its MAC: otherwise anyone reaching this port could take over its
  // datagram socket, send under its name or accept its stream requests.
  const Owner* owner = owner_of(init.own_mac);
  if (owner == nullptr || owner->connection->link.closing ||
      owner->connection->link.address_text != connection.link.address_text) {
    refuse(format_mac(init.own_mac) + " is not logged in from that address");
    return;
  }
  // One login holds a bounded share of the relay; a socket that replaces one
  // of its own at the same port takes that one's place.
  std::size_t owned = 0;
  for (const auto& [other_id, other] : relay) {
    if (other_id != id && !other.link.closing && other.owner == owner->id) ++owned;
  }
  if (init.type == kRelayDatagram || init.type == kRelayListen) {
    const RelayConnection* older =
        find_relay(static_cast<std::int32_t>(init.type) + 1, init.own_mac, init.own_port, id);
    if (older != nullptr && older->owner == owner->id && owned > 0) --owned;
  }
  if (owned >= kMaxRelayConnectionsPerLogin) {
    refuse(format_mac(init.own_mac) + " has too many relay connections");
    return;
  }
  connection.owner = owner->id;
  connection.own_mac = init.own_mac;
  connection.own_port = init.own_port;
  connection.peer_mac = init.peer_mac;
  connection.peer_port = init.peer_port;
  switch (init.type) {
    case kRelayDatagram:
    case kRelayListen: {
      const std::int32_t kind = static_cast<std::int32_t>(init.type) + 1;
      if (RelayConnection* older = find_relay(kind, init.own_mac, init.own_port, id)) older->link.closing = true;
      connection.kind = kind;
      log_line(std::string(init.type == kRelayDatagram ? "datagram socket " : "listening socket ") +
                   mac_and_port(init.own_mac, init.own_port),
               false);
      break;
    }
    case kRelayConnect:
      connection.kind = 3;
      deliver_request(id, connection, now);
      break;
    default:
      connection.kind = 4;
      accept_stream(id, connection);
      break;
  }
}

void AdhocServer::Impl::route_datagrams(std::int32_t id, RelayConnection& connection) {
  std::string& input = connection.link.input;
  // A socket whose login has ended or been replaced sends nothing more: it
  // would speak for whoever holds its MAC now.
  const Owner* sending_owner = current_owner(connection);
  if (sending_owner == nullptr) {
    connection.link.closing = true;
    input.clear();
    return;
  }
  const MatchmakingConnection* sender = sending_owner->connection;
  std::size_t position = 0;
  while (input.size() - position >= kDatagramHeaderLength) {
    const DatagramHeader header =
        parse_datagram_header(reinterpret_cast<const std::uint8_t*>(input.data()) + position);
    if (header.length > kMaxDatagramLength) {
      refusal(
          "closing datagram socket " + mac_and_port(connection.own_mac, connection.own_port) + ": oversized datagram",
          false);
      connection.link.closing = true;
      input.clear();
      return;
    }
    if (input.size() - position - kDatagramHeaderLength < header.length) break;
    const char* data = input.data() + position + kDatagramHeaderLength;
    position += kDatagramHeaderLength + header.length;
    if (header.mac == kBroadcastMac) {
      if (!sender->group) continue;
      for (auto& [other_id, other] : relay) {
        if (other_id == id || other.link.closing || other.kind != 1 || other.own_port != header.port ||
            other.own_mac == connection.own_mac) {
          continue;
        }
        const Owner* receiving_owner = current_owner(other);
        if (receiving_owner == nullptr) continue;
        const MatchmakingConnection* receiver = receiving_owner->connection;
        if (!receiver->group || *receiver->group != *sender->group || receiver->product_code != sender->product_code) {
          continue;
        }
        forward_datagram(connection, other, data, header.length);
      }
      continue;
    }
    RelayConnection* target = find_relay(1, header.mac, header.port, id);
    const Owner* receiving_owner = target != nullptr ? current_owner(*target) : nullptr;
    // A unicast, like a broadcast, stays among players of one game.
    if (receiving_owner == nullptr || receiving_owner->connection->product_code != sender->product_code) {
      ++dropped_datagrams;
      continue;
    }
    forward_datagram(connection, *target, data, header.length);
  }
  input.erase(0, position);
}

void AdhocServer::Impl::forward_datagram(const RelayConnection& sender, RelayConnection& receiver, const char* data,
                                         std::uint32_t length) {
  std::string& output = receiver.link.output;
  if (output.size() > kRelayOutputLimitBytes) {
    ++dropped_datagrams;
    return;
  }
  append_datagram_header(output, DatagramHeader{sender.own_mac, sender.own_port, length});
  output.append(data, length);
  ++relayed_messages;
  relayed_bytes += length;
}

void AdhocServer::Impl::deliver_request(std::int32_t id, RelayConnection& connection, std::int64_t now) {
  if (connection.request_delivered || current_owner(connection) == nullptr) return;
  RelayConnection* listener = find_relay(2, connection.peer_mac, connection.peer_port, id);
  if (listener == nullptr) return;
  listener->link.output += build_peer_record(connection.own_mac, connection.own_port);
  connection.request_delivered = true;
  connection.delivery_ns = now;
  log_line("stream request " + mac_and_port(connection.own_mac, connection.own_port) + " -> " +
               mac_and_port(connection.peer_mac, connection.peer_port),
           false);
}

void AdhocServer::Impl::accept_stream(std::int32_t id, RelayConnection& connection) {
  RelayConnection* waiting = nullptr;
  std::int32_t waiting_id = 0;
  for (auto& [other_id, other] : relay) {
    // A connect whose stream has ended already (close-after-flush) waits for
    // nothing: pairing it would hand the new stream to a closing end.
    if (other_id == id || other.link.closing || other.link.close_after_flush || other.kind != 3 || other.partner != 0 ||
        current_owner(other) == nullptr) {
      continue;
    }
    if (other.own_mac == connection.peer_mac && other.own_port == connection.peer_port &&
        other.peer_mac == connection.own_mac && other.peer_port == connection.own_port) {
      waiting = &other;
      waiting_id = other_id;
      break;
    }
  }
  if (waiting == nullptr) {
    refusal("refusing an accept from " + mac_and_port(connection.own_mac, connection.own_port) +
                ": no such connection is waiting",
            false);
    connection.link.closing = true;
    connection.link.input.clear();
    return;
  }
  waiting->partner = id;
  connection.partner = waiting_id;
  waiting->link.output += build_peer_record(connection.own_mac, connection.own_port);
  connection.link.output += build_peer_record(waiting->own_mac, waiting->own_port);
  log_line("stream " + mac_and_port(waiting->own_mac, waiting->own_port) + " <-> " +
               mac_and_port(connection.own_mac, connection.own_port) + " established",
           false);
  // What the connecting end sent while it waited follows the peer record.
  forward_blocks(*waiting);
}

void AdhocServer::Impl::forward_blocks(RelayConnection& connection) {
  // Neither end may carry the stream on for a login that has ended or been
  // replaced; such an end closes, and the other with it.
  if (current_owner(connection) == nullptr) {
    connection.link.closing = true;
    connection.link.input.clear();
    return;
  }
  const auto found = relay.find(connection.partner);
  if (found == relay.end() || found->second.link.closing || current_owner(found->second) == nullptr) return;
  std::string& output = found->second.link.output;
  std::string& input = connection.link.input;
  std::size_t position = 0;
  while (input.size() - position >= kBlockHeaderLength && output.size() <= kRelayOutputLimitBytes) {
    const std::uint32_t length = get_u32(reinterpret_cast<const std::uint8_t*>(input.data()) + position);
    if (length > kMaxStreamBlockLength) {
      refusal("closing a stream of " + format_mac(connection.own_mac) + ": oversized block", false);
      connection.link.closing = true;
      input.clear();
      return;
    }
    if (input.size() - position - kBlockHeaderLength < length) break;
    output.append(input, position, kBlockHeaderLength + length);
    ++relayed_messages;
    relayed_bytes += length;
    position += kBlockHeaderLength + length;
  }
  input.erase(0, position);
}

void AdhocServer::Impl::time_out_relay(std::int64_t now) {
  for (auto& [id, connection] : relay) {
    ServerLink& link = connection.link;
    if (link.closing) continue;
    if (connection.kind == 0) {
      if (now - link.accepted_ns > kRelayInitTimeoutNs) link.closing = true;
      continue;
    }
    // A connect whose stream has ended only waits for its output to be sent.
    if (connection.kind != 3 || connection.partner != 0 || link.close_after_flush) continue;
    deliver_request(id, connection, now);
    if (connection.request_delivered) {
      if (now - connection.delivery_ns > kStreamRequestTimeoutNs) {
        log_line("stream request " + mac_and_port(connection.own_mac, connection.own_port) + " was not accepted",
                 false);
        link.closing = true;
      }
    } else if (now - link.accepted_ns > kStreamRequestTimeoutNs) {
      log_line("stream request " + mac_and_port(connection.own_mac, connection.own_port) +
                   " found no listening socket",
               false);
      link.closing = true;
    }
  }
}

}  // namespace velmora::adhoc
