// The stream half of the client link: one relay connection per stream socket
// and per listener of the game. The emulation thread opens, listens, accepts,
// writes, reads and closes; the link thread opens each socket's relay
// connection once the group is confirmed, turns the relay's records and
// blocks into connection requests and received bytes, retries outgoing
// streams and re-opens a listener's lost connection after a growing delay.
//
// Flow control: a write takes at most the buffer size less the queued output,
// and a stream whose unread bytes reach the buffer size is not read from the
// relay until the game has taken some, so a slow reader holds the sender back
// through the server instead of growing memory here.

#include <algorithm>
#include <cstring>
#include <string>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_log.h"

namespace velmora::adhoc {

namespace {

std::string ptp_label(std::int32_t id) { return "ptp " + std::to_string(id); }

}  // namespace

// ---- Requests of the emulation thread -------------------------------------

std::uint16_t AdhocClient::free_ptp_port() const {
  // The counter is 32 bits wide so that stepping past the last port ends the loop even if that
  // port is 65535; a 16-bit one would wrap to 0. Ports are tried from the lowest up, so a freed
  // low port is handed out again first.
  for (std::uint32_t candidate = kFirstDynamicPdpPort; candidate <= kLastDynamicPdpPort; ++candidate) {
    bool used = false;
    for (const auto& [id, record] : f_.ptp_sockets) {
      // A socket marked closed no longer holds its port, although it stays in the map until
      // ptp_upkeep erases it. Accepted streams do count, since they carry their listener's port.
      if (!record.closed && record.local_port == candidate) {
        used = true;
        break;
      }
    }
    if (!used) return static_cast<std::uint16_t>(candidate);
  }
  return 0;
}

// Only records the wish to connect and returns at once: the socket starts in kPtpConnecting, and
// ptp_upkeep opens its relay connection later. Port 0 asks for a free one, and a result of 0 means
// that none was left. A port named by the caller is taken as it is, without a look at the other
// sockets.
std::int32_t AdhocClient::open_ptp(std::uint16_t port, const Mac& peer_mac, std::uint16_t peer_port,
                                   std::uint64_t buffer_size, std::uint64_t retry_interval_us,
                                   std::int32_t retry_count) {
  const RequestLock lock(*this);
  if (port == 0) {
    port = free_ptp_port();
    if (port == 0) return 0;
  }
  const std::int32_t id = take_socket_id();
  PtpRelay& record = f_.ptp_sockets[id];
  record.kind = kPtpOutgoing;
  record.state = kPtpConnecting;
  record.local_port = port;
  record.peer_mac = peer_mac;
  record.peer_port = peer_port;
  // With a size of 0, write_ptp would never have room, and ptp_upkeep's test of unread bytes
  // against the size would hold even with nothing unread, pausing the stream for good.
  record.buffer_size = buffer_size == 0 ? 1 : buffer_size;
  record.retry_interval_us = retry_interval_us;
  // Counts the attempts after the first: with 2, three connections are tried before ptp_upkeep
  // sets kPtpRefused.
  record.retries_left = retry_count;
  log_adhoc_net(ptp_label(id) + " open " + std::to_string(port) + " -> " + format_mac(peer_mac) + " port " +
                std::to_string(peer_port));
  return id;
}

std::int32_t AdhocClient::listen_ptp(std::uint16_t port, std::uint64_t buffer_size, std::uint64_t backlog) {
  const RequestLock lock(*this);
  if (port == 0) {
    port = free_ptp_port();
    if (port == 0) return 0;
  }
  // One open listener per port: a second gets 0, the same answer as when no port is free. Streams
  // on that port do not stand in the way.
  for (const auto& [id, record] : f_.ptp_sockets) {
    if (!record.closed && record.kind == kPtpListener && record.local_port == port) return 0;
  }
  const std::int32_t id = take_socket_id();
  PtpRelay& record = f_.ptp_sockets[id];
  record.kind = kPtpListener;
  record.state = kPtpListening;
  record.local_port = port;
  record.buffer_size = buffer_size == 0 ? 1 : buffer_size;
  record.backlog = backlog;
  log_adhoc_net(ptp_label(id) + " listen port " + std::to_string(port));
  return id;
}

// Turns the oldest waiting request into a stream of its own and returns at once, with 0 when
// nothing waits, the id is no listener or the server address is unknown. The listener stays open
// for further requests.
std::int32_t AdhocClient::accept_ptp(std::int32_t listener_id) {
  const RequestLock lock(*this);
  const auto found = f_.ptp_sockets.find(listener_id);
  if (found == f_.ptp_sockets.end() || found->second.kind != kPtpListener || !f_.server_address) return 0;
  PtpRelay& listener = found->second;
  const std::int64_t now = clock_now();
  // Requests are queued in order of arrival, so the first one young enough ends the loop.
  // ptp_upkeep drops old ones too, but time may have passed since its last pass.
  while (!listener.requests.empty() && now - listener.requests.front().arrived > kPtpRequestLifetimeNs) {
    listener.requests.pop_front();
  }
  if (listener.requests.empty()) return 0;
  const PtpConnectionRequest request = listener.requests.front();
  listener.requests.pop_front();
  // Copied out before the new socket goes into the map, so nothing is read through the listener
  // reference once the map has grown.
  const std::uint16_t port = listener.local_port;
  const std::uint64_t buffer_size = listener.buffer_size;
  const std::int32_t id = take_socket_id();
  PtpRelay& stream = f_.ptp_sockets[id];
  stream.kind = kPtpAccepted;
  // The game sees the stream as established at once, while accept_pending leaves the relay
  // connection to the next ptp_upkeep. Until that has given the link a socket, write_ptp takes
  // nothing.
  stream.state = kPtpEstablished;
  stream.local_port = port;
  stream.buffer_size = buffer_size;
  stream.peer_mac = request.peer_mac;
  stream.peer_port = request.peer_port;
  stream.accept_pending = true;
  log_adhoc("accepted a stream from " + format_mac(request.peer_mac));
  return id;
}

// Queues as much as fits and returns that count, so the caller must offer the rest again. A 0 can
// mean a full queue as well as an unknown, unconnected or ended stream; ptp_status tells them
// apart.
std::size_t AdhocClient::write_ptp(std::int32_t id, const std::uint8_t* data, std::size_t length) {
  const RequestLock lock(*this);
  const auto found = f_.ptp_sockets.find(id);
  if (found == f_.ptp_sockets.end()) return 0;
  PtpRelay& record = found->second;
  if (record.state != kPtpEstablished || record.link.sock < 0) return 0;
  std::string& output = record.link.output;
  // With a buffer size of 100 and 40 bytes queued, 60 more are taken. Block headers are queued too
  // but not reckoned into the room, so the queue can end up above the size; the comparison then
  // gives 0 instead of letting the unsigned subtraction wrap.
  const std::uint64_t room = output.size() >= record.buffer_size ? 0 : record.buffer_size - output.size();
  const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(room, length));
  if (taken == 0) return 0;
  for (std::size_t done = 0; done < taken;) {
    // A long write is cut into blocks of at most kClientStreamBlockLength, each behind its own
    // length, so the receiver must not take block borders for the borders of writes.
    const std::size_t block = std::min<std::size_t>(taken - done, kClientStreamBlockLength);
    put_u32(output, static_cast<std::uint32_t>(block));
    output.append(reinterpret_cast<const char*>(data + done), block);
    done += block;
  }
  record.bytes_sent += taken;
  f_.bytes_out += taken;
  ++f_.packets_out;
  log_adhoc_net("relay > " + ptp_label(id) + " data " + std::to_string(taken));
  return taken;
}

