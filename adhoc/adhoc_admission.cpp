#include "adhoc/adhoc_admission.h"

#include <netinet/in.h>

#include <cstring>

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

Prefixes prefixes_of(const HostSockAddr& address) {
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

const PrefixShare& prefix_share(std::uint8_t level) {
  return kShares[level < kPrefixLevels ? level : std::uint8_t{kV4Address}];
}

void count_in(PrefixTable& table, const Prefixes& prefixes, AdmissionKind kind, std::int32_t id) {
  for (int t = 0; t < kPrefixTiers; ++t) {
    if (!tier_counts(prefixes, t)) continue;
    PrefixUse& use = table[prefixes.tier[t]];
    ++use.held[kind];
    use.newest[kind] = id;
  }
}

void count_out(PrefixTable& table, const Prefixes& prefixes, AdmissionKind kind) {
  for (int t = 0; t < kPrefixTiers; ++t) {
    if (!tier_counts(prefixes, t)) continue;
    const auto found = table.find(prefixes.tier[t]);
    if (found == table.end()) continue;
    PrefixUse& use = found->second;
    if (use.held[kind] > 0) --use.held[kind];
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

PlaceRule place_rule(const PrefixTable& table, AdmissionKind kind, const Prefixes& newcomer, std::size_t live,
                     std::size_t total, std::size_t reserved) {
  if (live >= total) return PlaceRule::kMakeRoom;
  if (live + reserved < total || prefix_held(table, newcomer.tier[0], kind) == 0) return PlaceRule::kTake;
  return PlaceRule::kOutweigh;
}

std::int32_t choose_room(const PrefixTable& table, AdmissionKind kind, const Prefixes& newcomer,
                         std::span<const RoomCandidate> candidates, PlaceRule rule) {
  const int narrowest_parting = rule == PlaceRule::kOutweigh ? 0 : kPrefixTiers - 1;
  std::size_t newcomer_held[kPrefixTiers];
  for (int t = 0; t < kPrefixTiers; ++t) newcomer_held[t] = prefix_held(table, newcomer.tier[t], kind);
  struct Choice {
    const RoomCandidate* candidate = nullptr;
    int parting = 0;  // the widest tier at which it parts from the newcomer
    std::size_t held[kPrefixTiers] = {};
    std::int32_t newest[kPrefixTiers] = {};
  };
  const auto goes_before = [](const Choice& a, const Choice& b) {
    if (a.parting != b.parting) return a.parting < b.parting;
    for (int t = a.parting; t < kPrefixTiers; ++t) {
      if (a.held[t] != b.held[t]) return a.held[t] > b.held[t];
      if (a.newest[t] != b.newest[t]) return a.newest[t] > b.newest[t];
    }
    if (a.candidate->rank != b.candidate->rank) return a.candidate->rank < b.candidate->rank;
    if (a.candidate->since_ns != b.candidate->since_ns) return a.candidate->since_ns < b.candidate->since_ns;
    return a.candidate->id < b.candidate->id;
  };
  Choice best;
  Choice choice;
  for (const RoomCandidate& candidate : candidates) {
    const Prefixes& prefixes = *candidate.prefixes;
    int parting = 0;
    while (parting < kPrefixTiers && prefixes.tier[parting] == newcomer.tier[parting]) ++parting;
    if (parting > narrowest_parting) continue;  // the newcomer's own address, or inside its widest prefix
    // Weighed where they part: both are whole holders there.
    const auto found = table.find(prefixes.tier[parting]);
    if (found == table.end() || found->second.held[kind] < newcomer_held[parting] + kRoomMargin) continue;
    choice.candidate = &candidate;
    choice.parting = parting;
    for (int t = parting; t < kPrefixTiers; ++t) {
      const auto use = t == parting ? found : table.find(prefixes.tier[t]);
      choice.held[t] = use == table.end() ? 0 : use->second.held[kind];
      choice.newest[t] = use == table.end() ? 0 : use->second.newest[kind];
    }
    if (best.candidate == nullptr || goes_before(choice, best)) best = choice;
  }
  return best.candidate == nullptr ? 0 : best.candidate->id;
}

}  // namespace velmora::adhoc
