// The datagram half of the client link: one relay connection per datagram
// socket of the game. The emulation thread opens, sends, takes and closes;
// the link thread opens each socket's relay connection once the group is
// confirmed, turns the relay's frames into queued datagrams and re-opens a
// lost connection after a growing delay. Frames are appended to a link's
// output and consumed from its input in place; the only allocation per
// datagram is its queued payload.

#include <netinet/in.h>

#include <algorithm>
#include <cmath>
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

// ---- The received queue's holders: heaps, the largest or busiest first -

// Whether sender a ranks above sender b by the measure (or by activity).
bool outranks(const PdpReceiveQueue& queue, int measure, std::uint16_t a, std::uint16_t b) {
  const PdpSenderShare& x = queue.senders[a];
  const PdpSenderShare& y = queue.senders[b];
  if (measure == kPdpByActivity) return x.activity > y.activity;
  return x.holding[measure] > y.holding[measure];
}

void place_holder(PdpReceiveQueue& queue, int measure, std::size_t index, std::uint16_t sender) {
  queue.holders[measure][index] = sender;
  queue.senders[sender].heap_index[measure] = static_cast<std::uint32_t>(index);
}

void sift_up(PdpReceiveQueue& queue, int measure, std::size_t index) {
  const std::uint16_t sender = queue.holders[measure][index];
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!outranks(queue, measure, sender, queue.holders[measure][parent])) break;
    place_holder(queue, measure, index, queue.holders[measure][parent]);
    index = parent;
  }
  place_holder(queue, measure, index, sender);
}

void sift_down(PdpReceiveQueue& queue, int measure, std::size_t index) {
  const std::uint16_t sender = queue.holders[measure][index];
  const std::vector<std::uint16_t>& heap = queue.holders[measure];
  const std::size_t size = heap.size();
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= size) break;
    if (child + 1 < size && outranks(queue, measure, heap[child + 1], heap[child])) ++child;
    if (!outranks(queue, measure, heap[child], sender)) break;
    place_holder(queue, measure, index, heap[child]);
    index = child;
  }
  place_holder(queue, measure, index, sender);
}

void remove_holder(PdpReceiveQueue& queue, int measure, std::uint16_t sender) {
  std::vector<std::uint16_t>& heap = queue.holders[measure];
  const std::size_t index = queue.senders[sender].heap_index[measure];
  const std::uint16_t last = heap.back();
  heap.pop_back();
  queue.senders[sender].heap_index[measure] = kNoQueueSlot;
  if (index == heap.size()) return;
  place_holder(queue, measure, index, last);
  sift_up(queue, measure, index);
  sift_down(queue, measure, queue.senders[last].heap_index[measure]);
}

// Counts a datagram of the sender, kept or not, in its activity: what it
// added to the sender's score.
double note_activity(PdpReceiveQueue& queue, std::uint16_t sender, std::uint64_t length) {
  constexpr std::uint64_t kRebaseAt = kPdpActivityHalfLife * kPdpActivityRebaseHalfLives;
  const std::uint64_t weight = std::max(length, kPdpActivityMinimumWeight);
  queue.activity_clock += weight;
  if (queue.activity_clock >= kRebaseAt) {
    // Every score by the same power of two: exact, and the heap keeps its order.
    queue.activity_clock -= kRebaseAt;
    for (PdpSenderShare& share : queue.senders) {
      share.activity = std::ldexp(share.activity, -kPdpActivityRebaseHalfLives);
    }
  }
  PdpSenderShare& share = queue.senders[sender];
  const double added = static_cast<double>(weight) *
                       std::exp2(static_cast<double>(queue.activity_clock) / static_cast<double>(kPdpActivityHalfLife));
  share.activity += added;
  const std::uint32_t index = share.heap_index[kPdpByActivity];
  if (index != kNoQueueSlot) sift_up(queue, kPdpByActivity, index);
  return added;
}

// ---- The received queue's lists -------------------------------------------

void push_datagram(PdpReceiveQueue& queue, std::uint16_t sender, PdpDatagram&& datagram) {
  std::uint32_t index = queue.free_slot;
  if (index != kNoQueueSlot) {
    queue.free_slot = queue.slots[index].sender_next;
  } else {
    index = static_cast<std::uint32_t>(queue.slots.size());
    queue.slots.emplace_back();
  }
  PdpSenderShare& share = queue.senders[sender];
  PdpQueueSlot& slot = queue.slots[index];
  const std::size_t length = datagram.payload.size();
  slot.datagram = std::move(datagram);
  slot.sender = sender;
  slot.prev = queue.newest;
  slot.next = kNoQueueSlot;
  if (queue.newest != kNoQueueSlot) {
    queue.slots[queue.newest].next = index;
  } else {
    queue.oldest = index;
  }
  queue.newest = index;
  slot.sender_prev = share.newest;
  slot.sender_next = kNoQueueSlot;
  if (share.newest != kNoQueueSlot) {
    queue.slots[share.newest].sender_next = index;
  } else {
    share.oldest = index;
  }
  share.newest = index;
  share.holding[kPdpByCount] += 1;
  share.holding[kPdpByBytes] += length;
  ++queue.count;
  queue.bytes += length;
  for (const int measure : {kPdpByCount, kPdpByBytes, kPdpByActivity}) {
    if (share.heap_index[measure] == kNoQueueSlot) {
      queue.holders[measure].push_back(sender);
      share.heap_index[measure] = static_cast<std::uint32_t>(queue.holders[measure].size() - 1);
    }
    sift_up(queue, measure, share.heap_index[measure]);
  }
}