std::size_t AdhocClient::read_ptp(std::int32_t id, std::uint8_t* destination, std::size_t maximum) {
  const RequestLock lock(*this);
  const auto found = f_.ptp_sockets.find(id);
  if (found == f_.ptp_sockets.end()) return 0;
  std::string& received = found->second.received;
  // Takes what is there, up to maximum, and never waits. An unknown id and an empty stream both
  // give 0. Once the unread bytes are below the buffer size again, the next ptp_upkeep lifts the
  // read pause.
  const std::size_t count = std::min(received.size(), maximum);
  if (count == 0) return 0;
  std::memcpy(destination, received.data(), count);
  received.erase(0, count);
  return count;
}

PtpStatus AdhocClient::ptp_status(std::int32_t id) const {
  const RequestLock lock(*this);
  PtpStatus status;
  const auto found = f_.ptp_sockets.find(id);
  if (found == f_.ptp_sockets.end()) return status;
  const PtpRelay& record = found->second;
  status.state = record.state;
  status.local_port = record.local_port;
  status.peer_mac = record.peer_mac;
  status.peer_port = record.peer_port;
  // Counts connection requests for a listener, but unread bytes for a stream.
  status.waiting = record.kind == kPtpListener ? record.requests.size() : record.received.size();
  status.queued_output = record.link.output.size();
  status.unsent_payload = record.link.connected && record.link.output.size() > 4 ? record.link.output.size() - 4 : 0;
  status.buffer_size = record.buffer_size;
  status.bytes_sent = record.bytes_sent;
  status.bytes_received = record.bytes_received;
  return status;
}

