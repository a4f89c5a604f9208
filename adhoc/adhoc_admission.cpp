#include "adhoc/adhoc_admission.h"

#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace velmora::adhoc {
namespace {

constexpr PrefixShare kShares[kPrefixLevels] = {
    {kMaxConnectionsPerProvider, kMaxLoginsPerProvider, kMaxRelayConnectionsPerProvider, "provider"},
    {kMaxConnectionsPerBlock, kMaxLoginsPerBlock, kMaxRelayConnectionsPerBlock, "provider block"},
    {kMaxConnectionsPerSite, kMaxLoginsPerSite, kMaxRelayConnectionsPerSite, "site"},
    {kMaxConnectionsPerHome, kMaxLoginsPerHome, kMaxRelayConnectionsPerHome, "home network"},
    {kMaxConnectionsPerNetwork, kMaxLoginsPerNetwork, kMaxRelayConnectionsPerNetwork, "network"},
    {kMaxConnectionsPerAddress, kMaxLoginsPerAddress, kMaxRelayConnectionsPerAddress, "address"},
    {kMaxConnectionsPerProvider, kMaxLoginsPerProvider, kMaxRelayConnectionsPerProvider, "provider"},
    {kMaxConnectionsPerNetwork, kMaxLoginsPerNetwork, kMaxRelayConnectionsPerNetwork, "network"},
    {kMaxConnectionsPerAddress, kMaxLoginsPerAddress, kMaxRelayConnectionsPerAddress, "address"},
};

// The widths of the IPv6 tiers, and the IPv4 level and width of each tier.
constexpr int kV6Widths[kPrefixTiers] = {32, 40, 48, 56, 64, 128};
constexpr PrefixLevel kV4Levels[kPrefixTiers] = {kV4Slash16, kV4Slash16, kV4Slash24,
                                                 kV4Slash24, kV4Slash24, kV4Address};
constexpr int kV4Widths[kPrefixTiers] = {16, 16, 24, 24, 24, 32};

// The mask of the first bits of a 64-bit half, for bits from 0 to 64.
constexpr std::uint64_t leading(int bits) {
  return bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

}  // namespace

std::size_t PrefixKeyHash::operator()(const PrefixKey& key) const noexcept {
  // A multiply-xorshift mix of both halves and the level.
  std::uint64_t h = key.high * 0x9E3779B97F4A7C15ull;
  h ^= (key.low + key.level) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}

Prefixes ipv6_prefixes(const std::array<std::uint8_t, 16>& address) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (int i = 0; i < 8; ++i) high = high << 8 | address[i];
  for (int i = 8; i < 16; ++i) low = low << 8 | address[i];
  Prefixes prefixes;
  for (int t = 0; t < kPrefixTiers; ++t) {
    const int width = kV6Widths[t];
    prefixes.tier[t] = PrefixKey{high & leading(width), low & leading(width - 64), static_cast<std::uint8_t>(t)};
  }
  return prefixes;
}

Prefixes ipv4_prefixes(std::uint32_t address) {
  Prefixes prefixes;
  for (int t = 0; t < kPrefixTiers; ++t) {
    const auto mask = static_cast<std::uint32_t>(leading(kV4Widths[t]) >> 32);
    prefixes.tier[t] = PrefixKey{0, address & mask, kV4Levels[t]};
  }
  return prefixes;
}

namespace {

Prefixes address_prefixes(const HostSockAddr& address) {
  const auto length = static_cast<std::size_t>(address.length > 0 ? address.length : 0);
  if (address.storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address.storage, sizeof v6);
    std::array<std::uint8_t, 16> bytes;
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
    if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return ipv6_prefixes(bytes);
    return ipv4_prefixes(std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16 |
                         std::uint32_t{bytes[14]} << 8 | bytes[15]);
  }
  if (address.storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in v4;
    std::memcpy(&v4, &address.storage, sizeof v4);
    return ipv4_prefixes(ntohl(v4.sin_addr.s_addr));
  }
  // Nothing to tell it by: every such connection counts as the one address
  // 0.0.0.0.
  return ipv4_prefixes(0);
}

}  // namespace

Prefixes prefixes_of(const HostSockAddr& address) {
  Prefixes prefixes = address_prefixes(address);
  prefixes.came_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tandril::steady_now().time_since_epoch()).count();
  return prefixes;
}