// Takes the datagram in the slot out of both lists.
PdpDatagram unlink_datagram(PdpReceiveQueue& queue, std::uint32_t index) {
  PdpQueueSlot& slot = queue.slots[index];
  PdpSenderShare& share = queue.senders[slot.sender];
  if (slot.prev != kNoQueueSlot) {
    queue.slots[slot.prev].next = slot.next;
  } else {
    queue.oldest = slot.next;
  }
  if (slot.next != kNoQueueSlot) {
    queue.slots[slot.next].prev = slot.prev;
  } else {
    queue.newest = slot.prev;
  }
  if (slot.sender_prev != kNoQueueSlot) {
    queue.slots[slot.sender_prev].sender_next = slot.sender_next;
  } else {
    share.oldest = slot.sender_next;
  }
  if (slot.sender_next != kNoQueueSlot) {
    queue.slots[slot.sender_next].sender_prev = slot.sender_prev;
  } else {
    share.newest = slot.sender_prev;
  }
  const std::size_t length = slot.datagram.payload.size();
  share.holding[kPdpByCount] -= 1;
  share.holding[kPdpByBytes] -= length;
  --queue.count;
  queue.bytes -= length;
  for (const int measure : {kPdpByCount, kPdpByBytes}) {
    if (share.holding[kPdpByCount] == 0) {
      remove_holder(queue, measure, slot.sender);
    } else {
      sift_down(queue, measure, share.heap_index[measure]);
    }
  }
  // Activity does not change with what the sender holds.
  if (share.holding[kPdpByCount] == 0) remove_holder(queue, kPdpByActivity, slot.sender);
  PdpDatagram datagram = std::move(slot.datagram);
  slot.datagram = PdpDatagram{};  // a kept payload's memory goes with it
  slot.sender_next = queue.free_slot;
  queue.free_slot = index;
  if (queue.count == 0) {
    queue.slots.clear();
    queue.free_slot = kNoQueueSlot;
  }
  return datagram;
}

}  // namespace

PdpOffer pdp_queue_offer(PdpReceiveQueue& queue, std::uint64_t buffer_size, std::uint16_t sender,
                         PdpDatagram&& datagram) {
  PdpOffer offer;
  const std::uint64_t length = datagram.payload.size();
  if (queue.senders.empty()) queue.senders.resize(kMaxClientPeers);
  const double added = note_activity(queue, sender, length);
  if (length > buffer_size) return offer;  // never fits
  // Slot numbers are 32-bit; no buffer a game can give comes near.
  const std::uint64_t limit = std::min<std::uint64_t>(pdp_queue_limit(buffer_size), kNoQueueSlot - 1);
  const PdpSenderShare& own = queue.senders[sender];
  // However many senders share the socket (one network may log in dozens
  // of players), each may hold one datagram: the count limit, unlike the
  // buffer's bytes, never leaves a sender's share below one, so a sender
  // holding nothing is not kept out by a flood of one datagram per
  // flooder. There are at most kMaxClientPeers senders, which bounds it.
  const auto places = [&](std::uint64_t holders, bool holds) { return std::max(limit, holders + (holds ? 0 : 1)); };
  // What the queue is short of for the datagram: a measure, or -1.
  const auto short_of = [&] {
    if (queue.count >= places(queue.holders[kPdpByCount].size(), own.holding[kPdpByCount] != 0)) return kPdpByCount;
    return queue.bytes + length > buffer_size ? kPdpByBytes : -1;
  };
  int measure = short_of();
  if (measure >= 0) {
    const std::uint16_t largest = queue.holders[measure].front();
    const bool holds_less = own.holding[measure] < queue.senders[largest].holding[measure];
    // A sender holding the most (so it holds something) and alone: as at a
    // plain full socket.
    if (!holds_less && queue.holders[kPdpByCount].size() == 1) return offer;
    // A busy sender makes room from its own datagrams first.
    const std::uint16_t busiest = queue.holders[kPdpByActivity].front();
    // A sender holding nothing that had been busier than every holder before
    // this datagram gives way itself: the quieter holders' datagrams stay,
    // however often its own have gone (a flood of datagrams the size of the
    // buffer, each pushing out the one before, would otherwise push out
    // every other sender's as often).
    if (own.holding[kPdpByCount] == 0 && own.activity - added > queue.senders[busiest].activity) return offer;
    const bool busy = own.holding[kPdpByCount] != 0 && own.activity * kPdpBusyFactor >= queue.senders[busiest].activity;
    if (busy && !holds_less) {
      // Holding the most, it gives way with its own or not at all.
      const bool room = queue.count - own.holding[kPdpByCount] < places(queue.holders[kPdpByCount].size() - 1, false) &&
                        queue.bytes - own.holding[kPdpByBytes] + length <= buffer_size;
      if (!room) return offer;  // the arriving datagram goes
    }
    for (; measure >= 0; measure = short_of()) {
      const std::uint16_t giving_way =
          busy && own.holding[kPdpByCount] != 0 ? sender : queue.holders[kPdpByActivity].front();
      unlink_datagram(queue, queue.senders[giving_way].oldest);
      ++offer.evicted;
    }
  }
  push_datagram(queue, sender, std::move(datagram));
  offer.queued = true;
  return offer;
}