void AdhocClient::close_ptp(std::int32_t id) {
  const RequestLock lock(*this);
  const auto found = f_.ptp_sockets.find(id);
  if (found == f_.ptp_sockets.end()) return;
  // Only marks the socket: the link thread closes the connection and erases the entry in
  // ptp_upkeep, so an entry is not pulled away by this request while that thread works with it.
  // Output still queued at that moment is not waited for.
  found->second.closed = true;
  log_adhoc_net(ptp_label(id) + " close");
}

// ---- The link thread's half -----------------------------------------------

void AdhocClient::read_ptp_relay(std::int32_t id, PtpRelay& record) {
  // Consumes the whole records or blocks in the link's input and leaves a partial one at the end
  // for the next call. A listener's input is a row of peer records; a stream's is one peer record
  // followed by blocks with a length in front.
  std::string& input = record.link.input;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  std::size_t position = 0;
  if (record.kind == kPtpListener) {
    // A backlog of 0 still lets one request wait.
    const std::uint64_t backlog = std::max<std::uint64_t>(record.backlog, 1);
    while (input.size() - position >= kPeerRecordLength) {
      Mac mac{};
      std::uint16_t port = 0;
      parse_peer_record(bytes + position, mac, port);
      position += kPeerRecordLength;
      if (!f_.peers.contains(mac)) {
        if (f_.dropped_not_peer++ % kNotPeerTraceInterval == 0) {
          log_adhoc_net(ptp_label(id) + " connection request from " + format_mac(mac) +
                        " is not from a peer; dropped (" + std::to_string(f_.dropped_not_peer) + " so far)");
        }
        continue;
      }
      log_adhoc_net("relay < " + ptp_label(id) + " connection request from " + format_mac(mac) + " port " +
                    std::to_string(port));
      // A request beyond the backlog is dropped without an answer from here; its record is
      // consumed all the same.
      if (record.requests.size() < backlog) record.requests.push_back(PtpConnectionRequest{mac, port, clock_now()});
    }
    input.erase(0, position);
    return;
  }

  // The first record on a stream's connection names the peer and must be whole before any block is
  // read. An accepted stream is already in kPtpEstablished, so for it the record is merely
  // consumed; an outgoing one becomes established here.
  if (!record.established_seen) {
    if (input.size() < kPeerRecordLength) return;
    Mac mac{};
    std::uint16_t port = 0;
    parse_peer_record(bytes, mac, port);
    position = kPeerRecordLength;
    record.established_seen = true;
    log_adhoc_net("relay < " + ptp_label(id) + " established with " + format_mac(mac) + " port " +
                  std::to_string(port));
    if (record.state == kPtpConnecting) {
      record.state = kPtpEstablished;
      log_adhoc("stream to " + format_mac(record.peer_mac) + " established");
    }
  }
  while (input.size() - position >= kBlockHeaderLength) {
    const std::uint32_t length = get_u32(bytes + position);
    // Checked before waiting for the block's bytes, since a false length would otherwise keep the
    // input growing. Nothing after it can be told apart any more, so the link is given up.
    if (length > kMaxStreamBlockLength) {
      log_adhoc("the relay sent an oversized stream block; closing the stream");
      input.clear();
      record.link.mark_lost();
      return;
    }
    // The loop condition guarantees a whole header, so the subtraction cannot wrap. An incomplete
    // block stays in the input, header included.
    if (input.size() - position - kBlockHeaderLength < length) break;
    // All whole blocks are moved over, even past the stream's buffer size; the limit works through
    // read_paused, which ptp_upkeep sets afterwards.
    record.received.append(input, position + kBlockHeaderLength, length);
    record.bytes_received += length;
    f_.bytes_in += length;
    ++f_.packets_in;
    // A stream keeps its bytes whoever its peer is now; only a peer of the
    // group is marked heard.
    if (f_.peers.contains(record.peer_mac)) f_.last_heard[record.peer_mac] = clock_now();
    log_adhoc_net("relay < " + ptp_label(id) + " data " + std::to_string(length));
    position += kBlockHeaderLength + length;
  }
  input.erase(0, position);
}

