// The datagram half of the client link: one relay connection per datagram
// socket of the game. The emulation thread opens, sends, takes and closes;
// the link thread opens each socket's relay connection once the group is
// confirmed, turns the relay's frames into queued datagrams and re-opens a
// lost connection after a growing delay. Frames are appended to a link's
// output and consumed from its input in place; the only allocation per
// datagram is its queued payload.

#include <netinet/in.h>

#include <cstring>
#include <string>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_log.h"

namespace velmora::adhoc {

std::string build_relay_init(std::uint32_t type, const Mac& own_mac, std::uint16_t own_port, const Mac& peer_mac,
                             std::uint16_t peer_port) {
  return build_relay_init(RelayInit{type, own_mac, own_port, peer_mac, peer_port});
}

std::array<std::uint8_t, kDatagramHeaderLength> build_datagram_frame(const Mac& mac, std::uint16_t port,
                                                                     std::uint32_t length) {
  std::array<std::uint8_t, kDatagramHeaderLength> frame{};
  std::memcpy(frame.data(), mac.data(), mac.size());
  frame[8] = static_cast<std::uint8_t>(port);
  frame[9] = static_cast<std::uint8_t>(port >> 8);
  for (int i = 0; i < 4; ++i) frame[10 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  return frame;
}

namespace {

std::string pdp_label(std::int32_t id) { return "pdp " + std::to_string(id); }

}  // namespace

// ---- Requests of the emulation thread -------------------------------------

std::int32_t AdhocClient::open_pdp(std::uint16_t port, std::uint64_t buffer_size) {
  const std::lock_guard lock(mutex_);
  const auto in_use = [this](std::uint16_t candidate) {
    for (const auto& [id, record] : f_.pdp_sockets) {
      if (!record.closed && record.local_port == candidate) return true;
    }
    return false;
  };
  if (port == 0) {
    for (std::uint32_t candidate = kFirstDynamicPdpPort; candidate <= kLastDynamicPdpPort; ++candidate) {
      if (!in_use(static_cast<std::uint16_t>(candidate))) {
        port = static_cast<std::uint16_t>(candidate);
        break;
      }
    }
    if (port == 0) return 0;
  } else if (in_use(port)) {
    return 0;
  }
  const std::int32_t id = take_socket_id();
  PdpRelay& record = f_.pdp_sockets[id];
  record.local_port = port;
  record.buffer_size = buffer_size == 0 ? 1 : buffer_size;
  log_adhoc_net(pdp_label(id) + " open port " + std::to_string(port));
  return id;
}

bool AdhocClient::send_pdp(std::int32_t id, const Mac& destination, std::uint16_t port, const std::uint8_t* data,
                           std::size_t length) {
  const std::lock_guard lock(mutex_);
  const auto found = f_.pdp_sockets.find(id);
  if (found == f_.pdp_sockets.end() || found->second.closed) return false;
  PdpRelay& record = found->second;
  if (record.link.sock < 0 || !f_.in_group) {
    log_adhoc_net(pdp_label(id) + " not linked; datagram to " + format_mac(destination) + " dropped");
    ++f_.dropped;
    return true;
  }
  if (length > kMaxPdpSendLength) {
    ++f_.dropped;
    return true;
  }
  if (destination == kBroadcastMac) {
    for (const auto& [mac, peer] : f_.peers) queue_datagram(id, record, mac, port, data, length);
  } else {
    queue_datagram(id, record, destination, port, data, length);
  }
  return true;
}

void AdhocClient::queue_datagram(std::int32_t id, PdpRelay& record, const Mac& destination, std::uint16_t port,
                                 const std::uint8_t* data, std::size_t length) {
  std::string& output = record.link.output;
  if (output.size() > kRelaySendQueueLimit) {
    log_adhoc_net(pdp_label(id) + " send queue full; datagram dropped");
    ++f_.dropped;
    return;
  }
  ++f_.packets_out;
  f_.bytes_out += length;
  const auto header = build_datagram_frame(destination, port, static_cast<std::uint32_t>(length));
  output.append(reinterpret_cast<const char*>(header.data()), header.size());
  if (length != 0) output.append(reinterpret_cast<const char*>(data), length);
  log_adhoc_net("relay > " + pdp_label(id) + " to " + format_mac(destination) + " port " + std::to_string(port) +
                " size " + std::to_string(length));
}

std::optional<std::size_t> AdhocClient::pdp_front_size(std::int32_t id) const {
  const std::lock_guard lock(mutex_);
  const auto found = f_.pdp_sockets.find(id);
  if (found == f_.pdp_sockets.end() || found->second.received.empty()) return std::nullopt;
  return found->second.received.front().payload.size();
}

std::optional<PdpDatagram> AdhocClient::pop_pdp(std::int32_t id) {
  const std::lock_guard lock(mutex_);
  const auto found = f_.pdp_sockets.find(id);
  if (found == f_.pdp_sockets.end() || found->second.received.empty()) return std::nullopt;
  PdpRelay& record = found->second;
  PdpDatagram datagram = std::move(record.received.front());
  record.received.pop_front();
  record.queued_bytes -= datagram.payload.size();
  return datagram;
}

void AdhocClient::close_pdp(std::int32_t id) {
  const std::lock_guard lock(mutex_);
  const auto found = f_.pdp_sockets.find(id);
  if (found == f_.pdp_sockets.end()) return;
  found->second.closed = true;
  log_adhoc_net(pdp_label(id) + " close");
}

// ---- The link thread's half -----------------------------------------------

void AdhocClient::read_pdp_relay(std::int32_t id, PdpRelay& record) {
  std::string& input = record.link.input;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t position = 0;
  for (;;) {
    if (!record.pending) {
      if (input.size() - position < kDatagramHeaderLength) break;
      const DatagramHeader header = parse_datagram_header(bytes + position);
      record.pending = PdpDatagram{header.mac, header.port, {}};
      record.pending_length = header.length;
      position += kDatagramHeaderLength;
    }
    if (record.pending_length > kMaxDatagramLength) {
      log_adhoc("the relay sent an oversized datagram; reconnecting the socket");
      record.pending.reset();
      record.pending_length = 0;
      input.clear();
      record.link.mark_lost();
      return;
    }
    if (input.size() - position < record.pending_length) break;
    PdpDatagram datagram = std::move(*record.pending);
    record.pending.reset();
    const auto length = static_cast<std::size_t>(record.pending_length);
    if (!f_.peers.contains(datagram.mac)) {
      // Only the group's peers send to the game: whatever else the relay
      // passes on is skipped before anything is kept of it.
      position += length;
      if (f_.dropped_not_peer++ % kNotPeerTraceInterval == 0) {
        log_adhoc_net(pdp_label(id) + " datagram from " + format_mac(datagram.mac) + " is not from a peer; dropped (" +
                      std::to_string(f_.dropped_not_peer) + " so far)");
      }
      continue;
    }
    datagram.payload.assign(input, position, length);
    position += length;

    log_adhoc_net("relay < " + pdp_label(id) + " from " + format_mac(datagram.mac) + " port " +
                  std::to_string(datagram.port) + " size " + std::to_string(length));
    ++f_.packets_in;
    f_.bytes_in += length;
    f_.last_heard[datagram.mac] = clock_now();
    if (record.queued_bytes + length > record.buffer_size ||
        record.received.size() >= pdp_queue_limit(record.buffer_size)) {
      log_adhoc_net(pdp_label(id) + " buffer full; datagram dropped");
      ++f_.dropped;
      continue;
    }
    record.queued_bytes += length;
    record.received.push_back(std::move(datagram));
  }
  input.erase(0, position);
}

void AdhocClient::open_relay(TcpLink& link, const std::string& init, std::string_view label, std::int64_t now) {
  if (!f_.server_address) return;
  ResolvedAddress address = *f_.server_address;
  if (address.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(f_.relay_port);
  } else if (address.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(f_.relay_port);
  }
  if (!link.connect(address, now)) return;
  link.output = init;
  log_adhoc_net("relay > init " + std::string(label));
}

void AdhocClient::pdp_upkeep(std::int64_t now) {
  for (auto it = f_.pdp_sockets.begin(); it != f_.pdp_sockets.end();) {
    const std::int32_t id = it->first;
    PdpRelay& record = it->second;
    if (record.closed) {
      record.link.close();
      it = f_.pdp_sockets.erase(it);
      continue;
    }
    if (record.link.lost) {
      // Whole frames that came in before the loss still reach the queue.
      record.link.lost = false;
      read_pdp_relay(id, record);
      record.link.close();
      record.link.lost = false;
      record.pending.reset();
      record.pending_length = 0;
      record.retry_ms =
          record.retry_ms == 0 ? record.initial_retry_ms : std::min(record.retry_ms * 2, record.max_retry_ms);
      record.next_attempt = now + record.retry_ms * kNsPerMs;
      log_adhoc_net(pdp_label(id) + " relay link closed; retry in " + std::to_string(record.retry_ms) + " ms");
    }
    if (record.link.sock < 0 && f_.in_group && f_.server_address && now >= record.next_attempt) {
      const std::string init = build_relay_init(kRelayDatagram, f_.config.mac, record.local_port, Mac{}, 0);
      open_relay(record.link, init,
                 "pdp " + format_mac(f_.config.mac) + " port " + std::to_string(record.local_port), now);
    }
    if (record.link.connected && record.link.input.empty() && now - record.link.connect_started > kRelaySettleNs) {
      record.retry_ms = 0;
    }
    ++it;
  }
}

}  // namespace velmora::adhoc