const PrefixShare& prefix_share(std::uint8_t level) {
  return kShares[level < kPrefixLevels ? level : std::uint8_t{kV4Address}];
}

void count_in(PrefixTable& table, const Prefixes& prefixes, AdmissionKind kind, std::int32_t id) {
  const bool timed = prefixes.came_ns != kUntimed;
  const bool passing = timed && holds_for_reserved(table, kind, prefixes);
  for (int t = 0; t < kPrefixTiers; ++t) {
    if (!tier_counts(prefixes, t)) continue;
    PrefixUse& use = table[prefixes.tier[t]];
    ++use.held[kind];
    use.newest[kind] = id;
  }
  if (!timed) return;
  // Those that have stayed count from now on; this one once it has.
  std::vector<std::int64_t>& times = table[prefixes.tier[0]].passing[kind];
  times.erase(times.begin(), std::upper_bound(times.begin(), times.end(), prefixes.came_ns - kStayedNs));
  if (passing) times.insert(std::upper_bound(times.begin(), times.end(), prefixes.came_ns), prefixes.came_ns);
}

void count_out(PrefixTable& table, const Prefixes& prefixes, AdmissionKind kind) {
  for (int t = 0; t < kPrefixTiers; ++t) {
    if (!tier_counts(prefixes, t)) continue;
    const auto found = table.find(prefixes.tier[t]);
    if (found == table.end()) continue;
    PrefixUse& use = found->second;
    if (use.held[kind] > 0) --use.held[kind];
    if (t == 0 && prefixes.came_ns != kUntimed) {
      // Passing connections that came at one time are alike: any of them
      // stands for this one.
      std::vector<std::int64_t>& times = use.passing[kind];
      const auto same = std::lower_bound(times.begin(), times.end(), prefixes.came_ns);
      if (same != times.end() && *same == prefixes.came_ns) times.erase(same);
    }
    if (use.held[0] == 0 && use.held[1] == 0) table.erase(found);
  }
}

std::size_t prefix_held(const PrefixTable& table, const PrefixKey& key, AdmissionKind kind) {
  const auto found = table.find(key);
  return found == table.end() ? 0 : found->second.held[kind];
}

int prefix_holdings(const PrefixTable& table, const Prefixes& prefixes, AdmissionKind kind,
                    std::array<PrefixHolding, kPrefixTiers>& out) {
  int filled = 0;
  for (int t = 0; t < kPrefixTiers; ++t) {
    if (!tier_counts(prefixes, t)) continue;
    const PrefixKey& key = prefixes.tier[t];
    out[filled++] = PrefixHolding{key, prefix_held(table, key, kind), share_of(key.level, kind)};
  }
  return filled;
}

const char* crowded_prefix(const PrefixTable& table, const Prefixes& newcomer, AdmissionKind kind) {
  for (int t = kPrefixTiers - 1; t >= 0; --t) {
    const PrefixKey& key = newcomer.tier[t];
    if (prefix_held(table, key, kind) >= share_of(key.level, kind)) return prefix_share(key.level).name;
  }
  return nullptr;
}

void count_login(LoginCount& count, const Prefixes& newcomer, const Prefixes& other) {
  // Prefixes nest: once they part, every narrower one differs too.
  for (int t = 0; t < kPrefixTiers && newcomer.tier[t] == other.tier[t]; ++t) ++count.held[t];
}

const char* crowded_logins(const LoginCount& count, const Prefixes& newcomer) {
  for (int t = kPrefixTiers - 1; t >= 0; --t) {
    const PrefixShare& share = prefix_share(newcomer.tier[t].level);
    if (count.held[t] >= share.logins) return share.name;
  }
  return nullptr;
}

bool holds_for_reserved(const PrefixTable& table, AdmissionKind kind, const Prefixes& newcomer) {
  const auto widest = table.find(newcomer.tier[0]);
  if (widest == table.end()) return false;
  std::size_t counted = widest->second.held[kind];
  if (newcomer.came_ns != kUntimed) {
    // Of the passing ones, those that have not stayed yet do not count.
    const std::vector<std::int64_t>& times = widest->second.passing[kind];
    const auto young = times.end() - std::upper_bound(times.begin(), times.end(), newcomer.came_ns - kStayedNs);
    counted -= std::min(counted, static_cast<std::size_t>(young));
  }
  if (counted > 0) return true;
  for (int t = 1; t < kPrefixTiers; ++t) {
    if (tier_counts(newcomer, t)) return prefix_held(table, newcomer.tier[t], kind) > 0;
  }
  return false;
}

