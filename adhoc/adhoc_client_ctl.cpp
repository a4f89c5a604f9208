// The matchmaking half of the client link: logging in and staying logged in,
// reconnecting with a growing delay, the one group the game wants, scans, the
// group's peers and the events the game is told. The link thread runs the
// step and the reader with the state mutex held; the requests come from the
// emulation thread and only change fields and queue bytes.

#include <algorithm>
#include <string>

#include "adhoc/adhoc_client.h"
#include "adhoc/adhoc_log.h"

namespace velmora::adhoc {
namespace {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

}  // namespace

// ---- Messages to the server -----------------------------------------------

void AdhocClient::queue_ctl(const std::string& message, std::string_view text) {
  if (f_.ctl.sock < 0) return;  // no connection: the message is dropped
  f_.ctl.output += message;
  log_adhoc_net("ctl > " + std::string(text));
}

namespace {

std::string connect_text(const std::string& group) { return "connect " + quoted(group); }

}  // namespace

// ---- The matchmaking step -------------------------------------------------

void AdhocClient::next_delay(std::int64_t now) {
  f_.backoff_ms = f_.backoff_ms == 0 ? f_.backoff_initial_ms : std::min(f_.backoff_ms * 2, f_.backoff_max_ms);
  f_.next_attempt = now + f_.backoff_ms * kNsPerMs;
  log_adhoc_net("reconnecting in " + std::to_string(f_.backoff_ms) + " ms");
}

void AdhocClient::run_ctl(std::int64_t now) {
  if (f_.drop_ctl) {
    // The configuration changed or the link was stopped: the old connection
    // goes without counting as a failure, whatever became of it meanwhile.
    f_.drop_ctl = false;
    f_.ctl.close();
    f_.ctl.lost = false;
  }
  if (!f_.enabled || f_.config.server.empty()) return;

  if (f_.reconnect_requested) {
    f_.reconnect_requested = false;
    if (f_.ctl.sock >= 0) {
      log_adhoc("reconnecting now, as asked");
      lose_connection("reconnect requested", now);
    }
    f_.backoff_ms = 0;
    f_.next_attempt = now;
    f_.addresses.clear();
  }

  if (f_.join_started && !f_.joined && now - *f_.join_started > kJoinLimitNs) {
    log_adhoc("could not join group " + f_.wanted_group.value_or("?") + ": the server did not answer");
    f_.events.push_back(AdhocClientEvent::failed);
    if (f_.logged_in && f_.wanted_group) queue_ctl(build_disconnect(), "disconnect");
    f_.wanted_group.reset();
    f_.join_started.reset();
    reset_group();
  }

  if (f_.scan_requested && f_.scan_started && now - *f_.scan_started > kScanLimitNs) {
    log_adhoc("scan failed: the server did not answer");
    f_.events.push_back(AdhocClientEvent::failed);
    f_.scan_requested = false;
    f_.scan_sent = false;
    f_.scan_started.reset();
  }

  if (f_.group_lost_since && now - *f_.group_lost_since > kGroupLostLimitNs) report_group_lost();

  // The reconnect delay and the attempt count start over only once a login
  // has held for a while: a server that takes the login and closes at once
  // must see the delay grow, not a new attempt every 500 ms.
  if (f_.logged_in && f_.logged_in_since && now - *f_.logged_in_since > kLoginSettleNs) {
    f_.backoff_ms = 0;
    f_.failed_attempts = 0;
  }

  if (f_.ctl.lost) {
    f_.ctl.lost = false;
    const bool was_logged_in = f_.logged_in;
    if (!f_.ctl.input.empty()) read_ctl(now);
    ++f_.failed_attempts;
    f_.address_index = f_.addresses.empty() ? 0 : (f_.address_index + 1) % f_.addresses.size();
    lose_connection(was_logged_in ? "closed" : "could not connect", now);
    if (f_.failed_attempts == 1 || f_.failed_attempts % 10 == 0) {
      log_adhoc("cannot reach the ad hoc server " + f_.config.server + " (attempt " +
                std::to_string(f_.failed_attempts) + ")");
    }
  } else if (f_.ctl.sock >= 0) {
    if (f_.ctl.connected && !f_.logged_in) {
      const LinkConfig& c = f_.config;
      queue_ctl(build_login(c.mac, c.nickname, c.product_code),
                "login " + format_mac(c.mac) + " " + quoted(c.nickname) + " " + c.product_code);
      on_logged_in(now);
    }
    if (f_.logged_in) {
      if (now - f_.last_ping >= kPingIntervalNs) {
        f_.last_ping = now;
        f_.ctl.output += build_ping();
      }
      if (f_.scan_requested && !f_.scan_sent) {
        f_.scan_collecting.clear();
        queue_ctl(build_scan(), "scan");
        f_.scan_sent = true;
      }
    }
  } else if (!f_.resolving && now >= f_.next_attempt && !f_.addresses.empty()) {
    const ResolvedAddress& address = f_.addresses[f_.address_index % f_.addresses.size()];
    log_adhoc_net("connecting to " + endpoint_text(address));
    // A failed start leaves the link lost: the next pass counts it.
    if (f_.ctl.connect(address, now)) f_.server_address = address;
  }
}

void AdhocClient::lose_connection(std::string_view reason, std::int64_t now) {
  f_.last_error = std::string(reason);
  f_.logged_in_since.reset();
  if (f_.logged_in) {
    ++f_.reconnects;
    log_adhoc("lost the server connection: " + std::string(reason));
  } else if (f_.ctl.sock >= 0) {
    log_adhoc("lost the server connection: " + std::string(reason));
  }
  f_.ctl.close();
  f_.logged_in = false;
  f_.scan_sent = false;
  next_delay(now);
  if ((f_.in_group || f_.joined) && !f_.group_lost_since) f_.group_lost_since = now;
  f_.in_group = false;
  drop_relay_links();
}

void AdhocClient::on_logged_in(std::int64_t now) {
  // The server answers a login with nothing: queued on a completed
  // connection, it counts. The reconnect delay is left alone here (see the
  // settle rule of the step).
  f_.logged_in = true;
  f_.logged_in_since = now;
  f_.last_ping = now;
  log_adhoc("logged in to " + (f_.server_address ? endpoint_text(*f_.server_address) : std::string("?")) + " as " +
            quoted(f_.config.nickname) + " " + format_mac(f_.config.mac));
  if (f_.wanted_group) {
    // The join after a late login, or the rejoin after a reconnect.
    reset_group();
    queue_ctl(build_connect(*f_.wanted_group), connect_text(*f_.wanted_group));
  }
  if (f_.scan_requested) {
    f_.scan_collecting.clear();
    queue_ctl(build_scan(), "scan");
    f_.scan_sent = true;
  }
}

void AdhocClient::report_group_lost() {
  log_adhoc("the group is lost; reporting a disconnect to the game");
  f_.wanted_group.reset();
  f_.join_started.reset();
  f_.group_lost_since.reset();
  if (f_.joined) f_.events.push_back(AdhocClientEvent::disconnected);
  f_.joined = false;
  reset_group();
  drop_relay_links();
}

void AdhocClient::reset_group() {
  f_.in_group = false;
  f_.peers.clear();
  f_.peer_numbers_taken.fill(false);
  f_.last_heard.clear();
}

void AdhocClient::drop_relay_links() {
  // The relay connections go with the group; the relay steps open them again
  // once the next group is confirmed, without a delay.
  for (auto& [id, record] : f_.pdp_sockets) {
    record.link.close();
    record.pending.reset();
    record.pending_length = 0;
  }
  // Listeners lose their waiting requests; streams cannot outlive the group.
  for (auto& [id, record] : f_.ptp_sockets) {
    if (record.kind == kPtpListener) {
      record.link.close();
      record.requests.clear();
      continue;
    }
    record.link.close();
    record.accept_pending = false;
    if (record.state == kPtpEstablished) {
      log_adhoc_net("stream " + std::to_string(id) + " lost with the group");
      record.state = kPtpDisconnected;
    } else if (record.state == kPtpConnecting) {
      record.state = kPtpRefused;
    }
  }
}

// ---- The matchmaking reader -----------------------------------------------

void AdhocClient::read_ctl(std::int64_t now) {
  std::string& input = f_.ctl.input;
  std::size_t position = 0;
  while (position < input.size()) {
    const auto opcode = static_cast<std::uint8_t>(input[position]);
    const std::size_t length = server_message_length(opcode);
    if (length == 0) {
      log_adhoc("the server sent an unknown adhocctl opcode " + std::to_string(opcode) + "; reconnecting");
      input.clear();
      lose_connection("protocol error", now);
      return;
    }
    if (input.size() - position < length) break;
    handle_ctl(opcode, reinterpret_cast<const std::uint8_t*>(input.data()) + position, now);
    position += length;
  }
  input.erase(0, position);
}

void AdhocClient::handle_ctl(std::uint8_t opcode, const std::uint8_t* message, std::int64_t now) {
  switch (opcode) {
    case kOpPing: break;
    case kOpConnectPeer: {
      const ConnectPeerMessage peer = parse_connect_peer(message);
      log_adhoc_net("ctl < connect peer " + format_mac(peer.mac) + " " + quoted(peer.nickname) + " id " +
                    std::to_string(peer.peer_id));
      if (peer.mac == f_.config.mac) break;
      const auto known = f_.peers.find(peer.mac);
      std::uint16_t number = 0;
      if (known != f_.peers.end()) {
        number = known->second.number;
      } else {
        if (f_.peers.size() >= kMaxClientPeers) break;
        // The lowest free number that no socket still holds datagrams of (a
        // peer that left may have some queued), else the lowest free one:
        // fewer peers than numbers, so one is free. What the sockets knew of
        // the number's earlier peer is forgotten, so a newcomer is not
        // weighed as the flooder that had it before.
        const auto held = [this](std::uint16_t candidate) {
          for (const auto& [id, record] : f_.pdp_sockets) {
            if (pdp_queue_holds(record.received, candidate)) return true;
          }
          return false;
        };
        std::uint16_t first_free = kMaxClientPeers;
        for (number = 0; number < kMaxClientPeers; ++number) {
          if (f_.peer_numbers_taken[number]) continue;
          if (first_free == kMaxClientPeers) first_free = number;
          if (!held(number)) break;
        }
        if (number == kMaxClientPeers) number = first_free;
        if (number == kMaxClientPeers) break;
        f_.peer_numbers_taken[number] = true;
        for (auto& [id, record] : f_.pdp_sockets) pdp_queue_forget_sender(record.received, number);
        log_adhoc("peer joined: " + peer.nickname);
      }
      f_.peers[peer.mac] = Peer{peer.mac, peer.nickname, now / kNsPerMs, peer.peer_id, number};
      break;
    }
    case kOpDisconnectPeer: {
      const std::uint32_t id = get_u32(message + 1);
      log_adhoc_net("ctl < disconnect peer id " + std::to_string(id));
      const auto found =
          std::find_if(f_.peers.begin(), f_.peers.end(), [id](const auto& entry) { return entry.second.peer_id == id; });
      if (found == f_.peers.end()) break;
      log_adhoc("peer left: " + found->second.nickname);
      f_.peer_numbers_taken[found->second.number] = false;
      f_.last_heard.erase(found->first);
      f_.peers.erase(found);
      break;
    }
    case kOpScanResult: {
      const ScanResultMessage result = parse_scan_result(message);
      log_adhoc_net("ctl < scan result " + quoted(result.group) + " host " + format_mac(result.host_mac));
      if (f_.scan_collecting.size() < kMaxScanResults) {
        f_.scan_collecting.push_back(AdhocScanResult{result.group, result.host_mac});
      }
      break;
    }
    case kOpScanComplete: {
      log_adhoc_net("ctl < scan complete, " + std::to_string(f_.scan_collecting.size()) + " groups");
      f_.scan_results = std::move(f_.scan_collecting);
      f_.scan_collecting.clear();
      if (f_.scan_requested) f_.events.push_back(AdhocClientEvent::scan_complete);
      f_.scan_requested = false;
      f_.scan_sent = false;
      f_.scan_started.reset();
      break;
    }
    case kOpConnectBssid: {
      log_adhoc_net("ctl < connect bssid " + format_mac(get_mac(message + 1)));
      if (!f_.wanted_group) break;
      f_.in_group = true;
      f_.join_started.reset();
      if (f_.group_lost_since) log_adhoc("rejoined group " + *f_.wanted_group + " after reconnecting");
      f_.group_lost_since.reset();
      if (!f_.joined) {
        log_adhoc("joined group " + *f_.wanted_group);
        f_.joined = true;
        f_.events.push_back(AdhocClientEvent::joined);
      }
      break;
    }
    case kOpChat: log_adhoc_net("ctl < chat (ignored)"); break;
    default: break;
  }
}

// ---- Requests -------------------------------------------------------------

void AdhocClient::join_group(const std::string& name) {
  const RequestLock lock(*this);
  if (!f_.enabled || f_.config.server.empty()) {
    f_.events.push_back(AdhocClientEvent::failed);
    return;
  }
  if (f_.joined) {
    if (f_.wanted_group && *f_.wanted_group == name) {
      f_.events.push_back(AdhocClientEvent::joined);
      return;
    }
    if (f_.logged_in) queue_ctl(build_disconnect(), "disconnect");
  }
  f_.joined = false;
  reset_group();
  drop_relay_links();
  f_.wanted_group = name;
  f_.join_started = clock_now();
  f_.group_lost_since.reset();
  if (f_.logged_in) queue_ctl(build_connect(name), connect_text(name));
}

void AdhocClient::disconnect() {
  const RequestLock lock(*this);
  if (f_.logged_in && f_.wanted_group) queue_ctl(build_disconnect(), "disconnect");
  if (f_.wanted_group) {
    log_adhoc("left group " + *f_.wanted_group);
    f_.wanted_group.reset();
  }
  f_.join_started.reset();
  f_.group_lost_since.reset();
  f_.joined = false;
  reset_group();
  drop_relay_links();
}

void AdhocClient::leave_group() {
  const RequestLock lock(*this);
  if (!f_.joined && !f_.wanted_group) return;
  log_adhoc("disconnecting from the group, as asked");
  if (f_.logged_in) queue_ctl(build_disconnect(), "disconnect");
  report_group_lost();
}

void AdhocClient::scan() {
  const RequestLock lock(*this);
  if (!f_.enabled || f_.config.server.empty()) {
    f_.events.push_back(AdhocClientEvent::failed);
    return;
  }
  f_.scan_requested = true;
  f_.scan_started = clock_now();
  f_.scan_collecting.clear();
  if (f_.logged_in) {
    queue_ctl(build_scan(), "scan");
    f_.scan_sent = true;
  } else {
    f_.scan_sent = false;
  }
}

std::vector<AdhocScanResult> AdhocClient::scan_results() const {
  const RequestLock lock(*this);
  return f_.scan_results;
}

std::vector<AdhocPeer> AdhocClient::peers() const {
  const RequestLock lock(*this);
  std::vector<AdhocPeer> list;
  if (!f_.joined) return list;
  for (const auto& [mac, peer] : f_.peers) list.push_back(AdhocPeer{mac, peer.nickname, peer.joined_ms});
  return list;
}

bool AdhocClient::joined() const {
  const RequestLock lock(*this);
  return f_.joined;
}

std::vector<AdhocClientEvent> AdhocClient::take_events() {
  const RequestLock lock(*this);
  std::vector<AdhocClientEvent> events = std::move(f_.events);
  f_.events.clear();
  return events;
}

void AdhocClient::request_reconnect() {
  const RequestLock lock(*this);
  f_.reconnect_requested = true;
}

}  // namespace velmora::adhoc