// One pass of the link thread over the sockets: removes closed ones, deals with lost links, then
// opens the connections that are due. Losses come first because they free the link and set the
// time of the next attempt.
void AdhocClient::ptp_upkeep(std::int64_t now) {
  for (auto it = f_.ptp_sockets.begin(); it != f_.ptp_sockets.end();) {
    const std::int32_t id = it->first;
    PtpRelay& record = it->second;
    if (record.closed) {
      record.link.close();
      it = f_.ptp_sockets.erase(it);
      continue;
    }
    if (record.kind == kPtpListener) {
      if (record.link.lost) {
        record.link.lost = false;
        // Requests that arrived just before the loss are still in the input, so they are read
        // before the link is closed.
        read_ptp_relay(id, record);
        record.link.close();
        record.link.lost = false;
        // The delay doubles from its initial value up to the maximum: with 500 and 3000 ms it
        // would run 500, 1000, 2000, 3000, 3000.
        record.retry_ms =
            record.retry_ms == 0 ? record.initial_retry_ms : std::min(record.retry_ms * 2, record.max_retry_ms);
        record.next_attempt = now + record.retry_ms * kNsPerMs;
        log_adhoc_net(ptp_label(id) + " listen link closed; retry in " + std::to_string(record.retry_ms) + " ms");
      }
      if (record.link.sock < 0 && f_.in_group && f_.server_address && now >= record.next_attempt) {
        const std::string init = build_relay_init(kRelayListen, f_.config.mac, record.local_port, Mac{}, 0);
        open_relay(record.link, init, "ptp listen port " + std::to_string(record.local_port), now);
      }
      while (!record.requests.empty() && now - record.requests.front().arrived > kPtpRequestLifetimeNs) {
        record.requests.pop_front();
      }
    } else if (record.kind == kPtpOutgoing && record.state == kPtpConnecting) {
      if (record.link.lost) {
        // The established record may have come just before the close.
        record.link.lost = false;
        read_ptp_relay(id, record);
        record.link.close();
        // Cleared a second time because read_ptp_relay sets it again through mark_lost when it
        // meets an oversized block; left set, the loss would be handled twice.
        record.link.lost = false;
        if (record.state == kPtpConnecting) {
          if (record.retries_left <= 0) {
            log_adhoc_net(ptp_label(id) + " refused");
            record.state = kPtpRefused;
          } else {
            --record.retries_left;
            // The game's interval is in microseconds and is raised to the minimum if shorter;
            // times here are in nanoseconds, so 250000 becomes 250000000.
            const std::uint64_t interval_us = std::max(record.retry_interval_us, kPtpMinRetryIntervalUs);
            record.next_attempt = now + static_cast<std::int64_t>(interval_us) * 1000;
            log_adhoc_net(ptp_label(id) + " not accepted; retrying");
          }
        } else if (record.state == kPtpEstablished) {
          // Paired and lost in the same breath: the connection is gone, so
          // the stream is too; what it brought stays readable.
          log_adhoc("stream to " + format_mac(record.peer_mac) + " closed");
          record.state = kPtpDisconnected;
        }
      }
      // While the group or the server address is missing, the socket just stays connecting and no
      // retry is used up.
      if (record.state == kPtpConnecting && record.link.sock < 0 && f_.in_group && f_.server_address &&
          now >= record.next_attempt) {
        // A new connection starts with its own peer record, so the reader must expect one again.
        record.established_seen = false;
        const std::string init =
            build_relay_init(kRelayConnect, f_.config.mac, record.local_port, record.peer_mac, record.peer_port);
        open_relay(record.link, init,
                   "ptp connect " + std::to_string(record.local_port) + " -> " + format_mac(record.peer_mac) + " port " +
                       std::to_string(record.peer_port),
                   now);
      }
    } else {
      if (record.accept_pending) {
        record.accept_pending = false;
        if (f_.server_address) {
          const std::string init =
              build_relay_init(kRelayAccept, f_.config.mac, record.local_port, record.peer_mac, record.peer_port);
          open_relay(record.link, init,
                     "ptp accept " + std::to_string(record.local_port) + " <- " + format_mac(record.peer_mac) + " port " +
                         std::to_string(record.peer_port),
                     now);
        }
        // Accepting is tried once: with no server address or a failed opening the stream ends
        // here.
        if (record.link.sock < 0) record.state = kPtpDisconnected;
      }
      if (record.link.lost) {
        record.link.lost = false;
        read_ptp_relay(id, record);
        record.link.close();
        record.link.lost = false;
        if (record.state == kPtpEstablished) {
          log_adhoc("stream to " + format_mac(record.peer_mac) + " closed");
          record.state = kPtpDisconnected;
        }
      }
    }
    if (record.link.sock >= 0) {
      // Listeners are never paused; their queue is bounded by the backlog.
      record.link.read_paused = record.kind != kPtpListener && record.received.size() >= record.buffer_size;
    }
    ++it;
  }
}

}  // namespace velmora::adhoc