PlaceRule place_rule(const PrefixTable& table, AdmissionKind kind, const Prefixes& newcomer, std::size_t live,
                     std::size_t total, std::size_t reserved) {
  if (live >= total) return PlaceRule::kMakeRoom;
  if (live + reserved < total || !holds_for_reserved(table, kind, newcomer)) return PlaceRule::kTake;
  return PlaceRule::kOutweigh;
}

void keep_from_room(std::span<RoomCandidate> candidates, AdmissionKind kind) {
  // By keyed hash: the widest prefixes whose hashes are lowest, each keeping
  // its longest-connected few.
  std::array<std::uint64_t, kKeptHashedGroups> lowest{};
  std::size_t groups = 0;
  for (const RoomCandidate& candidate : candidates) {
    if (candidate.rank == 0) continue;
    const std::uint64_t hash = candidate.group_hash;
    if (std::find(lowest.begin(), lowest.begin() + static_cast<std::ptrdiff_t>(groups), hash) !=
        lowest.begin() + static_cast<std::ptrdiff_t>(groups)) {
      continue;
    }
    // Kept in order, lowest first: a new one goes in at its place and the
    // highest falls off the end.
    if (groups < kKeptHashedGroups) {
      ++groups;
    } else if (hash >= lowest[groups - 1]) {
      continue;
    }
    std::size_t at = groups - 1;
    for (; at > 0 && lowest[at - 1] > hash; --at) lowest[at] = lowest[at - 1];
    lowest[at] = hash;
  }
  std::array<std::size_t, kKeptHashedGroups> taken{};
  std::size_t players = 0;
  for (RoomCandidate& candidate : candidates) {
    if (candidate.rank == 0) continue;
    ++players;
    for (std::size_t g = 0; g < groups; ++g) {
      if (lowest[g] != candidate.group_hash) continue;
      if (taken[g] < kKeptHashedPerGroup) {
        candidate.kept = KeptFor::kHash;
        ++taken[g];
      }
      break;
    }
  }

  // By useful work: the most recent first; among equals the widest
  // prefixes take turns, so one holder's busy connections cannot push out
  // every other network's.
  struct Worker {
    std::uint64_t worked = 0;
    std::uint64_t hash = 0;
    std::int32_t id = 0;
    std::size_t turn = 0;
    std::size_t index = 0;
  };
  std::vector<Worker> workers;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const RoomCandidate& candidate = candidates[i];
    if (candidate.rank != 0 && candidate.kept == KeptFor::kUnsorted && candidate.worked != 0) {
      workers.push_back(Worker{candidate.worked, candidate.group_hash, candidate.id, 0, i});
    }
  }
  const std::size_t quota = players / kKeptWorkedPart;
  if (quota == 0) {
    workers.clear();
  } else if (workers.size() > quota) {
    // Those that worked later than the last one kept are all kept; of those
    // that worked when it did, the places left go in turns.
    std::nth_element(workers.begin(), workers.begin() + static_cast<std::ptrdiff_t>(quota - 1), workers.end(),
                     [](const Worker& a, const Worker& b) { return a.worked > b.worked; });
    const std::uint64_t last = workers[quota - 1].worked;
    const auto tied =
        std::partition(workers.begin(), workers.end(), [last](const Worker& w) { return w.worked > last; });
    const auto tied_end = std::partition(tied, workers.end(), [last](const Worker& w) { return w.worked == last; });
    std::sort(tied, tied_end, [](const Worker& a, const Worker& b) {
      if (a.hash != b.hash) return a.hash < b.hash;
      return a.id < b.id;
    });
    for (auto it = tied; it != tied_end; ++it) {
      if (it != tied && it->hash == (it - 1)->hash) it->turn = (it - 1)->turn + 1;
    }
    const auto left = static_cast<std::ptrdiff_t>(quota) - (tied - workers.begin());
    std::nth_element(tied, tied + left - 1, tied_end, [](const Worker& a, const Worker& b) {
      if (a.turn != b.turn) return a.turn < b.turn;
      if (a.hash != b.hash) return a.hash < b.hash;
      return a.id < b.id;
    });
    workers.resize(quota);
  }
  for (const Worker& worker : workers) candidates[worker.index].kept = KeptFor::kWork;

  // By time: the longest-connected half of the rest.
  if (kind == kRelayPlace) {
    // Of relay connections, the longest-connected half of each widest
    // prefix's rest (rounded up): a holder that came first cannot keep all
    // it holds out of reach, so its own young connections are there to
    // make way before any other player's, and a player alone keeps one.
    std::unordered_map<std::uint64_t, std::size_t> rest_of;
    for (const RoomCandidate& candidate : candidates) {
      if (candidate.rank != 0 && candidate.kept == KeptFor::kUnsorted) ++rest_of[candidate.group_hash];
    }
    for (auto& [hash, rest] : rest_of) rest = (rest + 1) / 2;
    for (RoomCandidate& candidate : candidates) {
      if (candidate.kept != KeptFor::kUnsorted) continue;
      std::size_t* keep = nullptr;
      if (candidate.rank != 0) keep = &rest_of[candidate.group_hash];
      if (keep != nullptr && *keep > 0) {
        candidate.kept = KeptFor::kTime;
        --*keep;
      } else {
        candidate.kept = KeptFor::kNothing;
      }
    }
    return;
  }
  std::size_t rest = 0;
  for (const RoomCandidate& candidate : candidates) {
    rest += candidate.rank != 0 && candidate.kept == KeptFor::kUnsorted ? 1 : 0;
  }
  std::size_t keep = rest / 2;
  for (RoomCandidate& candidate : candidates) {
    if (candidate.kept != KeptFor::kUnsorted) continue;
    if (candidate.rank != 0 && keep > 0) {
      candidate.kept = KeptFor::kTime;
      --keep;
    } else {
      candidate.kept = KeptFor::kNothing;
    }
  }
}