bool pdp_queue_holds(const PdpReceiveQueue& queue, std::uint16_t sender) {
  return sender < queue.senders.size() && queue.senders[sender].holding[kPdpByCount] != 0;
}

void pdp_queue_forget_sender(PdpReceiveQueue& queue, std::uint16_t sender) {
  if (sender < queue.senders.size() && !pdp_queue_holds(queue, sender)) queue.senders[sender].activity = 0;
}

const PdpDatagram* pdp_queue_front(const PdpReceiveQueue& queue) {
  return queue.oldest == kNoQueueSlot ? nullptr : &queue.slots[queue.oldest].datagram;
}

std::optional<PdpDatagram> pdp_queue_pop(PdpReceiveQueue& queue) {
  if (queue.oldest == kNoQueueSlot) return std::nullopt;
  return unlink_datagram(queue, queue.oldest);
}

// ---- Requests of the emulation thread -------------------------------------

std::int32_t AdhocClient::open_pdp(std::uint16_t port, std::uint64_t buffer_size) {
  const RequestLock lock(*this);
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
  const RequestLock lock(*this);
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
    ++f_.dropped;
    note_pdp_drops(id, "send queue full", 1, record.unnoted_send_drops, record.send_drops_noted, clock_now());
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
  const RequestLock lock(*this);
  const auto found = f_.pdp_sockets.find(id);
  if (found == f_.pdp_sockets.end()) return std::nullopt;
  const PdpDatagram* front = pdp_queue_front(found->second.received);
  if (front == nullptr) return std::nullopt;
  return front->payload.size();
}

std::optional<PdpDatagram> AdhocClient::pop_pdp(std::int32_t id) {
  const RequestLock lock(*this);
  const auto found = f_.pdp_sockets.find(id);
  if (found == f_.pdp_sockets.end()) return std::nullopt;
  return pdp_queue_pop(found->second.received);
}

void AdhocClient::close_pdp(std::int32_t id) {
  const RequestLock lock(*this);
  const auto found = f_.pdp_sockets.find(id);
  if (found == f_.pdp_sockets.end()) return;
  found->second.closed = true;
  log_adhoc_net(pdp_label(id) + " close");
}

// ---- The link thread's half -----------------------------------------------

void AdhocClient::note_pdp_drops(std::int32_t id, std::string_view what, std::uint64_t dropped,
                                 std::uint64_t& unnoted, std::optional<std::int64_t>& noted, std::int64_t now) {
  unnoted += dropped;
  if (unnoted == 0 || (noted && now - *noted < kPdpDropLineIntervalNs)) return;
  log_adhoc_net(pdp_label(id) + " " + std::string(what) + "; " +
                (unnoted == 1 ? std::string("datagram dropped") : std::to_string(unnoted) + " datagrams dropped"));
  unnoted = 0;
  noted = now;
}

void AdhocClient::read_pdp_relay(std::int32_t id, PdpRelay& record) {
  // One reading of the clock serves every datagram of this pass's input.
  const std::int64_t now = clock_now();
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
    const auto peer = f_.peers.find(datagram.mac);
    if (peer == f_.peers.end()) {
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
    f_.last_heard[datagram.mac] = now;
    const PdpOffer offer =
        pdp_queue_offer(record.received, record.buffer_size, peer->second.number, std::move(datagram));
    const std::uint64_t dropped = offer.evicted + (offer.queued ? 0 : 1);
    if (dropped != 0) {
      f_.dropped += dropped;
      note_pdp_drops(id, "buffer full", dropped, record.unnoted_receive_drops, record.receive_drops_noted, now);
    }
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
    // Drops still unnoted go out once their second is up.
    note_pdp_drops(id, "buffer full", 0, record.unnoted_receive_drops, record.receive_drops_noted, now);
    note_pdp_drops(id, "send queue full", 0, record.unnoted_send_drops, record.send_drops_noted, now);
    ++it;
  }
}

}  // namespace velmora::adhoc
