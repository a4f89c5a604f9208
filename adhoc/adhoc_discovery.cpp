/*
 * Lets hosts on a local network find each other over UDP: a host announces itself about once a
 * second, and a listener keeps a bounded table of the hosts it hears. One thread does the socket
 * work in run(); public calls only change wishes or copy results under the mutex, and the thread
 * acts on them in its next pass. A received announcement goes through record_heard_host, which
 * limits the places per sender and in total and decides who makes way when they are full.
 * Addresses typed by the user are queried directly, and an announcing host answers with its
 * current announcement. The sockets, the interface list and the answer limits are used by the
 * thread alone, which is why shutdown() joins it before closing anything.
 */
#include "adhoc/adhoc_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <tuple>
#include <utility>

#include "adhoc/adhoc_log.h"

namespace velmora::adhoc {
namespace {

// Times are in nanoseconds throughout; kPassMs is the exception, being the millisecond timeout for
// poll.
constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1000 * kMs;
constexpr std::int64_t kPassMs = 100;
constexpr std::int64_t kAnnounceEvery = kSecond;
constexpr std::int64_t kQueryEvery = 2 * kSecond;
constexpr std::int64_t kInterfacesEvery = 10 * kSecond;
// Several announcements in a row may get lost before a host leaves the table, as they come once a
// second.
constexpr std::int64_t kHostForgotten = 5 * kSecond;
// Shorter than kHostForgotten, which leaves a window: a host silent for between 3 and 5 seconds is
// still listed and may come back from another address.
constexpr std::int64_t kAddressKept = 3 * kSecond;
// A typed address lapses unless set_typed_addresses names it again within this time.
constexpr std::int64_t kTypedKept = 10 * kSecond;
constexpr std::int64_t kOneAnswerPer = kSecond;  // per query sender
// Bounds the work for one socket, so a flood of datagrams cannot keep a pass from ending.
constexpr int kDatagramsPerRead = 32;
constexpr std::uint8_t kMagic[4] = {'Y', 'K', 'A', 'H'};
constexpr std::uint8_t kVersion = 1;
constexpr std::uint8_t kTypeAnnouncement = 1;
constexpr std::uint8_t kTypeQuery = 2;
constexpr std::size_t kAnnouncedProductCodeBytes = 10;
constexpr std::size_t kNameBytes = 32;

// Numbers travel low byte first whatever the machine's own order: 0x1234 is sent as 34 12.
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put_header(std::uint8_t* p, std::uint8_t type) {
  std::memcpy(p, kMagic, 4);
  p[4] = kVersion;
  p[5] = type;
}

// The bytes up to the first zero or the field's end.
std::string field_text(const std::uint8_t* p, std::size_t size) {
  // Never reads past the field, so a text that fills it without a zero is taken whole.
  std::size_t length = 0;
  while (length < size && p[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(p), length);
}

// Takes address and port in host order. Addresses from interfaces and received datagrams are in
// network order and must go through ntohl first, or they would be swapped twice.
sockaddr_in ipv4_address(std::uint32_t host_order, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(host_order);
  address.sin_port = htons(port);
  return address;
}

void send_to(int socket, const std::vector<std::uint8_t>& datagram, const sockaddr_in& to) {
  // Failing sends are ignored: the next cycle tries again.
  (void)::sendto(socket, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
}

int udp_socket() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

void enable(int socket, int level, int option, int value = 1) {
  (void)::setsockopt(socket, level, option, &value, sizeof value);
}

bool bind_any(int socket, std::uint16_t port) {
  const sockaddr_in address = ipv4_address(INADDR_ANY, port);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

std::string dotted(std::uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = network_order;
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

// "host" or "host:port" (exactly one colon, a port from 1 to 65535; anything
// else leaves 27312) to an IPv4 address; nothing when the host is empty or
// cannot be looked up.
std::optional<sockaddr_in> resolve_typed(const std::string& text) {
  std::string host = text;
  std::uint16_t port = kDefaultServerPort;
  // With "pc:4000" the host is "pc" and the port 4000. "pc:0" and "pc:70000" also give "pc", but
  // keep the default port. With two colons the text is not split and is looked up whole.
  if (std::count(text.begin(), text.end(), ':') == 1) {
    const std::size_t colon = text.find(':');
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    // Five digits at most keep the number small enough for std::stoul not to throw.
    if (!digits.empty() && digits.size() <= 5 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      const unsigned long value = std::stoul(digits);
      if (value >= 1 && value <= 65535) port = static_cast<std::uint16_t>(value);
    }
  }
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  // Asking for IPv4 only makes the result a sockaddr_in, which the copy below relies on.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // A name lookup can block for a while, so this must not be called with the mutex held;
  // send_queries runs outside it.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  sockaddr_in address;
  std::memcpy(&address, found->ai_addr, sizeof address);
  ::freeaddrinfo(found);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

std::string HeardHost::address_text() const {
  if (port == kDefaultServerPort || port == 0) return address;
  return address + ":" + std::to_string(port);
}

// Fields sit at fixed offsets that parse_announcement reads back. The array starts zeroed, so
// shorter texts are already closed and filled.
std::array<std::uint8_t, kAnnouncementBytes> write_announcement(const Announcement& a) {
  std::array<std::uint8_t, kAnnouncementBytes> d{};
  put_header(d.data(), kTypeAnnouncement);
  put16(&d[6], a.port);
  put16(&d[8], a.relay_port);
  // One byte holds the count, so 300 becomes 255, and so does a negative count.
  d[10] = a.players < 0 || a.players > 255 ? 255 : static_cast<std::uint8_t>(a.players);
  d[11] = 0;
  put32(&d[12], a.instance_id);
  // At most nine bytes are copied, which leaves the zero at offset 25 in front of the name.
  std::memcpy(&d[16], a.product_code.data(),
              std::min<std::size_t>(a.product_code.size(), kAnnouncedProductCodeBytes - 1));
  // The name is cut so that no UTF-8 sequence is split.
  std::size_t count = std::min<std::size_t>(a.name.size(), kNameBytes - 1);
  while (count > 0 && count < a.name.size() && (static_cast<std::uint8_t>(a.name[count]) & 0xC0) == 0x80) --count;
  // If a three-byte character fills bytes 30 to 32 of a long name, the limit of 31 falls inside
  // it; the count steps back to 30 and the character is left out whole.
  std::memcpy(&d[26], a.name.data(), count);
  return d;
}

// The span must hold at least kAnnouncementBytes, as nothing is checked here; read_datagrams tests
// the size first. The instance id is what the table files a host under.
Announcement parse_announcement(std::span<const std::uint8_t> d) {
  Announcement a;
  a.port = get16(&d[6]);
  a.relay_port = get16(&d[8]);
  a.players = d[10];
  a.instance_id = get32(&d[12]);
  a.product_code = field_text(&d[16], kAnnouncedProductCodeBytes);
  a.name = field_text(&d[26], kNameBytes);
  return a;
}

std::array<std::uint8_t, kQueryBytes> write_query() {
  std::array<std::uint8_t, kQueryBytes> d{};
  put_header(d.data(), kTypeQuery);
  return d;
}

namespace {

using HeardEntries = std::map<std::uint32_t, HeardTable::Entry>;

bool confirmed(const HeardTable::Entry& entry) {
  // Measured between the first and the latest announcement, not up to now: a host heard once has a
  // span of 0 and stays unconfirmed however long ago that was.
  return entry.last_heard_ns - entry.first_heard_ns >= kConfirmedAfterNs;
}

// A dotted address as a number (host order); any other text by its bytes.
std::uint32_t sender_of(const std::string& address) {
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) == 1) return ntohl(parsed.s_addr);
  std::uint32_t hash = 2166136261u;
  for (const char c : address) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  return hash;
}

// The sender's network: its IPv4 /24 (one host may send from every address
// of it).
std::uint32_t network_of(std::uint32_t sender) { return sender >> 8; }

// What the table's hosts hold, by sender network and by sender address.
struct Holdings {
  // Sized for the table's limit and one more; the constructor stops at that size.
  std::array<std::uint32_t, kMaxHeardHosts + 1> networks{};
  std::array<std::uint32_t, kMaxHeardHosts + 1> senders{};
  std::size_t count = 0;

  explicit Holdings(const HeardTable& table) {
    for (const auto& [id, entry] : table.entries) {
      if (count == senders.size()) break;
      networks[count] = network_of(entry.sender);
      senders[count++] = entry.sender;
    }
    // Only the filled part is sorted. of() searches by halves and would count wrongly in unsorted
    // arrays.
    std::sort(networks.begin(), networks.begin() + static_cast<std::ptrdiff_t>(count));
    std::sort(senders.begin(), senders.begin() + static_cast<std::ptrdiff_t>(count));
  }
  static std::size_t of(const std::array<std::uint32_t, kMaxHeardHosts + 1>& sorted, std::size_t count,
                        std::uint32_t value) {
    const auto end = sorted.begin() + static_cast<std::ptrdiff_t>(count);
    // In 1, 4, 4, 7 the value 4 gives a range of length 2, and a missing value gives an empty one.
    const auto [from, to] = std::equal_range(sorted.begin(), end, value);
    return static_cast<std::size_t>(to - from);
  }
  // Places held by the sender's network, then by the sender itself: the
  // more, the sooner its hosts make way and the later its waiting ones come.
  std::pair<std::size_t, std::size_t> load(std::uint32_t sender) const {
    return {of(networks, count, network_of(sender)), of(senders, count, sender)};
  }
  std::size_t of_sender(std::uint32_t sender) const { return of(senders, count, sender); }
};

// A number no sender can foresee: the next draw with the table's secret.
std::uint64_t draw(HeardTable& table) {
  // The counter moves on with each draw, so repeated calls give different numbers from the same
  // secret. The unsigned arithmetic wraps at 64 bits by design.
  std::uint64_t x = table.secret + ++table.draws * 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The place a newcomer heard at now may take among the hosts from sender
// (all hosts when null), leaving out `keep`: end() when there is none.
HeardEntries::iterator place_for_newcomer(HeardTable& table, const std::uint32_t* sender, std::int64_t now,
                                          HeardEntries::iterator keep) {
  // Holds what the sorting below compares, together with an iterator back to the entry, since the
  // map itself cannot be reordered.
  struct Place {
    std::uint32_t sender = 0;
    std::int64_t first_heard = 0;
    std::uint64_t order = 0;
    HeardEntries::iterator it;
    bool is_protected = false;
  };
  // Earlier first heard stands higher; among hosts first heard at the same moment the lower
  // heard_order does.
  const auto standing = [](const Place& a, const Place& b) {
    return a.first_heard != b.first_heard ? a.first_heard < b.first_heard : a.order < b.order;
  };
  // Tells which hosts may be removed at all. Probation gives a new host its time to be heard again
  // before another can displace it.
  const auto may_go = [&](HeardEntries::iterator it) {
    return it != keep && (sender == nullptr || it->second.sender == *sender) &&
           now - it->second.first_heard_ns > kProbationNs;
  };
  // The unconfirmed host heard longest ago, past its probation; the
  // confirmed hosts meanwhile.
  auto chosen = table.entries.end();
  std::array<Place, kMaxHeardHosts + 1> held;
  std::size_t held_count = 0;
  bool any_confirmed = false;
  for (auto it = table.entries.begin(); it != table.entries.end(); ++it) {
    const HeardTable::Entry& entry = it->second;
    // Confirmed hosts are gathered from all senders even when only one sender's places are asked
    // for, because protection is worked out over the whole table.
    if (confirmed(entry)) {
      if (held_count < held.size()) {
        held[held_count++] = Place{entry.sender, entry.first_heard_ns, entry.heard_order, it};
      }
      any_confirmed = any_confirmed || may_go(it);
    } else if (may_go(it) && (chosen == table.entries.end() || entry.heard_order < chosen->second.heard_order)) {
      chosen = it;
    }
  }
  // Confirmed hosts are touched only when no unconfirmed one can go. If none of them can go
  // either, the sorting below is spared.
  if (chosen != table.entries.end() || !any_confirmed) return chosen;

  // Else a confirmed host past its probation. Kept are the longest-standing
  // confirmed host of each sender address, the first kProtectedHeardHosts of
  // them by standing.
  std::sort(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(held_count), [&](const Place& a, const Place& b) {
    return a.sender != b.sender ? a.sender < b.sender : standing(a, b);
  });
  std::array<Place*, kMaxHeardHosts + 1> firsts;
  std::size_t first_count = 0;
  for (std::size_t k = 0; k < held_count; ++k) {
    // After the sort by sender and standing, the first host in each sender's run is that sender's
    // longest-standing one.
    if (k == 0 || held[k].sender != held[k - 1].sender) firsts[first_count++] = &held[k];
  }
  const std::size_t kept = std::min(first_count, kProtectedHeardHosts);
  // Only the split matters, not the order within it, so a full sort is not needed. If all of them
  // are kept, the split point is the end and nothing moves.
  std::nth_element(firsts.begin(), firsts.begin() + static_cast<std::ptrdiff_t>(kept),
                   firsts.begin() + static_cast<std::ptrdiff_t>(first_count),
                   [&](const Place* a, const Place* b) { return standing(*a, *b); });
  // The pointers lead into held, so it must not be sorted again between collecting them and this
  // mark.
  for (std::size_t k = 0; k < kept; ++k) firsts[k]->is_protected = true;

  // Drawn among the others, from the sender networks holding the most
  // places, and within them the sender addresses holding the most.
  std::array<HeardEntries::iterator, kMaxHeardHosts + 1> candidates;
  std::array<std::uint32_t, kMaxHeardHosts + 1> candidate_senders;
  std::size_t candidate_count = 0;
  for (std::size_t k = 0; k < held_count; ++k) {
    if (held[k].is_protected || !may_go(held[k].it)) continue;
    candidates[candidate_count] = held[k].it;
    candidate_senders[candidate_count++] = held[k].sender;
  }
  // With a single candidate there is nothing to draw, and the table's draw counter stays as it is.
  if (candidate_count <= 1) return candidate_count == 0 ? table.entries.end() : candidates[0];
  const Holdings holdings(table);
  std::size_t most_count = 0;
  std::pair<std::size_t, std::size_t> most{0, 0};
  // Keeps the candidates with the highest load, compared by network first. Loads of {2,1}, {3,1}
  // and {3,1} leave the last two. They are packed into the front of the same array, which works
  // because most_count never gets ahead of k.
  for (std::size_t k = 0; k < candidate_count; ++k) {
    const std::pair<std::size_t, std::size_t> load = holdings.load(candidate_senders[k]);
    if (load > most) {
      most = load;
      most_count = 0;
    }
    if (load == most) candidates[most_count++] = candidates[k];
  }
  // At least one candidate has the highest load, so the divisor is never 0.
  return candidates[draw(table) % most_count];
}

std::size_t hosts_from(const HeardTable& table, std::uint32_t sender) {
  std::size_t count = 0;
  for (const auto& [id, entry] : table.entries) count += entry.sender == sender ? 1 : 0;
  return count;
}

using Waiting = HeardTable::Waiting;

bool still_waiting(const Waiting& waiting, std::int64_t now) {
  // A count of 0 turns marks a free memory, and one not refreshed within kWaitKeptNs counts as
  // expired.
  return waiting.turns > 0 && now - waiting.last_turned_ns <= kWaitKeptNs;
}

Waiting* waiting_of(HeardTable& table, std::uint32_t id, std::uint32_t sender) {
  // Also finds a memory whose time has run out, so callers that care must ask still_waiting too.
  // The same id from another address is a different waiting host.
  for (Waiting& waiting : table.waiting) {
    if (waiting.turns > 0 && waiting.instance_id == id && waiting.sender == sender) return &waiting;
  }
  return nullptr;
}

// Puts value into a memory, keeping every memory's count of those in use
// that share its network and its sender.
void set_waiting(HeardTable& table, Waiting& place, const Waiting& value) {
  // Adds step to the shares of the other memories in use that match the sender's network or
  // address, and counts the matches for `also` when one is given.
  const auto each_other = [&](std::uint32_t sender, int step, Waiting* also) {
    for (Waiting& other : table.waiting) {
      if (&other == &place || other.turns == 0) continue;
      if (network_of(other.sender) == network_of(sender)) {
        other.network_share = static_cast<std::uint8_t>(other.network_share + step);
        if (also != nullptr) ++also->network_share;
      }
      if (other.sender == sender) {
        other.sender_share = static_cast<std::uint8_t>(other.sender_share + step);
        if (also != nullptr) ++also->sender_share;
      }
    }
  };
  // The old value is taken out of the counts first, while place still holds its sender; after the
  // assignment that sender would be lost and the shares would stay too high.
  if (place.turns > 0) each_other(place.sender, -1, nullptr);
  place = value;
  if (place.turns == 0) return;
  // Each memory counts itself. Two from different addresses of one /24 end up with a network_share
  // of 2 and a sender_share of 1 each.
  place.network_share = 1;
  place.sender_share = 1;
  each_other(place.sender, 1, &place);
}

// Where a waiting host stands: by what its network, then its address,
// holds, then by when it was first turned away.
struct Standing {
  std::pair<std::size_t, std::size_t> load;
  std::int64_t first_turned_ns = 0;
  // The smaller one goes ahead: a host whose network holds less comes before one that has waited
  // longer.
  bool operator<(const Standing& other) const {
    return load != other.load ? load < other.load : first_turned_ns < other.first_turned_ns;
  }
};

// Whether a newcomer heard at now that would take another host's place
// gives way to a host turned away again and again that could take that
// place itself.
bool gives_way(HeardTable& table, std::uint32_t id, std::uint32_t sender, std::int64_t now) {
  // Only compares and changes nothing; when it answers true, record_heard_host turns the newcomer
  // away and remembers it.
  const Waiting* own = waiting_of(table, id, sender);
  const auto again = [&](const Waiting& waiting) {
    // Listed meanwhile (from another address): not waiting for a place.
    return waiting.turns >= 2 && still_waiting(waiting, now) && &waiting != own &&
           table.entries.count(waiting.instance_id) == 0;
  };
  // In the usual case nobody waits, and the table need not be counted up.
  if (std::none_of(table.waiting.begin(), table.waiting.end(), again)) return false;
  // This announcement, turned away, would be the newcomer's turn again too.
  const bool own_again =
      own != nullptr && still_waiting(*own, now) && (own->turns >= 2 || now - own->counted_ns >= kConfirmedAfterNs);
  const Holdings holdings(table);
  // A newcomer without repeated turns of its own stands as if first turned away just now.
  const Standing standing{holdings.load(sender), own_again ? own->first_turned_ns : now};
  for (const Waiting& waiting : table.waiting) {
    if (!again(waiting)) continue;
    // A host held back by its own sender's limit waits for that sender's
    // places only; any other, for any place.
    const bool could_take = waiting.sender == sender || holdings.of_sender(waiting.sender) < kMaxHeardHostsPerSender;
    if (!could_take) continue;
    // A first-time newcomer yields to any host that has waited repeatedly and could take the
    // place. One that has itself waited yields only to a better standing, so two waiting hosts do
    // not give way to each other forever.
    if (!own_again || Standing{holdings.load(waiting.sender), waiting.first_turned_ns} < standing) return true;
  }
  return false;
}

// Remembers a newcomer turned away at now.
void note_turned_away(HeardTable& table, std::uint32_t id, std::uint32_t sender, std::int64_t now) {
  Waiting* place = waiting_of(table, id, sender);
  if (place != nullptr && still_waiting(*place, now)) {
    // A turn counts only when kConfirmedAfterNs has passed since the last counted one, so sending
    // faster gains nothing. last_turned_ns moves each time and merely keeps the memory from
    // expiring.
    if (now - place->counted_ns >= kConfirmedAfterNs) {
      ++place->turns;
      place->counted_ns = now;
    }
    place->last_turned_ns = now;
    return;
  }
  // An expired memory of the same host is reused directly, so a host does not end up with two.
  if (place == nullptr) {
    for (Waiting& waiting : table.waiting) {
      if (!still_waiting(waiting, now)) {
        place = &waiting;
        break;
      }
    }
  }
  if (place == nullptr) {
    // Every memory is in use: the one from the network, then the address,
    // with the most remembered gives way, the newest of those turned away
    // the fewest times.
    const auto weight = [](const Waiting& waiting) {
      // The largest weight gives way. The turns are negated because the host turned away fewest
      // times should weigh most, and of those the one first turned away latest.
      return std::make_tuple(waiting.network_share, waiting.sender_share, -static_cast<std::int64_t>(waiting.turns),
                             waiting.first_turned_ns);
    };
    place = &*std::max_element(table.waiting.begin(), table.waiting.end(),
                               [&](const Waiting& a, const Waiting& b) { return weight(a) < weight(b); });
  }
  Waiting value;
  value.instance_id = id;
  value.sender = sender;
  value.turns = 1;
  value.first_turned_ns = value.last_turned_ns = value.counted_ns = now;
  // Must go through set_waiting: a plain assignment would leave the shares of the other memories
  // wrong.
  set_waiting(table, *place, value);
}

void forget_waiting(HeardTable& table, std::uint32_t id, std::uint32_t sender) {
  if (Waiting* waiting = waiting_of(table, id, sender)) set_waiting(table, *waiting, Waiting{});
}

}  // namespace

// Returns true only when the host is new to the table; a refresh, a host turned away and a changed
// address all give false. The caller holds the discovery mutex, since the table has no lock of its
// own.
bool record_heard_host(HeardTable& table, const Announcement& a, const std::string& address, std::int64_t now) {
  const std::uint32_t sender = sender_of(address);
  auto found = table.entries.find(a.instance_id);
  const bool inserted = found == table.entries.end();
  if (inserted) {
    // Room first, so that a newcomer turned away costs no allocation.
    const bool sender_full = hosts_from(table, sender) >= kMaxHeardHostsPerSender;
    // A sender at its own limit can only replace one of its own hosts, even if the table has free
    // places. Otherwise a full table offers the places of all senders.
    if (sender_full || table.entries.size() >= kMaxHeardHosts) {
      const auto place = gives_way(table, a.instance_id, sender, now)
                             ? table.entries.end()
                             : place_for_newcomer(table, sender_full ? &sender : nullptr, now, table.entries.end());
      if (place == table.entries.end()) {
        note_turned_away(table, a.instance_id, sender, now);
        return false;
      }
      // Exactly one host leaves for the one that comes, so the table does not grow past its limit.
      table.entries.erase(place);
    }
    // The host is about to be listed, so it must not keep counting as one that waits.
    forget_waiting(table, a.instance_id, sender);
    found = table.entries.try_emplace(a.instance_id).first;
    found->second.first_heard_ns = now;
  }
  HeardTable::Entry& entry = found->second;
  // A host heard on several interfaces keeps one address while its
  // announcements keep coming.
  const bool moved = inserted || now - entry.last_heard_ns > kAddressKept;
  // Meanwhile only the kept address speaks for it: the same host heard on
  // another interface says the same, and anyone else who read its id off
  // the network would otherwise list it under their own name and port.
  if (!moved && sender != entry.sender) return false;
  // After a silence of more than kAddressKept the entry follows the host to the address it is
  // heard from now, but keeps first_heard_ns and so its standing.
  if (moved) {
    entry.host.address = address;
    entry.sender = sender;
  }
  entry.host.name = a.name;
  entry.host.product_code = a.product_code;
  entry.host.port = a.port;
  entry.host.relay_port = a.relay_port;
  entry.host.players = a.players;
  entry.host.instance_id = a.instance_id;
  entry.last_heard_ns = now;
  entry.heard_order = ++table.next_order;
  if (inserted || !moved) return inserted;
  // A known host that moved to a sender address holding its most takes a
  // place there as a newcomer would.
  if (hosts_from(table, sender) > kMaxHeardHostsPerSender) {
    const auto place = place_for_newcomer(table, &sender, now, found);
    table.entries.erase(place == table.entries.end() ? found : place);
  }
  return false;
}

void forget_silent_hosts(HeardTable& table, std::int64_t now) {
  // Exactly five seconds of silence still keeps the host.
  std::erase_if(table.entries, [&](const auto& item) { return now - item.second.last_heard_ns > kHostForgotten; });
}

namespace {
// Lets adhoc_discovery_if_made look for the object without creating it, and so without starting
// its thread. Null until instance() has been called.
std::atomic<AdhocDiscovery*> made_discovery{nullptr};
}  // namespace

AdhocDiscovery& AdhocDiscovery::instance() {
  // Made on first use and not deleted here, so its thread ends through a call of shutdown() and
  // not by itself at program exit.
  static AdhocDiscovery* const discovery = [] {
    auto* made = new AdhocDiscovery();
    made_discovery.store(made);
    return made;
  }();
  return *discovery;
}

AdhocDiscovery* adhoc_discovery_if_made() { return made_discovery.load(); }

AdhocDiscovery::AdhocDiscovery(DiscoverySeams seams) : seams_(std::move(seams)) {
  std::random_device random;
  // The lowest bit is set, so an id is odd and never 0.
  instance_id_ = random() | 1u;
  heard_.secret = std::uint64_t{random()} << 32 | random();
  // Started last, because run() at once uses the id and the table set up above.
  thread_ = std::thread([this] { run(); });
}

AdhocDiscovery::~AdhocDiscovery() { shutdown(); }

// Only stores the wish; the socket is opened in the next pass. The provider is called on the
// discovery thread without the mutex held. The counters start again for the new session.
void AdhocDiscovery::start_announcing(std::uint16_t port, std::function<Announcement()> provider) {
  std::lock_guard lock(mutex_);
  announcing_ = true;
  announce_port_ = port;
  provider_ = std::move(provider);
  status_.announcements_sent = 0;
  status_.queries_answered = 0;
}

void AdhocDiscovery::stop_announcing() {
  std::lock_guard lock(mutex_);
  announcing_ = false;
  // A pass already under way works on its own copy of the provider, so one more call to it can
  // come after this returns.
  provider_ = nullptr;
  // The next session's id is drawn afresh (odd, as every id): one that
  // follows from this one could be announced ahead of it from another
  // address, which would then keep it.
  std::random_device random;
  std::uint32_t next = instance_id_;
  while (next == instance_id_) next = random() | 1u;
  instance_id_ = next;
}

void AdhocDiscovery::start_listening() {
  // Listening, once wanted, stays on until shutdown().
  std::lock_guard lock(mutex_);
  listening_wanted_ = true;
}

void AdhocDiscovery::set_typed_addresses(const std::vector<std::string>& addresses) {
  // The ten seconds count from this call, and naming an address again renews it. Addresses left
  // out are not removed but run out.
  const std::int64_t expiry = now() + kTypedKept;
  std::lock_guard lock(mutex_);
  listening_wanted_ = true;
  for (const std::string& address : addresses) {
    if (!address.empty()) typed_[address] = expiry;
  }
}

std::vector<HeardHost> AdhocDiscovery::heard_hosts() const {
  const std::int64_t at = now();
  std::lock_guard lock(mutex_);
  std::vector<HeardHost> hosts;
  hosts.reserve(heard_.entries.size());
  for (const auto& [id, entry] : heard_.entries) {
    // The own id is left out, so a host does not offer itself as a game to join.
    if (announcing_ && id == instance_id_) continue;
    HeardHost host = entry.host;
    host.age_ms = (at - entry.last_heard_ns) / kMs;
    hosts.push_back(std::move(host));
  }
  // Hosts with the same name stay in the order of their ids, so the list does not jump between
  // calls.
  std::stable_sort(hosts.begin(), hosts.end(), [](const HeardHost& a, const HeardHost& b) { return a.name < b.name; });
  return hosts;
}

DiscoveryStatus AdhocDiscovery::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::uint32_t AdhocDiscovery::instance_id() const {
  std::lock_guard lock(mutex_);
  return instance_id_;
}

void AdhocDiscovery::shutdown() {
  {
    // The lock ends with this block. Holding it through the join would hang, as run() takes the
    // same mutex in every pass.
    std::lock_guard lock(mutex_);
    announcing_ = false;
    provider_ = nullptr;
    listening_wanted_ = false;
  }
  stop_ = true;
  // A second call, as from the destructor after an explicit shutdown, finds nothing to join. The
  // wait lasts until the current pass ends, including a name lookup in progress.
  if (thread_.joinable()) thread_.join();
  // Only after the join, because the thread uses the sockets without a lock.
  close_sockets();
}

std::int64_t AdhocDiscovery::now() const {
  if (seams_.now_ns) return seams_.now_ns();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AdhocDiscovery::close_sockets() {
  if (announce_socket_ >= 0) ::close(announce_socket_);
  if (listen_socket_ >= 0) ::close(listen_socket_);
  announce_socket_ = listen_socket_ = -1;
  announce_socket_port_ = 0;
}

void AdhocDiscovery::manage_sockets(bool announcing, std::uint16_t port, bool listening) {
  // A changed port needs a new socket, so the old one is closed here and the next block opens
  // another in the same pass.
  if (announce_socket_ >= 0 && (!announcing || port != announce_socket_port_)) {
    ::close(announce_socket_);
    announce_socket_ = -1;
    announce_socket_port_ = 0;
  }
  // A socket that could not be made stays at -1, so each later pass tries again.
  if (announcing && announce_socket_ < 0) {
    std::string text;
    const int socket = udp_socket();
    if (socket < 0) {
      text = "cannot make a UDP socket";
    } else {
      enable(socket, SOL_SOCKET, SO_BROADCAST);
      if (!bind_any(socket, port)) {
        // Announcements still go out from another port, but queries sent to
        // the host's address cannot reach it.
        (void)bind_any(socket, 0);
        text = "UDP " + std::to_string(port) + " is taken; typed addresses cannot be checked";
      }
      enable(socket, IPPROTO_IP, IP_MULTICAST_TTL, 4);
      announce_socket_ = socket;
      // Keeps the port asked for, even when the socket was bound to another one. Storing the real
      // port would make the comparison above fail and reopen the socket in every pass.
      announce_socket_port_ = port;
    }
    // The mutex is held only for the status text and not during the system calls above.
    std::lock_guard lock(mutex_);
    status_.announce_text = text;
  }
  if (listening && listen_socket_ < 0) {
    int socket = udp_socket();
    if (socket >= 0) {
      // Set before the bind, where it takes effect; on Linux it lets several programs that set it
      // share the discovery port.
      enable(socket, SOL_SOCKET, SO_REUSEADDR);
      enable(socket, SOL_SOCKET, SO_BROADCAST);
      if (!bind_any(socket, seams_.discovery_port)) {
        ::close(socket);
        socket = -1;
      }
    }
    listen_socket_ = socket;
    // Group memberships belong to the closed or missing socket before this one, so they are
    // forgotten. The zero makes run() refresh the interfaces in this same pass and join again.
    joined_.clear();
    interfaces_at_ = 0;
    std::lock_guard lock(mutex_);
    status_.listening = socket >= 0;
    status_.listen_text = socket >= 0 ? "" : "cannot listen on UDP " + std::to_string(seams_.discovery_port);
  }
}

void AdhocDiscovery::refresh_interfaces(std::int64_t at) {
  interfaces_ = seams_.interfaces ? seams_.interfaces() : collect_interface_info();
  interfaces_at_ = at;
  if (listen_socket_ < 0) return;
  for (const NetInterfaceInfo& info : interfaces_) {
    // Interfaces joined before are skipped; new ones that appear while running are picked up at
    // the next refresh.
    if (!info.multicast || std::find(joined_.begin(), joined_.end(), info.ipv4) != joined_.end()) continue;
    ip_mreq request{};
    request.imr_multiaddr.s_addr = htonl(seams_.multicast_group);
    request.imr_interface.s_addr = info.ipv4;
    // A failed join is tried again at the next refresh.
    if (::setsockopt(listen_socket_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0) {
      joined_.push_back(info.ipv4);
    }
  }
}

void AdhocDiscovery::send_announcements(const std::vector<std::uint8_t>& datagram) {
  // Sent to the limited broadcast address first, then per interface to its own broadcast address
  // and to the multicast group, as a network may pass only some of these. Listeners may hear the
  // same announcement several times, which the table takes as one host by its id.
  send_to(announce_socket_, datagram, ipv4_address(seams_.limited_broadcast, seams_.discovery_port));
  std::vector<std::uint32_t> sent;
  for (const NetInterfaceInfo& info : interfaces_) {
    // Two interfaces in one network share a broadcast address, which is then used once.
    if (info.broadcast != 0 && std::find(sent.begin(), sent.end(), info.broadcast) == sent.end()) {
      sent.push_back(info.broadcast);
      send_to(announce_socket_, datagram, ipv4_address(ntohl(info.broadcast), seams_.discovery_port));
    }
    if (info.multicast) {
      in_addr interface {};
      // The outgoing interface is a setting of the socket, so it has to be changed before each
      // multicast send.
      interface.s_addr = info.ipv4;
      (void)::setsockopt(announce_socket_, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
      send_to(announce_socket_, datagram, ipv4_address(seams_.multicast_group, seams_.discovery_port));
    }
  }
  std::lock_guard lock(mutex_);
  ++status_.announcements_sent;
  // Only an empty text or an earlier "on N interfaces" is replaced. The message about a taken port
  // stays visible, although announcements do go out.
  if (status_.announce_text.empty() || status_.announce_text.rfind("on ", 0) == 0) {
    const std::size_t n = interfaces_.size();
    status_.announce_text = "on " + std::to_string(n) + (n == 1 ? " interface" : " interfaces");
  }
}

void AdhocDiscovery::send_queries(const std::vector<std::string>& addresses) {
  const std::array<std::uint8_t, kQueryBytes> query = write_query();
  const std::vector<std::uint8_t> datagram(query.begin(), query.end());
  for (const std::string& text : addresses) {
    const std::optional<sockaddr_in> to = resolve_typed(text);
    // A name that cannot be looked up now is skipped and tried again at the next round.
    if (!to) continue;
    if (seams_.send_query) {
      seams_.send_query(ntohl(to->sin_addr.s_addr), ntohs(to->sin_port));
    } else {
      // Sent from the listening socket, so the answer, which goes back to the sending address and
      // port, arrives where announcements are read.
      send_to(listen_socket_, datagram, *to);
    }
  }
}

void AdhocDiscovery::read_datagrams(int socket, bool announce_socket, const std::vector<std::uint8_t>& datagram,
                                    std::int64_t at) {
  std::uint8_t buffer[512];
  for (int i = 0; i < kDatagramsPerRead; ++i) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        ::recvfrom(socket, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
    // Nothing left to read, or an error: either way the next pass goes on.
    if (n < 0) return;
    const auto size = static_cast<std::size_t>(n);
    // The size comes first, so the header bytes compared after it were really received.
    if (size < kQueryBytes || std::memcmp(buffer, kMagic, 4) != 0 || buffer[4] != kVersion) continue;
    if (buffer[5] == kTypeQuery) {
      // Only the announcing socket answers, and only if this pass has made an announcement.
      if (!announce_socket || datagram.empty()) continue;
      // One answer per sender and second (a querier asks every 2 s), and no
      // more senders answered in a second than the table has places: a
      // place is free again a second after its answer.
      Answered* place = nullptr;
      bool recent = false;
      for (Answered& entry : answered_) {
        // Looks through the whole table for a recent answer to this address while noting the first
        // free or expired place. The search must not stop at a free place, since the address may
        // stand further on.
        if (entry.used && at - entry.at < kOneAnswerPer) {
          if (entry.address == from.sin_addr.s_addr) {
            recent = true;
            break;
          }
        } else if (place == nullptr) {
          place = &entry;
        }
      }
      if (recent || place == nullptr) continue;
      *place = Answered{true, from.sin_addr.s_addr, at};
      send_to(socket, datagram, from);
      std::lock_guard lock(mutex_);
      ++status_.queries_answered;
      continue;
    }
    if (buffer[5] != kTypeAnnouncement || size < kAnnouncementBytes) continue;
    const Announcement a = parse_announcement(std::span<const std::uint8_t>(buffer, size));
    const std::string address = dotted(from.sin_addr.s_addr);
    bool added = false;
    {
      std::lock_guard lock(mutex_);
      ++status_.announcements_heard;
      // Broadcasts come back to the sender too; they count as heard but do not enter the table.
      if (announcing_ && a.instance_id == instance_id_) continue;
      // Under the mutex, as heard_hosts() reads the same table. The trace is written after the
      // lock has been released.
      added = record_heard_host(heard_, a, address, at);
    }
    if (added && adhoc_tracing_enabled()) {
      AdhocLog::instance().write("[adhoc-discovery] heard host \"" + a.name + "\" at " + address, false);
    }
  }
}

void AdhocDiscovery::run() {
  while (!stop_) {
    // One time for the whole first half of the pass, so expiry and the send intervals agree with
    // each other.
    const std::int64_t at = now();
    bool announcing = false;
    bool listening = false;
    std::uint16_t port = 0;
    std::function<Announcement()> provider;
    std::vector<std::string> typed;
    std::uint32_t own_id = 0;
    {
      // Copies all wishes in one go and then works without the lock, so lookups, sends and the
      // provider do not hold up callers on other threads.
      std::lock_guard lock(mutex_);
      announcing = announcing_;
      port = announce_port_;
      listening = listening_wanted_;
      provider = provider_;
      own_id = instance_id_;
      for (auto it = typed_.begin(); it != typed_.end();) {
        if (it->second < at) {
          it = typed_.erase(it);
        } else {
          typed.push_back(it->first);
          ++it;
        }
      }
      forget_silent_hosts(heard_, at);
      status_.announcing = announcing;
      status_.hosts_heard = heard_.entries.size();
    }

    // The order matters: sockets first, as refreshing the interfaces joins groups on the listening
    // socket, and both before the sends that use them.
    manage_sockets(announcing, port, listening);
    if ((announcing || listening) && (interfaces_at_ == 0 || at - interfaces_at_ >= kInterfacesEvery)) {
      refresh_interfaces(at);
    }

    std::vector<std::uint8_t> datagram;
    if (announcing && provider && announce_socket_ >= 0) {
      // Called in each pass and not just once a second, because queries read below are answered
      // with this datagram and should carry the current player count.
      Announcement a = provider();
      // The id and both ports are set here, whatever the provider filled in, so they match the
      // copied wishes of this pass.
      a.instance_id = own_id;
      a.port = port;
      a.relay_port = relay_port_for(port);
      const std::array<std::uint8_t, kAnnouncementBytes> bytes = write_announcement(a);
      datagram.assign(bytes.begin(), bytes.end());
      // The zero lets the first announcement go out at once instead of after an interval.
      if (announced_at_ == 0 || at - announced_at_ >= kAnnounceEvery) {
        announced_at_ = at;
        send_announcements(datagram);
      }
    }
    if (listen_socket_ >= 0 && !typed.empty() && (queried_at_ == 0 || at - queried_at_ >= kQueryEvery)) {
      queried_at_ = at;
      send_queries(typed);
    }

    pollfd fds[2];
    nfds_t count = 0;
    if (announce_socket_ >= 0) fds[count++] = {announce_socket_, POLLRDNORM | POLLRDBAND, 0};
    if (listen_socket_ >= 0) fds[count++] = {listen_socket_, POLLRDNORM | POLLRDBAND, 0};
    if (count == 0) {
      // With no socket poll has nothing to wait on, and without this pause the loop would spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPassMs));
    } else if (::poll(fds, count, static_cast<int>(kPassMs)) > 0) {
      // Up to 100 ms may have passed in poll, so the arrival time is taken anew.
      const std::int64_t read_at = now();
      for (nfds_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        // The same reader serves both sockets; the comparison tells it whether queries may be
        // answered.
        read_datagrams(fds[i].fd, fds[i].fd == announce_socket_, datagram, read_at);
      }
    }
    passes_.fetch_add(1);
  }
}

}  // namespace velmora::adhoc