namespace {

std::uint64_t rotate_left(std::uint64_t x, int bits) { return x << bits | x >> (64 - bits); }

void sip_round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = rotate_left(v[1], 13);
  v[1] ^= v[0];
  v[0] = rotate_left(v[0], 32);
  v[2] += v[3];
  v[3] = rotate_left(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = rotate_left(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = rotate_left(v[1], 17);
  v[1] ^= v[2];
  v[2] = rotate_left(v[2], 32);
}

}  // namespace

AdmissionKey random_admission_key() {
  std::uint64_t words[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof words) {
    const ssize_t read = ::getrandom(reinterpret_cast<char*>(words) + got, sizeof words - got, GRND_NONBLOCK);
    if (read > 0) {
      got += static_cast<std::size_t>(read);
    } else if (read < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got < sizeof words) {
    // No getrandom (or its pool is not ready yet): the random device.
    std::random_device source;
    for (std::uint64_t& word : words) word = std::uint64_t{source()} << 32 | source();
  }
  return AdmissionKey{words[0], words[1]};
}

std::uint64_t siphash24(const AdmissionKey& key, const std::uint8_t* bytes, std::size_t length) {
  std::uint64_t v[4] = {key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
                        key.k1 ^ 0x7465646279746573ull};
  const auto word_at = [&](std::size_t at, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{bytes[at + i]} << (8 * i);
    return word;
  };
  std::size_t at = 0;
  for (; at + 8 <= length; at += 8) {
    const std::uint64_t m = word_at(at, 8);
    v[3] ^= m;
    sip_round(v);
    sip_round(v);
    v[0] ^= m;
  }
  const std::uint64_t last = word_at(at, length - at) | std::uint64_t{length & 0xFF} << 56;
  v[3] ^= last;
  sip_round(v);
  sip_round(v);
  v[0] ^= last;
  v[2] ^= 0xFF;
  for (int i = 0; i < 4; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

std::uint64_t keyed_group_hash(const AdmissionKey& key, const PrefixKey& prefix) {
  std::uint8_t bytes[17];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(prefix.high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(prefix.low >> (56 - 8 * i));
  }
  bytes[16] = prefix.level;
  return siphash24(key, bytes, sizeof bytes);
}

std::int32_t choose_room(const PrefixTable& table, AdmissionKind kind, const Prefixes& newcomer,
                         std::span<const RoomCandidate> candidates, PlaceRule rule, std::int32_t back_after) {
  const int narrowest_parting = rule == PlaceRule::kOutweigh ? 0 : kPrefixTiers - 1;
  const bool logins = kind == kMatchmakingPlace;
  const auto open = [](const RoomCandidate& candidate) {
    return candidate.kept == KeptFor::kUnsorted || candidate.kept == KeptFor::kNothing;
  };
  // What each prefix weighs: what it holds, less its players kept for
  // their work; and, for logins, its oldest candidate left open. Counted
  // afresh at each call, numbered so that counts of an earlier call read as
  // none.
  static std::atomic<std::uint64_t> calls{0};
  const std::uint64_t call = ++calls;
  for (const RoomCandidate& candidate : candidates) {
    const bool at_work = candidate.kept == KeptFor::kWork;
    const bool may_go = logins && open(candidate);
    if (!at_work && !logins) continue;
    for (int t = 0; t < kPrefixTiers; ++t) {
      if (!tier_counts(*candidate.prefixes, t)) continue;
      const auto found = table.find(candidate.prefixes->tier[t]);
      if (found == table.end()) continue;
      const PrefixUse& use = found->second;
      // The candidates come oldest first.
      if (logins && use.first_call != call) {
        use.first_call = call;
        use.first = candidate.id;
      }
      if (may_go && use.oldest_call != call) {
        use.oldest_call = call;
        use.oldest = candidate.id;
      }
      if (!at_work) continue;
      if (use.work_call != call) {
        use.work_call = call;
        use.at_work = 0;
      }
      ++use.at_work;
    }
  }
  const auto weight = [kind, call](const PrefixUse& use) -> std::size_t {
    const std::size_t at_work = use.work_call == call ? use.at_work : 0;
    return use.held[kind] > at_work ? use.held[kind] - at_work : 0;
  };
  std::size_t newcomer_held[kPrefixTiers];
  std::int32_t newcomer_first[kPrefixTiers];  // its prefixes' oldest candidates (0: none)
  for (int t = 0; t < kPrefixTiers; ++t) {
    const auto found = table.find(newcomer.tier[t]);
    newcomer_held[t] = found == table.end() ? 0 : weight(found->second);
    newcomer_first[t] = found == table.end() || found->second.first_call != call ? 0 : found->second.first;
  }
  // Whether the newcomer's widest prefix holds no connection at all (one
  // whose players are all at work is not empty: a holder's logins from it
  // are no newcomers from nowhere).
  const auto widest = table.find(newcomer.tier[0]);
  const bool from_nothing = widest == table.end() || widest->second.held[kind] == 0;
  struct Choice {
    const RoomCandidate* candidate = nullptr;
    int parting = 0;          // the widest tier at which it parts from the newcomer
    std::int32_t oldest = 0;  // its prefix's oldest candidate left open there
    std::size_t held[kPrefixTiers] = {};
    std::int32_t newest[kPrefixTiers] = {};
  };
  const auto goes_before = [](const Choice& a, const Choice& b, bool by_age) {
    if (a.parting != b.parting) return a.parting < b.parting;
    if (by_age && a.oldest != b.oldest) return a.oldest < b.oldest;
    for (int t = a.parting; t < kPrefixTiers; ++t) {
      if (a.held[t] != b.held[t]) return a.held[t] > b.held[t];
      if (a.newest[t] != b.newest[t]) return a.newest[t] > b.newest[t];
    }
    const RoomCandidate& x = *a.candidate;
    const RoomCandidate& y = *b.candidate;
    if (x.rank != y.rank) return x.rank < y.rank;
    if (x.rank == 0 && x.since_ns != y.since_ns) return x.since_ns < y.since_ns;
    return x.rank == 0 ? x.id < y.id : x.id > y.id;
  };
  // The one that goes first of those left open whose prefix outweighs the
  // newcomer's where they part: holders (holding more than a group may
  // there) by what they hold, or groups by how long they have been in.
  const auto weigh = [&](bool holders) -> const RoomCandidate* {
    Choice best;
    Choice choice;
    for (const RoomCandidate& candidate : candidates) {
      if (!open(candidate)) continue;
      const Prefixes& prefixes = *candidate.prefixes;
      int parting = 0;
      while (parting < kPrefixTiers && prefixes.tier[parting] == newcomer.tier[parting]) ++parting;
      if (parting > narrowest_parting) continue;  // the newcomer's own address, or inside its widest prefix
      // Weighed where they part: both are whole holders there.
      const auto found = table.find(prefixes.tier[parting]);
      if (found == table.end()) continue;
      const std::size_t held = weight(found->second);
      if (held < newcomer_held[parting] + kRoomMargin) continue;
      if (logins && (held > kLargestGroup) != holders) continue;
      // A group makes way only for a newcomer whose prefix there came after
      // it (a holder's logins from prefixes it held before a group of
      // players came never reach that group).
      if (logins && !holders && newcomer_first[parting] != 0 &&
          (found->second.first_call != call || found->second.first > newcomer_first[parting])) {
        continue;
      }
      const std::int32_t oldest = found->second.oldest_call == call ? found->second.oldest : 0;
      // One lighter (or, of groups, younger) where it parts than the best so
      // far, parting there too, never goes before it.
      if (best.candidate != nullptr && parting == best.parting &&
          (holders ? held < best.held[parting] : oldest > best.oldest)) {
        continue;
      }
      choice.candidate = &candidate;
      choice.parting = parting;
      choice.oldest = oldest;
      for (int t = parting; t < kPrefixTiers; ++t) {
        if (t > parting && !tier_counts(prefixes, t)) {
          choice.held[t] = choice.held[t - 1];  // the same prefix as the tier before
          choice.newest[t] = choice.newest[t - 1];
          continue;
        }
        const auto use = t == parting ? found : table.find(prefixes.tier[t]);
        choice.held[t] = use == table.end() ? 0 : weight(use->second);
        choice.newest[t] = use == table.end() ? 0 : use->second.newest[kind];
      }
      if (best.candidate == nullptr || goes_before(choice, best, !holders)) best = choice;
    }
    return best.candidate;
  };
  // The youngest candidate from another widest prefix that passes, given
  // what its widest prefix weighs.
  const auto youngest = [&](auto passes) -> const RoomCandidate* {
    const RoomCandidate* found_youngest = nullptr;
    for (const RoomCandidate& candidate : candidates) {
      if (candidate.prefixes->tier[0] == newcomer.tier[0]) continue;
      if (found_youngest != nullptr && candidate.id < found_youngest->id) continue;
      const auto found = table.find(candidate.prefixes->tier[0]);
      if (found == table.end()) continue;
      if (passes(candidate, weight(found->second))) found_youngest = &candidate;
    }
    return found_youngest;
  };
  if (const RoomCandidate* holder = weigh(true)) return holder->id;
  if (logins) {
    // A newcomer from an empty widest prefix, or a player coming back,
    // takes the place of the newest player on trial alone in its widest
    // prefix (not one still logging in: it would be the newest whenever it
    // has just come). A player coming back does so only when someone came
    // in on trial after it left (that one's place, or, when that one is
    // kept, the newest left open), so that leaving and coming back at once
    // is no way to push out whoever came in before.
    bool came_after = from_nothing;
    if (back_after != 0) {
      for (auto it = candidates.rbegin(); !came_after && it != candidates.rend() && it->id >= back_after; ++it) {
        came_after = it->on_trial && it->rank != 0;
      }
    }
    if (came_after) {
      const std::int32_t since = from_nothing ? 0 : back_after;
      const auto on_trial_alone = [&](const RoomCandidate& candidate, std::size_t weighs, std::int32_t from) {
        return open(candidate) && candidate.on_trial && candidate.rank != 0 && weighs == 1 && candidate.id >= from;
      };
      const RoomCandidate* on_trial = youngest(
          [&](const RoomCandidate& candidate, std::size_t weighs) { return on_trial_alone(candidate, weighs, since); });
      if (on_trial == nullptr && since != 0) {
        on_trial = youngest(
            [&](const RoomCandidate& candidate, std::size_t weighs) { return on_trial_alone(candidate, weighs, 0); });
      }
      if (on_trial != nullptr) return on_trial->id;
    }
    if (const RoomCandidate* group = weigh(false)) return group->id;
  }
  if (!from_nothing) return 0;
  // The youngest of those left open alone in their widest prefix.
  const RoomCandidate* alone = youngest([](const RoomCandidate& candidate, std::size_t weighs) {
    return candidate.kept == KeptFor::kNothing && weighs == 1;
  });
  return alone == nullptr ? 0 : alone->id;
}

}  // namespace velmora::adhoc
