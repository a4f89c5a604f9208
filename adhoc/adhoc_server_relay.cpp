// What the server does on relay connections: the 24-byte init, datagram
// routing between datagram sockets, stream requests to listening sockets,
// the pairing of connect and accept, and the forwarding of stream blocks.
//
// A relay connection speaks for a player: its init is taken only when the
// MAC it names is logged in for matchmaking from the same host, it belongs to
// that login from then on (it closes when the login ends or its MAC is taken
// over, and every datagram and stream block it sends or receives is checked
// against the MAC's current login), one login has a bounded number of them,
// and a datagram, stream request or stream goes only between players
// logged in with the same product code. Everything else about the byte formats is as the client link sends
// them.
//
// Routing costs work per receiver: datagram and listening sockets are filed
// by MAC and port, and each group keeps its members' datagram sockets by
// port. Each connection with traffic gets an even share of a cycle's relay
// work; what is left waits in its input for the next cycle, and reading it
// pauses while much waits, so one flooding sender slows only itself.
//
// What waits to be sent is bounded as a whole: every relay connection's
// output counts in one budget, shared out by address and network, and a
// datagram socket that does not read has its datagrams dropped early (one
// that reads may take a burst first). Stream blocks are never dropped: a
// block that does not fit waits in its sender's input. What waits in the
// inputs is bounded the same way: one budget, shared out by address and
// network, and a pause per connection; at the budget a connection reads
// only what completes the datagram or block it has begun, so none is ever
// stalled for good. What the kernel holds for relay connections has a
// budget of its own, read from the host's TCP memory and the server's
// memory cgroup: every connection has small fixed buffers and a place of it
// counted by its holder, and the connections that carry data share the
// rest, fairly by holder, for bigger buffers that they give back once they
// idle. The memory of buffers that have emptied is given back a few times a
// second (every cycle would cost more than the relaying).

#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <tuple>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "adhoc/adhoc_server_impl.h"

namespace velmora::adhoc {
namespace {

std::string mac_and_port(const Mac& mac, std::uint16_t port) {
  return format_mac(mac) + " port " + std::to_string(port);
}

// What the kernel holds of a socket's output that it has not sent yet (0
// when it cannot say).
std::size_t kernel_unsent(int socket) {
  int bytes = 0;
  return ::ioctl(socket, SIOCOUTQNSD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

bool same_owner_order(const AdhocServer::Impl::Owner& a, const AdhocServer::Impl::Owner& b) {
  if (a.mac != b.mac) return a.mac < b.mac;
  return a.id < b.id;
}

std::uint64_t socket_key(const Mac& mac, std::uint16_t port) {
  std::uint64_t key = 0;
  for (const std::uint8_t byte : mac) key = key << 8 | byte;
  return key << 16 | port;
}

// When a connect waiting for its accept times out: 5 s after its delivery,
// or after its accept while it has not been delivered.
std::int64_t connect_deadline(const RelayConnection& connection) {
  return (connection.request_delivered ? connection.delivery_ns : connection.link.accepted_ns) +
         kStreamRequestTimeoutNs;
}

// The first entry of a set by listening socket and id at key.
constexpr std::pair<std::uint64_t, std::int32_t> first_at(std::uint64_t key) {
  return {key, std::numeric_limits<std::int32_t>::min()};
}

void insert_in_order(std::vector<std::int32_t>& ids, std::int32_t id) {
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  if (at == ids.end() || *at != id) ids.insert(at, id);
}

void erase_id(std::vector<std::int32_t>& ids, std::int32_t id) { std::erase(ids, id); }

// What a string holds without memory of its own.
const std::size_t kInlineCapacity = std::string().capacity();

// Gives back the memory a buffer holds beyond what it needs and a receive's
// worth: all of it once the buffer is empty. The bytes given back.
std::size_t trim_buffer(std::string& buffer) {
  const std::size_t before = buffer.capacity();
  if (buffer.empty()) {
    if (before > std::string().capacity()) std::string().swap(buffer);
  } else if (before > 2 * buffer.size() + kReceiveBytes) {
    buffer.shrink_to_fit();
  }
  return before - buffer.capacity();
}

// Past this much given back at once, the allocator is asked to return its
// free memory to the system as well.
constexpr std::size_t kTrimSystemBytes = std::size_t{1} << 20;

// At most one line a second per socket gives the datagrams dropped for it.
constexpr std::int64_t kDropLogIntervalNs = 1'000'000'000;

std::size_t held_by(const std::unordered_map<std::string, std::size_t>& totals, const std::string& key) {
  const auto found = totals.find(key);
  return found == totals.end() ? 0 : found->second;
}

// Moves key's total from counting before bytes of one connection to after.
void adjust_total(std::unordered_map<std::string, std::size_t>& totals, const std::string& key, std::size_t before,
                  std::size_t after) {
  if (after > before) {
    totals[key] += after - before;
    return;
  }
  const auto found = totals.find(key);
  if (found == totals.end()) return;
  found->second -= std::min(found->second, before - after);
  if (found->second == 0) totals.erase(found);
}

// The most victims one search for room closes or empties.
constexpr int kOutputRoomRounds = 64;

// Brings a direction's measure up to now: bytes of the current window of
// kRelayRateWindowNs and of the one before (nothing when it ended long ago).
void roll_movement(RelayMovement& movement, std::int64_t now) {
  if (now - movement.window_ns < kRelayRateWindowNs) return;
  movement.before = now - movement.window_ns < 2 * kRelayRateWindowNs ? movement.current : 0;
  movement.current = 0;
  movement.window_ns = now;
}

// A relay connection's kernel memory counts for each of its prefixes below
// the widest and above the address: its IPv6 /40, /48, /56 and /64, or its
// IPv4 /24. A provider may hold the whole server (making room keeps it in
// check), and an address is one of a network, whose share bounds it.
bool kernel_tier(const Prefixes& prefixes, int t) {
  return t > 0 && t < kPrefixTiers - 1 && tier_counts(prefixes, t);
}

// A prefix's share of a budget: the proportion of the relay connections its
// width may hold, and at most half, so no one holder takes the budget.
std::size_t holder_share(std::size_t whole, const PrefixKey& key) {
  const std::size_t connections = std::min(share_of(key.level, kRelayPlace), kMaxRelayConnections / 2);
  return whole / kMaxRelayConnections * connections + whole % kMaxRelayConnections * connections / kMaxRelayConnections;
}

KernelBuffers kernel_buffers(int socket) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  KernelBuffers buffers;
  if (::getsockopt(socket, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return buffers;
  buffers.receive_limit = info[SK_MEMINFO_RCVBUF];
  buffers.received = info[SK_MEMINFO_RMEM_ALLOC];
  buffers.send_limit = info[SK_MEMINFO_SNDBUF];
  buffers.queued = info[SK_MEMINFO_WMEM_QUEUED];
  return buffers;
}

// What a socket's buffers may hold beyond a small place: for each direction
// the larger of its limit and what it holds.
std::size_t beyond_small_place(const KernelBuffers& buffers) {
  const std::size_t may_hold =
      std::max(buffers.receive_limit, buffers.received) + std::max(buffers.send_limit, buffers.queued);
  return may_hold > kRelaySmallKernelBytes ? may_hold - kRelaySmallKernelBytes : 0;
}

using WorkClaim = AdhocServer::Impl::WorkClaim;

bool same_holder(const WorkClaim& a, const WorkClaim& b, int depth) {
  const auto at = static_cast<std::size_t>(depth);
  return a.depth > depth && b.depth > depth && a.path[at] == b.path[at];
}

bool path_order(const WorkClaim& a, const WorkClaim& b) {
  for (int d = 0; d < std::min(a.depth, b.depth); ++d) {
    const PrefixKey& x = a.path[static_cast<std::size_t>(d)];
    const PrefixKey& y = b.path[static_cast<std::size_t>(d)];
    if (!(x == y)) return std::tie(x.level, x.high, x.low) < std::tie(y.level, y.high, y.low);
  }
  if (a.depth != b.depth) return a.depth < b.depth;
  return a.id < b.id;
}

// The first line of a file; empty when it cannot be read.
std::string first_line(const std::string& path) {
  std::string line;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    char text[128] = {};
    if (std::fgets(text, sizeof text, file) != nullptr) line = text;
    std::fclose(file);
  }
  return line;
}

// A whole file's text (at most 1 MiB); empty when it cannot be read.
std::string whole_file(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0 && text.size() < (std::size_t{1} << 20)) {
      text.append(buffer, got);
    }
    std::fclose(file);
  }
  return text;
}

// The lines of a text, without their line feeds.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The fields of a line split at spaces.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return fields;
}

// A path of mountinfo with its octal escapes (\040 for a space) decoded.
std::string unescape_mount_path(std::string_view text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
        text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      path += text[i];
    }
  }
  return path;
}

// Whether a comma-separated list names item.
bool lists(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    const std::size_t end = list.find(',');
    if (list.substr(0, end) == item) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}

// A limit's text as a number of bytes: 0 for none ("max", cgroup v1's
// "no limit", which is near 2^63, or text that is not a number).
std::uint64_t limit_bytes(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty() || text.size() > 20) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value >= (std::uint64_t{1} << 62) ? 0 : value;
}

}  // namespace

std::vector<std::string> memory_limit_files(std::string_view proc_cgroup, std::string_view mountinfo) {
  // The process's cgroup in each hierarchy: cgroup v2's ("0::<path>"), and
  // that of the cgroup v1 hierarchy whose controllers name memory.
  std::string v2_path;
  std::string v1_path;
  bool v2 = false;
  bool v1 = false;
  for (const std::string_view line : lines_of(proc_cgroup)) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      v2 = true;
      v2_path = std::string(path);
    } else if (lists(controllers, "memory")) {
      v1 = true;
      v1_path = std::string(path);
    }
  }
  std::vector<std::string> files;
  // Each mount of a hierarchy: its root within the hierarchy (field 4),
  // where it is mounted (field 5), and after the "-" its type and options.
  for (const std::string_view line : lines_of(mountinfo)) {
    const std::vector<std::string_view> fields = fields_of(line);
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const std::string_view options = dash[3];
    const bool is_v2 = v2 && type == "cgroup2";
    const bool is_v1 = v1 && type == "cgroup" && lists(options, "memory");
    if (!is_v2 && !is_v1) continue;
    const std::string root = unescape_mount_path(fields[3]);
    const std::string mount = unescape_mount_path(fields[4]);
    const std::string& path = is_v2 ? v2_path : v1_path;
    const char* file = is_v2 ? "/memory.max" : "/memory.limit_in_bytes";
    // The process's cgroup below the mount's root; one the mount does not
    // show (another namespace's view) is looked for at the mount itself.
    std::string below;
    if (root == "/") {
      below = path == "/" ? "" : path;
    } else if (path == root || path.starts_with(root + "/")) {
      below = path.substr(root.size());
    }
    if (below.find("/..") != std::string::npos || below.find("../") != std::string::npos) below.clear();
    // From the process's cgroup up to the mount's root.
    for (std::string at = below;; at.erase(at.rfind('/'))) {
      files.push_back(mount + at + file);
      if (at.empty() || at.rfind('/') == std::string::npos) break;
    }
  }
  return files;
}

std::string tightest_memory_limit(std::string_view proc_cgroup, std::string_view mountinfo,
                                  const std::function<std::string(const std::string&)>& read) {
  std::uint64_t tightest = 0;
  for (const std::string& file : memory_limit_files(proc_cgroup, mountinfo)) {
    const std::uint64_t limit = limit_bytes(read(file));
    if (limit != 0 && (tightest == 0 || limit < tightest)) tightest = limit;
  }
  return tightest == 0 ? std::string("max") : std::to_string(tightest);
}

std::size_t relay_queue_budget_for(std::string_view memory_limit) {
  const std::uint64_t limit = limit_bytes(memory_limit);
  if (limit == 0) return kRelayOutputBudgetBytes;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(limit / 8, kRelayOutputBudgetBytes)),
                                 kRelayQueueBudgetLeastBytes, kRelayOutputBudgetBytes);
}

std::size_t relay_input_allowance_for(std::size_t budget) {
  return std::max(budget / 8, kRelayInputPauseBytes + kReceiveBytes);
}

std::size_t relay_input_budget_for(std::string_view memory_limit) {
  const std::uint64_t limit = limit_bytes(memory_limit);
  if (limit == 0) return kRelayInputBudgetBytes;
  const std::size_t eighth = std::max<std::size_t>(
      static_cast<std::size_t>(std::min<std::uint64_t>(limit / 8, 2 * kRelayInputBudgetBytes)),
      kRelayQueueBudgetLeastBytes);
  // The budget and its allowance together fill the eighth: eight ninths and
  // a ninth, or, where a ninth is less than the least allowance, the rest.
  const std::size_t least = relay_input_allowance_for(0);
  const std::size_t budget = eighth >= 9 * least ? eighth / 9 * 8 : eighth - least;
  return std::min(budget, kRelayInputBudgetBytes);
}

std::size_t matchmaking_budget_for(std::string_view memory_limit) {
  const std::uint64_t limit = limit_bytes(memory_limit);
  if (limit == 0) return kMatchmakingBudgetMostBytes;
  return std::clamp<std::size_t>(
      static_cast<std::size_t>(std::min<std::uint64_t>(limit / 16, kMatchmakingBudgetMostBytes)),
      kMatchmakingBudgetLeastBytes, kMatchmakingBudgetMostBytes);
}

std::size_t relay_kernel_budget_for(std::string_view tcp_mem, std::size_t page_bytes) {
  return relay_kernel_budget_for(tcp_mem, std::string_view{}, page_bytes);
}

std::size_t relay_kernel_budget_for(std::string_view tcp_mem, std::string_view memory_max, std::size_t page_bytes) {
  const unsigned long long most = kRelayKernelBudgetMostBytes;
  unsigned long long budget = 0;  // 0: nothing could be read
  // Three page counts: below pressure, the pressure line, the hard limit.
  const std::string host(tcp_mem);
  unsigned long long low = 0;
  unsigned long long pressure = 0;
  unsigned long long high = 0;
  if (std::sscanf(host.c_str(), "%llu %llu %llu", &low, &pressure, &high) == 3 && pressure != 0 && page_bytes != 0) {
    budget = pressure > most / page_bytes * 4 ? most : pressure * page_bytes / 4;
  }
  // What the cgroup lets the server use, in bytes ("max": no limit).
  const std::string cgroup(memory_max);
  unsigned long long limit = 0;
  char after = 0;
  const int fields = std::sscanf(cgroup.c_str(), "%llu%c", &limit, &after);
  if ((fields == 1 || (fields == 2 && after == '\n')) && limit != 0) {
    const unsigned long long quarter = limit / 4 > most ? most : limit / 4;
    budget = budget == 0 ? quarter : std::min(budget, quarter);
  }
  if (budget == 0) return kRelayKernelBudgetFallbackBytes;
  return std::clamp<std::size_t>(static_cast<std::size_t>(budget), kRelayKernelBudgetLeastBytes,
                                 kRelayKernelBudgetMostBytes);
}

void size_relay_buffers(int socket) {
  // Only the send buffer: the window scale of an accepted connection is
  // fixed at its SYN from the listener's receive limit, and a small one
  // would hold full buffers to a window of 64 KiB for good. Each accepted
  // connection is clamped small at once (shrink_relay_buffers).
  const int send_bytes = kRelaySmallSendBytes;
  ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes);
}

void shrink_relay_buffers(int socket) {
  const int receive_bytes = kRelaySmallReceiveBytes;
  ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
  const int window = kRelaySmallWindowBytes;
  ::setsockopt(socket, IPPROTO_TCP, TCP_WINDOW_CLAMP, &window, sizeof window);
}

void set_relay_buffers(int socket, bool datagrams, std::size_t receive_window, std::size_t send_window) {
  // Beyond the host's own maximum where the server may (CAP_NET_ADMIN);
  // otherwise as far as that maximum. The kernel doubles what is set.
  const int send_bytes = static_cast<int>(std::max(send_window, std::size_t{kRelaySmallSendBytes}));
  const int receive_bytes = static_cast<int>(std::max(receive_window, std::size_t{kRelaySmallReceiveBytes}));
  if (::setsockopt(socket, SOL_SOCKET, SO_SNDBUFFORCE, &send_bytes, sizeof send_bytes) != 0) {
    ::setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes);
  }
  // What waits unsent in the kernel: a datagram socket's little (its
  // datagrams wait their turn in the relay's fair queue), a stream's
  // enough to keep its window full.
  const int unsent = datagrams ? kRelayDatagramNotSentBytes : kRelayNotSentLowatBytes;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &receive_bytes, sizeof receive_bytes) != 0) {
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes);
  }
  const int window = static_cast<int>(receive_window);
  ::setsockopt(socket, IPPROTO_TCP, TCP_WINDOW_CLAMP, &window, sizeof window);
}

void consume_input(RelayConnection& connection, std::size_t position) {
  std::string& input = connection.link.input;
  if (position >= input.size()) {
    input.clear();
    connection.handled = 0;
  } else if (position > input.size() / 2) {
    input.erase(0, position);
    connection.handled = 0;
  } else {
    connection.handled = position;
  }
}

void discard_input(RelayConnection& connection) {
  connection.link.input.clear();
  connection.handled = 0;
  // What was begun is gone with it, and its memory with it.
  connection.item_at = connection.read_total;
  connection.item_end = 0;
  connection.item_granted = false;
}

void AdhocServer::Impl::index_owner(std::int32_t id, const MatchmakingConnection& login) {
  const Owner owner{login.mac, id, &login};
  owners.insert(std::upper_bound(owners.begin(), owners.end(), owner, same_owner_order), owner);
}

void AdhocServer::Impl::unindex_owner(std::int32_t id, const MatchmakingConnection& login) {
  const Owner owner{login.mac, id, &login};
  const auto at = std::lower_bound(owners.begin(), owners.end(), owner, same_owner_order);
  if (at != owners.end() && at->id == id) owners.erase(at);
}

const AdhocServer::Impl::Owner* AdhocServer::Impl::owner_of(const Mac& mac) const {
  // The last of the entries with this MAC is the last in connection order:
  // a login closes the older ones of its MAC, so when it is closing, so are
  // they.
  const Owner key{mac, std::numeric_limits<std::int32_t>::max(), nullptr};
  const auto after = std::upper_bound(owners.begin(), owners.end(), key, same_owner_order);
  if (after == owners.begin()) return nullptr;
  const Owner& found = *(after - 1);
  return found.mac == mac && !found.connection->link.closing ? &found : nullptr;
}

const AdhocServer::Impl::Owner* AdhocServer::Impl::current_owner(const RelayConnection& connection) const {
  const Owner* owner = owner_of(connection.own_mac);
  // The time-outs may have ended a login since the index was made.
  if (owner == nullptr || owner->id != connection.owner || owner->connection->link.closing) return nullptr;
  return owner;
}

bool AdhocServer::Impl::same_game(const Owner* a, const Owner* b) {
  return a != nullptr && b != nullptr && a->connection->product_code == b->connection->product_code;
}

RelayConnection* AdhocServer::Impl::find_relay(std::int32_t kind, const Mac& mac, std::uint16_t port,
                                               std::int32_t except) {
  const auto& index = kind == 1 ? datagram_index : listening_index;
  const auto filed = index.find(socket_key(mac, port));
  if (filed == index.end() || filed->second == except) return nullptr;
  const auto found = relay.find(filed->second);
  if (found == relay.end()) return nullptr;
  RelayConnection& connection = found->second;
  if (connection.link.closing || connection.kind != kind || current_owner(connection) == nullptr) return nullptr;
  return &connection;
}

void AdhocServer::Impl::file_socket(std::int32_t id, RelayConnection& connection) {
  auto& index = connection.kind == 1 ? datagram_index : listening_index;
  std::int32_t& filed = index[socket_key(connection.own_mac, connection.own_port)];
  if (filed != 0 && filed != id) {
    // The socket it replaces: its own login's, or one of a login that has
    // ended or been replaced and closes anyway.
    const auto older = relay.find(filed);
    if (older != relay.end()) {
      older->second.link.closing = true;
      activate_relay(older->second);
    }
  }
  filed = id;
  if (connection.kind == 2) {
    // Requests that waited for a listening socket here are tried in this
    // cycle's time-outs.
    const std::uint64_t key = socket_key(connection.own_mac, connection.own_port);
    const auto waiting = undelivered_requests.lower_bound(first_at(key));
    if (waiting != undelivered_requests.end() && waiting->first == key) requests_woken.push_back(key);
  }
  if (connection.kind != 1) return;
  const auto owner = matchmaking.find(connection.owner);
  if (owner == matchmaking.end()) return;
  owner->second.datagram_sockets.push_back(id);
  if (!owner->second.group) return;
  const auto group = groups.find(owner->second.group_key);
  if (group != groups.end()) insert_in_order(group->second.sockets_by_port[connection.own_port], id);
}

void AdhocServer::Impl::unfile_socket(std::int32_t id, RelayConnection& connection) {
  if (connection.owner != 0) {
    const auto login = matchmaking.find(connection.owner);
    if (login != matchmaking.end()) erase_id(login->second.relay_connections, id);
  }
  if (connection.waiting_listed) unlist_waiting(connection);
  if (connection.kind != 1 && connection.kind != 2) return;
  auto& index = connection.kind == 1 ? datagram_index : listening_index;
  const auto filed = index.find(socket_key(connection.own_mac, connection.own_port));
  if (filed != index.end() && filed->second == id) index.erase(filed);
  if (connection.kind != 1) return;
  // A login that is gone took its sockets out of its group when it left.
  const auto owner = matchmaking.find(connection.owner);
  if (owner == matchmaking.end()) return;
  erase_id(owner->second.datagram_sockets, id);
  if (!owner->second.group) return;
  const auto group = groups.find(owner->second.group_key);
  if (group == groups.end()) return;
  const auto port = group->second.sockets_by_port.find(connection.own_port);
  if (port == group->second.sockets_by_port.end()) return;
  erase_id(port->second, id);
  if (port->second.empty()) group->second.sockets_by_port.erase(port);
}

void AdhocServer::Impl::unlist_waiting(RelayConnection& connection) {
  connection.waiting_listed = false;
  forget_request(connection);
  connect_deadlines.erase({connect_deadline(connection), connection.id});
  const auto listed = waiting_connects.find(
      {socket_key(connection.own_mac, connection.own_port), socket_key(connection.peer_mac, connection.peer_port)});
  if (listed == waiting_connects.end()) return;
  erase_id(listed->second, connection.id);
  if (listed->second.empty()) waiting_connects.erase(listed);
}

void AdhocServer::Impl::index_group_sockets(const MatchmakingConnection& login, bool add) {
  if (!login.group || login.datagram_sockets.empty()) return;
  const auto group = groups.find(login.group_key);
  if (group == groups.end()) return;
  auto& by_port = group->second.sockets_by_port;
  for (const std::int32_t socket_id : login.datagram_sockets) {
    const auto found = relay.find(socket_id);
    if (found == relay.end()) continue;
    const std::uint16_t port = found->second.own_port;
    if (add) {
      insert_in_order(by_port[port], socket_id);
    } else if (const auto at = by_port.find(port); at != by_port.end()) {
      erase_id(at->second, socket_id);
      if (at->second.empty()) by_port.erase(at);
    }
  }
}

void AdhocServer::Impl::share_relay_work() {
  relay_cycle_most = 0;
  work_claims.clear();
  // An idle connection has nothing to handle, and its share stays whole.
  for (RelayConnection* active : relay_active) {
    RelayConnection& connection = *active;
    const std::int32_t id = connection.id;
    if (connection.link.closing) continue;
    const std::size_t pending = unhandled(connection);
    if ((connection.kind == 1 && pending >= kDatagramHeaderLength) ||
        (connection.kind >= 3 && connection.partner != 0 && pending >= kBlockHeaderLength &&
         !waits_for_partner(connection))) {
      WorkClaim claim;
      claim.id = id;
      claim.connection = &connection;
      for (int t = 0; t < kPrefixTiers; ++t) {
        if (tier_counts(connection.link.prefixes, t)) {
          claim.path[static_cast<std::size_t>(claim.depth++)] = connection.link.prefixes.tier[t];
        }
      }
      claim.demand = kRelayCycleBudget;
      work_claims.push_back(claim);
    } else {
      // Nothing whole to handle: no item is taken this cycle.
      connection.work_share = kRelayCycleBudget;
    }
  }
  if (work_claims.empty()) return;
  std::sort(work_claims.begin(), work_claims.end(), path_order);
  share_relay_work_among(0, work_claims.size(), 0, kRelayCycleBudget, false);
  // At least one item a cycle, so that every connection with work moves.
  for (const WorkClaim& claim : work_claims) claim.connection->work_share = std::max<std::size_t>(claim.share, 1);
  work_claims.clear();
}

void AdhocServer::Impl::relay_traffic(std::int32_t id, RelayConnection& connection, std::int64_t now) {
  if (connection.kind == 0) {
    read_init(id, connection, now);
    if (connection.kind == 0 || connection.link.closing) return;
  }
  switch (connection.kind) {
    case 1: route_datagrams(id, connection); break;
    // A listening socket only hears requests.
    case 2:
      discard_input(connection);
      break;
    default:
      if (connection.partner != 0) {
        forward_blocks(connection);
      } else if (connection.link.close_after_flush) {
        discard_input(connection);  // the stream has ended: read, not forwarded
      }
      break;
  }
}

void AdhocServer::Impl::read_init(std::int32_t id, RelayConnection& connection, std::int64_t now) {
  std::string& input = connection.link.input;
  if (input.size() < kRelayInitLength) return;
  const RelayInit init = parse_relay_init(reinterpret_cast<const std::uint8_t*>(input.data()));
  input.erase(0, kRelayInitLength);
  // The reason counted for the console names no one.
  const auto refuse = [&](const std::string& reason, const std::string& counted_as) {
    relay_refusal("closing a relay connection from " + connection.link.address_text + ": " + reason, counted_as);
    connection.link.closing = true;
    discard_input(connection);
  };
  if (init.type > kRelayAccept) {
    refuse("unknown init type", "unknown init type");
    return;
  }
  // Only the player itself, from where it logged in, may open sockets under
  // its MAC: otherwise anyone reaching this port could take over its
  // datagram socket, send under its name or accept its stream requests.
  const Owner* owner = owner_of(init.own_mac);
  if (owner == nullptr || owner->connection->link.closing ||
      owner->connection->link.address_text != connection.link.address_text) {
    refuse(format_mac(init.own_mac) + " is not logged in from that address",
           "its MAC is not logged in from that address");
    return;
  }
  // One login holds a bounded share of the relay; a socket that replaces one
  // of its own at the same port takes that one's place.
  std::size_t owned = 0;
  for (const std::int32_t other_id : owner->connection->relay_connections) {
    const auto other = relay.find(other_id);
    ++relay_examined;
    if (other_id != id && other != relay.end() && !other->second.link.closing) ++owned;
  }
  if (init.type == kRelayDatagram || init.type == kRelayListen) {
    const RelayConnection* older =
        find_relay(static_cast<std::int32_t>(init.type) + 1, init.own_mac, init.own_port, id);
    if (older != nullptr && older->owner == owner->id && owned > 0) --owned;
  }
  if (owned >= kMaxRelayConnectionsPerLogin) {
    refuse(format_mac(init.own_mac) + " has too many relay connections", "its player has too many relay connections");
    return;
  }
  connection.owner = owner->id;
  matchmaking[owner->id].relay_connections.push_back(id);
  connection.own_mac = init.own_mac;
  connection.own_port = init.own_port;
  connection.peer_mac = init.peer_mac;
  connection.peer_port = init.peer_port;
  switch (init.type) {
    case kRelayDatagram:
    case kRelayListen: {
      connection.kind = static_cast<std::int32_t>(init.type) + 1;
      if (connection.kind == 1) {
        // A datagram socket's datagrams wait their turn in the relay's fair
        // queue; the kernel keeps little of them unsent.
        const int unsent = kRelayDatagramNotSentBytes;
        ::setsockopt(connection.link.socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
      }
      file_socket(id, connection);
      log_line(std::string(init.type == kRelayDatagram ? "datagram socket " : "listening socket ") +
                   mac_and_port(init.own_mac, init.own_port),
               false);
      break;
    }
    case kRelayConnect:
      connection.kind = 3;
      waiting_connects[{socket_key(connection.own_mac, connection.own_port),
                        socket_key(connection.peer_mac, connection.peer_port)}]
          .push_back(id);
      connection.waiting_listed = true;
      undelivered_requests.emplace(socket_key(connection.peer_mac, connection.peer_port), id);
      connect_deadlines.emplace(connect_deadline(connection), id);
      if (deliver_request(id, connection, now) == RequestWait::room) {
        list_roomless(socket_key(connection.peer_mac, connection.peer_port));
      }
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
    discard_input(connection);
    return;
  }
  const MatchmakingConnection* sender = sending_owner->connection;
  std::size_t position = connection.handled;
  std::size_t spent = 0;
  std::uint64_t items = 0;
  while (input.size() - position >= kDatagramHeaderLength) {
    if (spent >= connection.work_share) {
      relay_backlog = true;  // the rest waits for the next cycle
      break;
    }
    const DatagramHeader header =
        parse_datagram_header(reinterpret_cast<const std::uint8_t*>(input.data()) + position);
    if (header.length > kMaxDatagramLength) {
      refusal(
          "closing datagram socket " + mac_and_port(connection.own_mac, connection.own_port) + ": oversized datagram",
          false);
      connection.link.closing = true;
      discard_input(connection);
      relay_cycle_most = std::max(relay_cycle_most, items);
      return;
    }
    if (input.size() - position - kDatagramHeaderLength < header.length) break;
    const char* data = input.data() + position + kDatagramHeaderLength;
    position += kDatagramHeaderLength + header.length;
    spent += kRelayItemCost;
    ++items;
    // A datagram no one takes costs what one taken by a single receiver
    // does: it was read all the same, so datagrams sent to no one move no
    // faster than datagrams that arrive.
    const std::size_t untaken = kRelayItemCost + header.length;
    if (header.mac == kBroadcastMac) {
      // The group's datagram sockets on the port: members of the sender's
      // group and product, in connection order.
      const std::vector<std::int32_t>* receivers = nullptr;
      const auto group = sender->group ? groups.find(sender->group_key) : groups.end();
      if (group != groups.end()) {
        const auto on_port = group->second.sockets_by_port.find(header.port);
        if (on_port != group->second.sockets_by_port.end()) receivers = &on_port->second;
      }
      std::size_t cost = 0;
      if (receivers != nullptr) {
        for (const std::int32_t receiver_id : *receivers) {
          if (receiver_id == id) continue;
          const auto found = relay.find(receiver_id);
          if (found == relay.end()) continue;
          RelayConnection& other = found->second;
          if (other.link.closing || other.kind != 1 || other.own_mac == connection.own_mac ||
              current_owner(other) == nullptr) {
            continue;
          }
          cost += forward_datagram(connection, other, data, header.length);
        }
      }
      spent += std::max(cost, untaken);
      continue;
    }
    RelayConnection* target = find_relay(1, header.mac, header.port, id);
    const Owner* receiving_owner = target != nullptr ? current_owner(*target) : nullptr;
    // A unicast, like a broadcast, stays among players of one game.
    if (!same_game(sending_owner, receiving_owner)) {
      ++dropped_datagrams;
      spent += untaken;
      continue;
    }
    spent += forward_datagram(connection, *target, data, header.length);
  }
  relay_cycle_most = std::max(relay_cycle_most, items);
  consume_input(connection, position);
}

namespace {

// A sender's path in a fair queue, widest first: the prefixes it counts at,
// then its login. Returns how many there are.
using FairPath = std::array<PrefixKey, kPrefixTiers + 1>;
int fair_path(const RelayConnection& sender, FairPath& path) {
  int depth = 0;
  for (int t = 0; t < kPrefixTiers; ++t) {
    if (tier_counts(sender.link.prefixes, t)) path[static_cast<std::size_t>(depth++)] = sender.link.prefixes.tier[t];
  }
  path[static_cast<std::size_t>(depth++)] =
      PrefixKey{0, static_cast<std::uint32_t>(sender.owner), kFairLoginLevel};
  return depth;
}

FairHolder* find_holder(FairDatagramQueue& queue, const FairHolder* parent, const PrefixKey& key) {
  const auto found = queue.holders.find(FairKey{parent, key});
  return found == queue.holders.end() ? nullptr : &found->second;
}

// The holder below parent (null: of the widest) holding the most, but not
// except; null when there is none.
FairHolder* largest_holder(const FairDatagramQueue& queue, const FairHolder* parent, const FairHolder* except) {
  auto at = queue.ranks.lower_bound(FairRank{parent, std::numeric_limits<std::size_t>::max(), 0, nullptr});
  if (at != queue.ranks.end() && at->holder == except) ++at;
  return at != queue.ranks.end() && at->parent == parent ? at->holder : nullptr;
}

// The round a holder takes its turns in.
FairHolder*& round_first(FairDatagramQueue& queue, FairHolder* parent) {
  return parent == nullptr ? queue.first : parent->first;
}
FairHolder*& round_last(FairDatagramQueue& queue, FairHolder* parent) {
  return parent == nullptr ? queue.last : parent->last;
}

void unlink_holder(FairDatagramQueue& queue, FairHolder& holder) {
  if (queue.fresh_last == &holder) queue.fresh_last = holder.prev != nullptr && holder.prev->fresh ? holder.prev : nullptr;
  holder.fresh = false;
  (holder.prev != nullptr ? holder.prev->next : round_first(queue, holder.parent)) = holder.next;
  (holder.next != nullptr ? holder.next->prev : round_last(queue, holder.parent)) = holder.prev;
  holder.prev = nullptr;
  holder.next = nullptr;
}

// Puts a holder into its parent's round after after (null: at the front).
void link_holder(FairDatagramQueue& queue, FairHolder& holder, FairHolder* after) {
  FairHolder*& first = round_first(queue, holder.parent);
  FairHolder*& last = round_last(queue, holder.parent);
  holder.prev = after;
  holder.next = after != nullptr ? after->next : first;
  (after != nullptr ? after->next : first) = &holder;
  (holder.next != nullptr ? holder.next->prev : last) = &holder;
}

// Moves a holder's count to its held, in its parent's ranks.
void rank_holder(FairDatagramQueue& queue, FairHolder& holder, std::size_t held) {
  holder.held = held;
  auto node = queue.ranks.extract(holder.rank);
  node.value().held = held;
  holder.rank = queue.ranks.insert(std::move(node)).position;
}

// The holder of key below parent, queued anew when it has nothing queued:
// a widest one goes first (after the others new to the round), a narrower
// one to the back of its parent's round.
FairHolder& queue_holder(FairDatagramQueue& queue, FairHolder* parent, const PrefixKey& key) {
  const auto [at, added] = queue.holders.try_emplace(FairKey{parent, key});
  FairHolder& holder = at->second;
  if (!added) return holder;
  holder.key = key;
  holder.parent = parent;
  holder.credit = static_cast<std::int64_t>(kRelayFairQuantumBytes);
  holder.rank = queue.ranks.insert(FairRank{parent, 0, queue.order++, &holder}).first;
  if (parent == nullptr) {
    link_holder(queue, holder, queue.fresh_last);
    holder.fresh = true;
    queue.fresh_last = &holder;
  } else {
    link_holder(queue, holder, parent->last);
  }
  return holder;
}

// Takes a login's oldest (or newest) frame out of a fair queue, and the
// holders left with nothing out of it; the frame.
std::string unqueue_frame(FairDatagramQueue& queue, FairHolder& login, bool oldest) {
  std::string frame = std::move(oldest ? login.frames.front() : login.frames.back());
  if (oldest) {
    login.frames.pop_front();
  } else {
    login.frames.pop_back();
  }
  const std::size_t charge = frame.size() + kRelayDatagramOverheadBytes;
  queue.held -= charge;
  --queue.count;
  for (FairHolder* holder = &login; holder != nullptr;) {
    FairHolder* parent = holder->parent;
    if (holder->held == charge) {
      // What it was owed goes with it.
      unlink_holder(queue, *holder);
      queue.ranks.erase(holder->rank);
      queue.holders.erase(FairKey{parent, holder->key});
    } else {
      rank_holder(queue, *holder, holder->held - charge);
    }
    holder = parent;
  }
  return frame;
}

// The login holding the most below the widest holder holding the most, and
// so on down.
FairHolder* largest_login(const FairDatagramQueue& queue, FairHolder* from) {
  while (from != nullptr && from->key.level != kFairLoginLevel) from = largest_holder(queue, from, nullptr);
  return from;
}

}  // namespace

std::size_t AdhocServer::Impl::forward_datagram(const RelayConnection& sender, RelayConnection& receiver,
                                                const char* data, std::uint32_t length) {
  const std::size_t frame = kDatagramHeaderLength + length;
  const std::size_t charge = frame + kRelayDatagramOverheadBytes;
  // Past a stream's limit, a receiver that reads may queue a burst. One
  // whose kernel has been offered its queue and took less than
  // kRelayReadingBytes of it of late does not read: its queue is cut once
  // to the small limit, which holds until it reads again (send_relay).
  std::size_t limit = receiver.not_reading ? kRelayDatagramOutputLimitBytes : kRelayOutputLimitBytes;
  if (!receiver.not_reading && receiver.queued + charge > kRelayOutputLimitBytes) {
    if (reads_lately(receiver)) {
      limit = kRelayDatagramBurstBytes;
    } else {
      receiver.not_reading = true;
      receiver.taken_since_cut = 0;
      limit = kRelayDatagramOutputLimitBytes;
      if (receiver.queued > limit) drop_queued_datagrams(receiver, limit);
    }
  }
  if (!make_fair_room(receiver, sender, charge, limit) || !output_room(receiver, charge, &sender)) {
    count_drops(receiver, 1);
    return kRelayItemCost + length;
  }
  FairDatagramQueue& queue = receiver.datagrams;
  FairPath path;
  const int depth = fair_path(sender, path);
  FairHolder* holder = nullptr;
  for (int level = 0; level < depth; ++level) {
    holder = &queue_holder(queue, holder, path[static_cast<std::size_t>(level)]);
  }
  std::string bytes;
  bytes.reserve(frame);
  append_datagram_header(bytes, DatagramHeader{sender.own_mac, sender.own_port, length});
  bytes.append(data, length);
  holder->frames.push_back(std::move(bytes));
  for (FairHolder* up = holder; up != nullptr; up = up->parent) rank_holder(queue, *up, up->held + charge);
  queue.held += charge;
  ++queue.count;
  count_output(receiver);
  ++relayed_messages;
  relayed_bytes += length;
  return kRelayItemCost + length;
}

std::size_t AdhocServer::Impl::taken_lately(RelayConnection& receiver) const {
  roll_movement(receiver.sending, cycle_ns);
  return receiver.sending.before + receiver.sending.current;
}

bool AdhocServer::Impl::reads_lately(RelayConnection& receiver) const {
  // Until a send has left some of its queue, the kernel has taken all it
  // was offered.
  return !receiver.send_left_some || taken_lately(receiver) >= kRelayReadingBytes;
}

bool AdhocServer::Impl::make_fair_room(RelayConnection& receiver, const RelayConnection& sender, std::size_t charge,
                                       std::size_t limit) {
  FairDatagramQueue& queue = receiver.datagrams;
  const std::size_t output = receiver.link.output.size();
  if (queue.held + output + charge <= limit) return true;
  if (charge > limit) return false;
  FairPath path;
  const int depth = fair_path(sender, path);
  std::uint64_t dropped = 0;
  std::size_t dropped_bytes = 0;
  while (queue.held + output + charge > limit) {
    // From the widest level down the sender's path: the first holder that
    // holds more than the sender's holder at its level would with this
    // datagram gives way.
    FairHolder* parent = nullptr;
    FairHolder* gives_way = nullptr;
    for (int level = 0; level < depth && gives_way == nullptr; ++level) {
      FairHolder* own = find_holder(queue, parent, path[static_cast<std::size_t>(level)]);
      FairHolder* other = largest_holder(queue, parent, own);
      if (other != nullptr && other->held > (own != nullptr ? own->held : 0) + charge) {
        gives_way = other;
      } else if (own == nullptr) {
        break;
      }
      parent = own;
    }
    FairHolder* login = largest_login(queue, gives_way);
    if (login == nullptr) break;
    const std::string frame = unqueue_frame(queue, *login, true);
    dropped_bytes += frame.size() - kDatagramHeaderLength;
    ++dropped;
  }
  if (dropped > 0) {
    // They were counted as relayed when they were queued.
    count_drops(receiver, dropped);
    relayed_messages -= std::min<std::uint64_t>(relayed_messages, dropped);
    relayed_bytes -= std::min<std::uint64_t>(relayed_bytes, dropped_bytes);
    count_output(receiver);
  }
  return queue.held + output + charge <= limit;
}

void AdhocServer::Impl::take_datagrams(RelayConnection& connection) {
  FairDatagramQueue& queue = connection.datagrams;
  std::string& output = connection.link.output;
  while (queue.first != nullptr && output.size() < kRelayDatagramBatchBytes) {
    // Down from the front of the widest holders' round to a login: a holder
    // whose turn is over has a quantum more and goes to the back of its
    // round (alone there, it goes on).
    FairHolder* turn = queue.first;
    for (;;) {
      if (turn->credit <= 0) {
        turn->credit += static_cast<std::int64_t>(kRelayFairQuantumBytes);
        FairHolder* parent = turn->parent;
        if (round_first(queue, parent) != round_last(queue, parent)) {
          unlink_holder(queue, *turn);
          link_holder(queue, *turn, round_last(queue, parent));
        } else {
          turn->fresh = false;
          if (queue.fresh_last == turn) queue.fresh_last = nullptr;
        }
        turn = round_first(queue, parent);
        continue;
      }
      if (turn->key.level == kFairLoginLevel) break;
      turn = turn->first;
    }
    const std::int64_t size = static_cast<std::int64_t>(turn->frames.front().size());
    for (FairHolder* holder = turn; holder != nullptr; holder = holder->parent) holder->credit -= size;
    output += unqueue_frame(queue, *turn, true);
  }
}

AdhocServer::Impl::RequestWait AdhocServer::Impl::deliver_request(std::int32_t id, RelayConnection& connection,
                                                                  std::int64_t now) {
  if (connection.request_delivered) return RequestWait::delivered;
  const Owner* requester = current_owner(connection);
  if (requester == nullptr) return RequestWait::owner;
  RelayConnection* listener = find_relay(2, connection.peer_mac, connection.peer_port, id);
  if (listener == nullptr) return RequestWait::listener;
  // A listener of another game is none to this request: it waits and times
  // out as one that found no listening socket, and the listener hears
  // nothing of it. Other requests for the listener go on.
  if (!same_game(requester, current_owner(*listener))) return RequestWait::owner;
  // One that does not read gets no more requests; this one waits.
  if (listener->link.output.size() > kRelayListenerOutputLimitBytes ||
      !output_room(*listener, kPeerRecordLength, &connection)) {
    return RequestWait::room;
  }
  listener->link.output += build_peer_record(connection.own_mac, connection.own_port);
  count_output(*listener);
  // Its time-out counts from now.
  forget_request(connection);
  connect_deadlines.erase({connect_deadline(connection), id});
  connection.request_delivered = true;
  connection.delivery_ns = now;
  connect_deadlines.emplace(connect_deadline(connection), id);
  log_line("stream request " + mac_and_port(connection.own_mac, connection.own_port) + " -> " +
               mac_and_port(connection.peer_mac, connection.peer_port),
           false);
  return RequestWait::delivered;
}

void AdhocServer::Impl::list_roomless(std::uint64_t listener) {
  if (roomless_listeners.contains(listener)) return;
  roomless_listeners.emplace(listener, requests_roomless.insert(requests_roomless.end(), listener));
}

void AdhocServer::Impl::unlist_roomless(std::uint64_t listener) {
  const auto listed = roomless_listeners.find(listener);
  if (listed == roomless_listeners.end()) return;
  requests_roomless.erase(listed->second);
  roomless_listeners.erase(listed);
}

void AdhocServer::Impl::forget_request(const RelayConnection& connection) {
  const std::uint64_t listener = socket_key(connection.peer_mac, connection.peer_port);
  if (undelivered_requests.erase({listener, connection.id}) == 0) return;
  const auto next = undelivered_requests.lower_bound(first_at(listener));
  if (next == undelivered_requests.end() || next->first != listener) unlist_roomless(listener);
}

void AdhocServer::Impl::offer_requests(std::uint64_t listener, std::int64_t now) {
  auto next = undelivered_requests.lower_bound(first_at(listener));
  while (next != undelivered_requests.end() && next->first == listener) {
    const std::int32_t id = next->second;
    ++next;  // one that is delivered leaves the set
    ++relay_examined;
    RelayConnection& connection = relay.find(id)->second;
    if (connection.link.closing) continue;
    switch (deliver_request(id, connection, now)) {
      case RequestWait::delivered:
      case RequestWait::owner: break;
      // The others ask for the same listening socket: they wait with it.
      case RequestWait::listener: return;
      case RequestWait::room: list_roomless(listener); return;
    }
  }
}

void AdhocServer::Impl::time_out_connects(std::int64_t now) {
  // Output given back may leave room for the requests that found none: the
  // listening sockets that had none then, the oldest first, a bounded
  // number a cycle (one still without room waits again).
  if (relay_output_freed || request_room_freed) roomless_to_try = requests_roomless.size();
  request_room_freed = false;
  for (std::size_t looks = 0; looks < kRelayStarvedLooks && roomless_to_try > 0 && !requests_roomless.empty();
       ++looks) {
    const std::uint64_t listener = requests_roomless.front();
    unlist_roomless(listener);
    --roomless_to_try;
    offer_requests(listener, now);
  }
  // Listening sockets filed in this cycle.
  for (const std::uint64_t listener : requests_woken) offer_requests(listener, now);
  requests_woken.clear();
  // Those whose time is up, with a last try at a delivery (which gives it
  // 5 s more).
  while (!connect_deadlines.empty() && connect_deadlines.begin()->first < now) {
    const std::int32_t id = connect_deadlines.begin()->second;
    connect_deadlines.erase(connect_deadlines.begin());
    ++relay_examined;
    RelayConnection& connection = relay.find(id)->second;
    if (connection.link.closing) continue;
    const bool delivered = connection.request_delivered;
    if (!delivered && deliver_request(id, connection, now) == RequestWait::delivered) continue;
    log_line("stream request " + mac_and_port(connection.own_mac, connection.own_port) +
                 (delivered ? " was not accepted" : " found no listening socket"),
             false);
    connection.link.closing = true;
    activate_relay(connection);
  }
}

void AdhocServer::Impl::accept_stream(std::int32_t id, RelayConnection& connection) {
  // The connects from the MAC and port this one accepts, asking for its
  // own, in connection order.
  RelayConnection* waiting = nullptr;
  std::int32_t waiting_id = 0;
  const Owner* accepter = current_owner(connection);
  const auto listed = waiting_connects.find(
      {socket_key(connection.peer_mac, connection.peer_port), socket_key(connection.own_mac, connection.own_port)});
  if (listed != waiting_connects.end()) {
    for (const std::int32_t other_id : listed->second) {
      ++relay_examined;
      const auto found = relay.find(other_id);
      if (other_id == id || found == relay.end()) continue;
      RelayConnection& other = found->second;
      // A connect whose stream has ended already (close-after-flush) waits
      // for nothing: pairing it would hand the new stream to a closing end.
      // A connect of another game is not waiting for this one.
      if (other.link.closing || other.link.close_after_flush || other.kind != 3 || other.partner != 0 ||
          !same_game(accepter, current_owner(other))) {
        continue;
      }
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
    discard_input(connection);
    return;
  }
  unlist_waiting(*waiting);
  waiting->partner = id;
  connection.partner = waiting_id;
  ++relay_streams;
  waiting->link.output += build_peer_record(connection.own_mac, connection.own_port);
  connection.link.output += build_peer_record(waiting->own_mac, waiting->own_port);
  count_output(*waiting);
  count_output(connection);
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
    discard_input(connection);
    return;
  }
  const auto found = relay.find(connection.partner);
  if (found == relay.end() || found->second.link.closing || current_owner(found->second) == nullptr) return;
  RelayConnection& partner = found->second;
  std::string& output = partner.link.output;
  std::string& input = connection.link.input;
  std::size_t position = connection.handled;
  std::size_t spent = 0;
  std::uint64_t items = 0;
  while (input.size() - position >= kBlockHeaderLength && output.size() <= kRelayOutputLimitBytes) {
    if (spent >= connection.work_share) {
      relay_backlog = true;  // the rest waits for the next cycle
      break;
    }
    const std::uint32_t length = get_u32(reinterpret_cast<const std::uint8_t*>(input.data()) + position);
    if (length > kMaxStreamBlockLength) {
      refusal("closing a stream of " + format_mac(connection.own_mac) + ": oversized block", false);
      connection.link.closing = true;
      discard_input(connection);
      relay_cycle_most = std::max(relay_cycle_most, items);
      return;
    }
    if (input.size() - position - kBlockHeaderLength < length) break;
    // A block the budget has no room for waits, as it does for a partner
    // that does not read.
    if (!output_room(partner, kBlockHeaderLength + length, &connection)) {
      // It waits, idle, for output to be given back (retire_idle_relay).
      if (!connection.roomless) {
        connection.roomless = true;
        connection.roomless_at = relay_roomless.insert(relay_roomless.end(), connection.id);
      }
      break;
    }
    output.append(input, position, kBlockHeaderLength + length);
    count_output(partner);
    spent += 2 * kRelayItemCost + length;
    ++items;
    ++relayed_messages;
    relayed_bytes += length;
    position += kBlockHeaderLength + length;
  }
  relay_cycle_most = std::max(relay_cycle_most, items);
  consume_input(connection, position);
}

void AdhocServer::Impl::time_out_relay(std::int64_t now) {
  end_standing_input(now);
  // Those accepted more than the time-out ago that still have no init.
  while (!relay_awaiting_init.empty()) {
    const auto found = relay.find(relay_awaiting_init.front());
    if (found != relay.end() && now - found->second.link.accepted_ns <= kRelayInitTimeoutNs) break;
    relay_awaiting_init.pop_front();
    if (found != relay.end() && found->second.kind == 0 && !found->second.link.closing) {
      found->second.link.closing = true;
      activate_relay(found->second);
    }
  }
  for (std::size_t i = 0; i < relay_active.size(); ++i) {
    RelayConnection& connection = *relay_active[i];
    ServerLink& link = connection.link;
    if (!link.closing && connection.kind == 0 && now - link.accepted_ns > kRelayInitTimeoutNs) link.closing = true;
  }
  time_out_connects(now);
}

void AdhocServer::Impl::count_output(RelayConnection& connection) {
  std::string& output = connection.link.output;
  const std::size_t size = output.size() + connection.datagrams.held;
  const bool moved = size != connection.queued;
  if (moved) {
    if (size < connection.queued) relay_output_freed = true;
    adjust_total(queued_by_address, connection.link.address_text, connection.queued, size);
    adjust_total(queued_by_network, connection.link.network_text, connection.queued, size);
    relay_queued = relay_queued - connection.queued + size;
    connection.queued = size;
    relay_queued_peak = std::max(relay_queued_peak, relay_queued);
  }
  if (output.empty()) connection.frame_rest = 0;
  rank_output(connection, moved);
  note_buffer_memory(connection);
  if (size != 0) {
    activate_relay(connection);  // it has output to send
  }
}

void AdhocServer::Impl::rank_output(RelayConnection& connection, bool total_moved) {
  const bool ranks = !connection.link.closing && connection.queued > 0;
  const bool droppable = connection.kind == 1 && connection.datagrams.count > 0;
  const OutputRank rank{droppable, droppable ? connection.datagrams.held : connection.queued, connection.id};
  const bool same = connection.output_ranked == ranks && (!ranks || connection.output_rank == rank);
  if (same && !total_moved) return;
  auto found = network_output.find(connection.link.network_text);
  if (found == network_output.end()) {
    if (!ranks) return;
    found = network_output.try_emplace(connection.link.network_text).first;
    found->second.network = connection.link.network_text;
  }
  NetworkOutput& network = found->second;
  if (!same) {
    if (connection.output_ranked) network.ranks.erase(connection.output_rank);
    if (ranks) network.ranks.insert(rank);
    connection.output_ranked = ranks;
    connection.output_rank = rank;
  }
  list_network(network);
}

void AdhocServer::Impl::list_network(NetworkOutput& network) {
  const std::size_t held = held_by(queued_by_network, network.network);
  if (network.listed && (network.ranks.empty() || network.listed_held != held)) {
    networks_by_output.erase({network.listed_held, &network});
    network.listed = false;
  }
  if (network.ranks.empty()) {
    const std::string key = network.network;
    network_output.erase(key);
    return;
  }
  if (!network.listed) {
    networks_by_output.insert({held, &network});
    network.listed = true;
    network.listed_held = held;
  }
}

void AdhocServer::Impl::count_input(RelayConnection& connection) {
  // The memory the input holds, emptied room included until it is given
  // back, or all it will hold once the item it was given memory for is
  // whole: that is what the budget bounds.
  const std::string& input = connection.link.input;
  const std::size_t held = input.capacity() > kInlineCapacity ? input.capacity() : 0;
  const std::size_t promised =
      connection.item_granted && connection.item_end > connection.read_total
          ? input.size() + static_cast<std::size_t>(connection.item_end - connection.read_total)
          : 0;
  const std::size_t size = std::max(held, promised);
  note_buffer_memory(connection);
  if (size != connection.input_counted) {
    if (size < connection.input_counted) relay_input_freed = true;
    const std::string& address = connection.link.address_text;
    const std::size_t address_before = held_by(input_by_address, address);
    adjust_total(input_by_address, address, connection.input_counted, size);
    const std::size_t address_after = held_by(input_by_address, address);
    if ((address_before == 0) != (address_after == 0)) {
      adjust_total(input_addresses_by_network, connection.link.network_text, address_before == 0 ? 0 : 1,
                   address_after == 0 ? 0 : 1);
    }
    adjust_total(input_by_network, connection.link.network_text, connection.input_counted, size);
    relay_input = relay_input - connection.input_counted + size;
    connection.input_counted = size;
    relay_input_peak = std::max(relay_input_peak, relay_input);
  }
  // Its item may have become whole, or been taken, with the memory unchanged.
  count_part(connection);
}

void AdhocServer::Impl::count_part(RelayConnection& connection) {
  // A connection whose input holds only an unfinished item (or its header).
  const bool items = connection.kind == 1 || (connection.kind >= 3 && !throws_input_away(connection));
  const std::size_t waiting = unhandled(connection);
  const bool part = items && !connection.link.closing && waiting > 0 &&
                    connection.item_at == connection.read_total - waiting;
  const std::size_t counted = part ? connection.input_counted : 0;
  if (counted == connection.part_counted) return;
  adjust_total(parts_by_address, connection.link.address_text, connection.part_counted, counted);
  connection.part_counted = counted;
}

void AdhocServer::Impl::scan_items(RelayConnection& connection, bool open) {
  const bool items = connection.kind == 1 || (connection.kind >= 3 && !throws_input_away(connection));
  const std::string& input = connection.link.input;
  // Where the input's first byte is among all read.
  const std::uint64_t start = connection.read_total - input.size();
  if (!items || connection.item_at < start + connection.handled) {
    connection.item_at = items ? start + connection.handled : connection.read_total;
    connection.item_end = 0;
    connection.item_granted = false;
    if (!items) return;
  }
  const std::size_t header = connection.kind == 1 ? kDatagramHeaderLength : kBlockHeaderLength;
  const std::size_t longest = connection.kind == 1 ? kMaxDatagramLength : kMaxStreamBlockLength;
  for (;;) {
    if (connection.item_end != 0) {
      if (connection.item_end > connection.read_total) break;
      connection.item_at = connection.item_end;
      connection.item_end = 0;
      connection.item_granted = false;
    }
    if (connection.item_at + header > connection.read_total) return;
    const auto* front = reinterpret_cast<const std::uint8_t*>(input.data() + (connection.item_at - start));
    const std::uint32_t length = connection.kind == 1 ? parse_datagram_header(front).length : get_u32(front);
    // An oversized one closes the connection in the traffic step.
    if (length > longest) return;
    connection.item_end = connection.item_at + header + length;
  }
  // Its data is read only into memory it was given, so some of it in means
  // it has that memory.
  if (!connection.item_granted) {
    connection.item_granted = open || connection.read_total > connection.item_at + header ||
                              input_grant(connection, claim_with_item(connection) - connection.input_counted) ==
                                  InputGrant::given;
  }
}

std::size_t AdhocServer::Impl::claim_with_item(const RelayConnection& connection) const {
  const std::string& input = connection.link.input;
  const std::size_t held = input.capacity() > kInlineCapacity ? input.capacity() : 0;
  if (connection.item_end <= connection.read_total) return std::max(held, connection.input_counted);
  return std::max({held, connection.input_counted,
                   input.size() + static_cast<std::size_t>(connection.item_end - connection.read_total)});
}

void AdhocServer::Impl::settle_input(RelayConnection& connection) {
  if (connection.input_counted > 0 && input_over_budget(connection)) trim_buffer(connection.link.input);
  scan_items(connection, false);
  count_input(connection);
}

bool AdhocServer::Impl::input_over_budget(const RelayConnection& connection) const {
  if (relay_input >= relay_input_budget) return true;
  // The shares of one address and one network, as for the output; neither
  // can be reached while the whole holds less than the smaller.
  const std::size_t address_share = relay_input_budget * kMaxRelayConnectionsPerAddress / kMaxRelayConnections;
  const std::size_t network_share = relay_input_budget * kMaxRelayConnectionsPerNetwork / kMaxRelayConnections;
  if (relay_input < std::min(address_share, network_share)) return false;
  return held_by(input_by_address, connection.link.address_text) >= address_share ||
         held_by(input_by_network, connection.link.network_text) >= network_share;
}

std::size_t AdhocServer::Impl::relay_input_allowance() const { return relay_input_allowance_for(relay_input_budget); }

std::size_t AdhocServer::Impl::fair_input_part(const RelayConnection& connection) const {
  const std::size_t address_share = relay_input_budget * kMaxRelayConnectionsPerAddress / kMaxRelayConnections;
  const std::size_t network_share = relay_input_budget * kMaxRelayConnectionsPerNetwork / kMaxRelayConnections;
  const std::string& network = connection.link.network_text;
  const std::size_t networks = input_by_network.size() + (held_by(input_by_network, network) == 0 ? 1 : 0);
  const std::size_t network_part = std::min(network_share, relay_input_budget / networks);
  const std::size_t addresses = held_by(input_addresses_by_network, network) +
                                (held_by(input_by_address, connection.link.address_text) == 0 ? 1 : 0);
  return std::min(address_share, network_part / std::max<std::size_t>(addresses, 1));
}

AdhocServer::Impl::InputGrant AdhocServer::Impl::input_grant(const RelayConnection& connection,
                                                             std::size_t extra) const {
  if (extra == 0) return InputGrant::given;
  const std::size_t address_share = relay_input_budget * kMaxRelayConnectionsPerAddress / kMaxRelayConnections;
  const std::size_t network_share = relay_input_budget * kMaxRelayConnectionsPerNetwork / kMaxRelayConnections;
  const std::size_t by_address = held_by(input_by_address, connection.link.address_text);
  const std::size_t by_network = held_by(input_by_network, connection.link.network_text);
  if (relay_input + extra <= relay_input_budget && by_address + extra <= address_share &&
      by_network + extra <= network_share) {
    return InputGrant::given;
  }
  // Past the budget or a share: within the address's fair part; for an
  // address holding nothing but this connection's input; or for a
  // connection with no item of its own waiting while its address's other
  // unfinished items claim no more than that part, within the address's and
  // network's shares (a network, and an address, are shared by strangers,
  // and a player's streams whose readers lag hold whole items: what others
  // hold does not keep a connection from its next item, but whole items
  // held back never take more than twice an address's share).
  const std::size_t part = fair_input_part(connection);
  const bool nothing_waits = connection.item_at == connection.read_total - unhandled(connection);
  // (What the address's unfinished items claim includes this connection's.)
  const std::size_t other_parts = held_by(parts_by_address, connection.link.address_text) - connection.part_counted;
  if (by_address != connection.input_counted && by_address + extra > part &&
      !(nothing_waits && (other_parts == 0 || other_parts + extra <= part) &&
        by_address + extra <= 2 * address_share && by_network + extra <= network_share)) {
    return InputGrant::unfair;
  }
  return relay_input + extra <= relay_input_budget + relay_input_allowance() ? InputGrant::given
                                                                             : InputGrant::capped;
}

AdhocServer::Impl::ReadRoom AdhocServer::Impl::relay_read_room(const RelayConnection& connection) const {
  const std::string& input = connection.link.input;
  // Whole receives below the pause (open), nothing (none), or, past the
  // budget or a share, one item at a time: its header, then, once its
  // memory is given, its data.
  const ReadRoom open{connection.handled + kRelayInputPauseBytes, std::numeric_limits<std::size_t>::max(), true};
  const ReadRoom none{};
  // What a listening socket or an ended stream is sent is read and dropped
  // (read_from).
  if (throws_input_away(connection)) return open;
  // The rest of an item given memory is read whatever else holds: its
  // memory is counted already, and those holding parts never wait for each
  // other.
  ReadRoom rest = none;
  if (connection.item_granted && connection.item_end > connection.read_total) {
    const std::size_t end = input.size() + static_cast<std::size_t>(connection.item_end - connection.read_total);
    rest = ReadRoom{end, end};
  }
  if (connection.kind >= 3 && connection.partner != 0) {
    // A partner that does not read stops the reading, as its output stops
    // the forwarding. Once the budget is spent, the next block waits until
    // the partner has sent everything before it: a stream to a reader that
    // never reads then holds no block more than it had.
    if (relay.find(connection.partner) == relay.end() || partner_holds_back(connection)) return rest;
  }
  if (!input_over_budget(connection)) return open;
  if (rest.below != 0) return rest;
  // An init is read whatever the input holds: it has no data.
  if (connection.kind == 0) {
    const std::size_t end = connection.handled + kRelayInitLength;
    return input.size() < end ? ReadRoom{end, end} : none;
  }
  // A whole one waits for the relay to take it.
  const std::uint64_t handled_at = connection.read_total - input.size() + connection.handled;
  if (connection.item_at > handled_at) return none;
  const std::size_t header = connection.kind == 1 ? kDatagramHeaderLength : kBlockHeaderLength;
  const std::size_t header_end = connection.handled + header;
  if (input.size() < header_end) return ReadRoom{header_end, header_end};
  // Its header is in and its memory was refused (an oversized one closes
  // the connection in the traffic step): given now, its data is read.
  if (connection.item_end <= connection.read_total) return none;
  const InputGrant grant = input_grant(connection, claim_with_item(connection) - connection.input_counted);
  if (grant != InputGrant::given) {
    ReadRoom refused = none;
    refused.refused = grant;
    return refused;
  }
  const std::size_t end = input.size() + static_cast<std::size_t>(connection.item_end - connection.read_total);
  return ReadRoom{end, end};
}

bool AdhocServer::Impl::partner_holds_back(const RelayConnection& connection) const {
  if (connection.kind < 3 || connection.partner == 0) return false;
  const auto partner = relay.find(connection.partner);
  if (partner == relay.end()) return false;
  const std::size_t partner_output = partner->second.link.output.size();
  return partner_output > kRelayOutputLimitBytes || (partner_output > 0 && input_over_budget(connection));
}

bool AdhocServer::Impl::output_room(const RelayConnection& receiver, std::size_t bytes, const RelayConnection* except) {
  // The shares of one address and one network, as for relay connections.
  const std::size_t address_share = relay_budget * kMaxRelayConnectionsPerAddress / kMaxRelayConnections;
  const std::size_t network_share = relay_budget * kMaxRelayConnectionsPerNetwork / kMaxRelayConnections;
  if (held_by(queued_by_address, receiver.link.address_text) + bytes > address_share ||
      held_by(queued_by_network, receiver.link.network_text) + bytes > network_share) {
    return false;
  }
  return relay_queued + bytes <= relay_budget || make_output_room(receiver, bytes, except);
}

bool AdhocServer::Impl::make_output_room(const RelayConnection& receiver, std::size_t bytes,
                                         const RelayConnection* except) {
  // Room for a sixteenth of the budget more, so that the next items fit
  // without another search.
  const std::size_t wanted = bytes + relay_budget / 16;
  const std::size_t target = relay_budget > wanted ? relay_budget - wanted : 0;
  const std::size_t own = held_by(queued_by_network, receiver.link.network_text) + bytes;
  for (int round = 0; round < kOutputRoomRounds && relay_queued > target; ++round) {
    // The one to give way: of the network holding the most (which must hold
    // more than the receiver's would with these bytes), the datagram socket
    // with the most whole datagrams queued, else the connection with the
    // most output.
    bool droppable = false;
    // The networks from the one holding the most; within one, its best
    // ranked connection. One found closing since it was ranked leaves the
    // ranks (it holds nothing once it is removed), so each is passed over
    // once.
    RelayConnection* victim = nullptr;
    for (auto it = networks_by_output.end(); victim == nullptr && it != networks_by_output.begin();) {
      --it;
      if (it->first <= own) break;
      NetworkOutput& network = *it->second;
      for (auto rank = network.ranks.begin(); rank != network.ranks.end();) {
        ++relay_examined;
        const auto found = relay.find(rank->id);
        RelayConnection* connection = found == relay.end() ? nullptr : &found->second;
        if (connection == nullptr || connection->link.closing) {
          if (connection != nullptr) connection->output_ranked = false;
          rank = network.ranks.erase(rank);
          continue;
        }
        if (connection == except) {
          ++rank;
          continue;
        }
        victim = connection;
        droppable = rank->droppable;
        break;
      }
      if (victim == nullptr && network.ranks.empty()) {
        // Nothing of it may give way: out of the order (and the ranks).
        const std::string key = network.network;
        it = networks_by_output.erase(it);
        network_output.erase(key);
      }
    }
    if (victim == nullptr) break;
    if (droppable) {
      drop_queued_datagrams(*victim);
    } else {
      // Only the rest of a frame already begun, or a stream's blocks: it
      // goes.
      refusal("closing a relay connection from " + victim->link.address_text +
                  ": its output is not read and another network needs room",
              false);
      victim->link.closing = true;
      activate_relay(*victim);
      discard_input(*victim);
      victim->link.output.clear();
      victim->datagrams = FairDatagramQueue{};
      count_output(*victim);
    }
  }
  return relay_queued + bytes <= relay_budget;
}

void AdhocServer::Impl::drop_queued_datagrams(RelayConnection& connection, std::size_t keep) {
  FairDatagramQueue& queue = connection.datagrams;
  const std::size_t output = connection.link.output.size();
  std::uint64_t frames = 0;
  std::size_t data_bytes = 0;
  // The largest holders' newest go first.
  while (queue.held + output > keep) {
    FairHolder* login = largest_login(queue, largest_holder(queue, nullptr, nullptr));
    if (login == nullptr) break;
    data_bytes += unqueue_frame(queue, *login, false).size() - kDatagramHeaderLength;
    ++frames;
  }
  relay_frames_examined += frames;
  // They were counted as relayed when they were queued.
  count_drops(connection, frames);
  relayed_messages -= std::min<std::uint64_t>(relayed_messages, frames);
  relayed_bytes -= std::min<std::uint64_t>(relayed_bytes, data_bytes);
  count_output(connection);
}

std::size_t AdhocServer::Impl::walk_frames(const std::string& output, std::size_t from, std::size_t end,
                                           std::uint64_t& frames) {
  std::size_t position = from;
  while (position < end && output.size() - position >= kDatagramHeaderLength) {
    position += kDatagramHeaderLength +
                parse_datagram_header(reinterpret_cast<const std::uint8_t*>(output.data()) + position).length;
    ++frames;
  }
  relay_frames_examined += frames;
  return position;
}

void AdhocServer::Impl::count_drops(RelayConnection& receiver, std::uint64_t count) {
  if (count == 0) return;
  dropped_datagrams += count;
  receiver.drops_unlogged += count;
  if (cycle_ns - receiver.drop_logged_ns < kDropLogIntervalNs) return;
  log_line("datagram socket " + mac_and_port(receiver.own_mac, receiver.own_port) + " is not taking its datagrams; " +
               std::to_string(receiver.drops_unlogged) + " dropped",
           false);
  receiver.drops_unlogged = 0;
  receiver.drop_logged_ns = cycle_ns;
}

void AdhocServer::Impl::send_relay(RelayConnection& connection) {
  ServerLink& link = connection.link;
  // A socket that refused bytes is written again once it says it has room.
  if (link.send_blocked || connection.queued == 0) {
    if (connection.queued == 0 && link.close_after_flush) link.closing = true;
    return;
  }
  // A datagram socket's datagrams come from its fair queue, a batch at a
  // time: the kernel keeps little of them unsent, so a quiet sender's next
  // one waits about one round of the senders, not behind a kernel buffer.
  // Each cycle sends at most kRelayCycleSendBytes of it; the rest goes in
  // the next, which does not wait. TCP_NOTSENT_LOWAT only says when the
  // socket is writable, and one send may fill the whole send buffer: each
  // send to a datagram socket adds whole frames up to what brings the unsent
  // part to kRelayDatagramNotSentBytes (the last may pass it by less than a
  // frame). The kernel is asked what it holds unsent only when what was sent
  // since it last said may have reached the bound (it only ever passes bytes
  // on), so a stream of datagrams that the kernel passes on at once costs one
  // question per 4 KiB. At the bound the socket is written again once it
  // says it is writable (its unsent part below half the bound), as after a
  // refused send.
  std::size_t total = 0;
  bool left = false;  // the socket was offered more than it took, or is at its bound
  bool refused = false;
  constexpr std::size_t kUnsentBound = kRelayDatagramNotSentBytes;
  const std::uint64_t calls_before = send_calls;
  for (int batches = 1;; ++batches) {
    if (connection.kind == 1) take_datagrams(connection);
    if (link.output.empty()) break;
    std::size_t end = std::min(link.output.size(), kRelayCycleSendBytes - total);
    if (connection.kind == 1) {
      if (connection.unsent_most >= kUnsentBound) connection.unsent_most = kernel_unsent(link.socket);
      if (connection.unsent_most >= kUnsentBound) {
        left = true;
        break;
      }
      std::uint64_t frames = 0;
      end = std::min(end, walk_frames(link.output, connection.frame_rest, kUnsentBound - connection.unsent_most, frames));
    }
    const std::size_t sent = send_front(link, end);
    total += sent;
    connection.unsent_most += sent;
    if (connection.kind == 1 && sent > 0) {
      // Where the first frame not yet begun now starts.
      if (sent <= connection.frame_rest) {
        connection.frame_rest -= sent;
      } else {
        std::uint64_t frames = 0;
        connection.frame_rest = walk_frames(link.output, connection.frame_rest, sent, frames) - sent;
      }
    }
    // The socket refused some of what it was offered.
    refused = sent < end;
    left = refused;
    link.output.erase(0, sent);
    // An emptied output of a stream's size gives its memory back at once:
    // the budget counts what is queued, not the room it left.
    if (link.output.empty() && link.output.capacity() > kRelayDatagramBatchBytes + kMaxDatagramLength + kReceiveBytes) {
      std::string().swap(link.output);
    }
    if (refused || link.closing) break;
    if (total >= kRelayCycleSendBytes || (connection.kind == 1 && batches >= kRelayDatagramSendsPerCycle)) {
      if (!link.output.empty() || connection.datagrams.count > 0) relay_backlog = true;
      break;
    }
    if (connection.kind != 1 || (link.output.empty() && connection.datagrams.count == 0)) break;
  }
  relay_send_calls += send_calls - calls_before;
  if (left && !link.closing) {
    link.send_blocked = true;
    if (refused && total == 0) ++relay_sends_refused;
  }
  connection.cycle_sent += total;
  if (connection.kind == 1) {
    connection.send_left_some = left;
    // A socket found not reading reads again once it has sent everything,
    // or once the kernel has taken as much as its cut queue holds: a
    // receiver that begins to read beside a flood that keeps its queue
    // from emptying reads again too.
    if (connection.not_reading) {
      connection.taken_since_cut += total;
      if ((link.output.empty() && connection.datagrams.count == 0) ||
          connection.taken_since_cut >= kRelayDatagramOutputLimitBytes) {
        connection.not_reading = false;
      }
    }
  }
  // What the other end of a stream reads may have waited for this output
  // to go.
  if (total > 0 && connection.partner != 0) {
    const auto partner = relay.find(connection.partner);
    if (partner != relay.end()) activate_relay(partner->second);
  }
  count_output(connection);
  if (connection.queued == 0 && link.close_after_flush) link.closing = true;
}

void AdhocServer::Impl::note_buffer_memory(RelayConnection& connection) {
  if (connection.trim_listed || (connection.link.input.capacity() <= kInlineCapacity &&
                                 connection.link.output.capacity() <= kInlineCapacity)) {
    return;
  }
  connection.trim_listed = true;
  relay_trim.push_back(connection.id);
}

void AdhocServer::Impl::trim_relay_buffers() {
  // Only the connections whose buffers hold memory of their own and have
  // changed since the last trim: one whose buffers stay as they are has
  // nothing more to give back until they change, which lists it again.
  std::size_t given_back = 0;
  for (const std::int32_t id : relay_trim) {
    const auto found = relay.find(id);
    if (found == relay.end()) continue;
    RelayConnection& connection = found->second;
    given_back += trim_buffer(connection.link.input);
    given_back += trim_buffer(connection.link.output);
    count_input(connection);
    connection.trim_listed = false;
  }
  relay_trim.clear();
  // Freed blocks amid the heap stay with the process until asked for.
#ifdef __GLIBC__
  if (given_back >= kTrimSystemBytes) ::malloc_trim(0);
#endif
}

void AdhocServer::Impl::forget_buffers(RelayConnection& connection) {
  connection.link.output.clear();
  connection.datagrams = FairDatagramQueue{};
  count_output(connection);
  std::string().swap(connection.link.input);
  connection.handled = 0;
  connection.item_end = 0;
  connection.item_granted = false;
  unlist_held(connection);
  count_input(connection);
  release_relay_kernel(connection);
}

void AdhocServer::Impl::start_relay_kernel_budget() {
  // The tightest memory limit over the server, cgroup v2 or v1: the
  // kernel's memory of relay connections has a quarter of it, the relay's
  // queued output and its input (with the input's allowance) an eighth
  // each, matchmaking a sixteenth.
  const std::string limit = tightest_memory_limit(whole_file("/proc/self/cgroup"), whole_file("/proc/self/mountinfo"),
                                                  [](const std::string& path) { return first_line(path); });
  relay_kernel_budget = relay_kernel_budget_for(first_line("/proc/sys/net/ipv4/tcp_mem"), limit,
                                                static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  relay_budget = relay_queue_budget_for(limit);
  relay_input_budget = relay_input_budget_for(limit);
  matchmaking_budget = matchmaking_budget_for(limit);
  relay_kernel_own_budget =
      relay_kernel_budget - std::min(relay_kernel_budget / 2, kMaxRelayConnections * kRelaySmallKernelBytes);
  relay_kernel_own = 0;
  relay_kernel_small = 0;
  relay_kernel_peak = 0;
  kernel_by_holder.clear();
  work_claims.clear();
  kernel_by_provider.clear();
  providers_by_kernel.clear();
  grants_by_provider.clear();
  grant_ages.clear();
}

std::size_t AdhocServer::Impl::relay_capacity() const {
  const std::size_t places = relay_kernel_budget > relay_kernel_own_budget
                                 ? (relay_kernel_budget - relay_kernel_own_budget) / kRelaySmallKernelBytes
                                 : 0;
  return std::min(kMaxRelayConnections, places);
}

void AdhocServer::Impl::admit_relay_kernel(RelayConnection& connection) {
  shrink_relay_buffers(connection.link.socket);
  int segment = 0;
  socklen_t length = sizeof segment;
  if (::getsockopt(connection.link.socket, IPPROTO_TCP, TCP_MAXSEG, &segment, &length) == 0 && segment > 0) {
    connection.segment = static_cast<std::size_t>(segment);
  }
  const Prefixes& prefixes = connection.link.prefixes;
  // (One closed to make room for it gave its place back as it closed.)
  const std::size_t places = relay_kernel_budget - relay_kernel_own_budget;
  // Whose share is spent: the server's, or that of one of its prefixes.
  const char* spent = relay_kernel_small + kRelaySmallKernelBytes > places ? "server" : nullptr;
  for (int t = 0; t < kPrefixTiers && spent == nullptr; ++t) {
    if (!kernel_tier(prefixes, t)) continue;
    const auto found = kernel_by_holder.find(prefixes.tier[t]);
    const std::size_t small = found == kernel_by_holder.end() ? 0 : found->second.small;
    if (small + kRelaySmallKernelBytes > holder_share(places, prefixes.tier[t])) {
      spent = prefix_share(prefixes.tier[t].level).name;
    }
  }
  if (spent != nullptr) {
    const std::string reason = "its " + std::string(spent) + "'s share of the kernel's memory is spent";
    relay_refusal("refused a relay connection from " + connection.link.address_text + ": " + reason, reason);
    connection.link.closing = true;
    return;
  }
  connection.kernel_place = true;
  for (int t = 0; t < kPrefixTiers; ++t) {
    if (kernel_tier(prefixes, t)) kernel_by_holder[prefixes.tier[t]].small += kRelaySmallKernelBytes;
  }
  relay_kernel_small += kRelaySmallKernelBytes;
  relay_kernel_peak = std::max(relay_kernel_peak, relay_kernel_own + relay_kernel_small);
}

namespace {

// What a direction may be given at most: a stream end's and a datagram
// socket's receive window the full buffer; a stream end's send buffer the
// full one, a datagram socket's kRelayDatagramSendBytes (its datagrams wait
// in the relay's fair queue, not unsent in the kernel).
std::size_t most_window(const RelayConnection& connection, bool receive) {
  if (receive) return kRelayFullReceiveBytes;
  return connection.kind == 1 ? kRelayDatagramSendBytes : kRelayFullSendBytes;
}

// What a window needs of the kernel's memory beyond a small place (the
// kernel doubles what is set).
std::size_t receive_extra_of(std::size_t window) {
  return window > std::size_t{kRelaySmallReceiveBytes} ? 2 * (window - kRelaySmallReceiveBytes) : 0;
}
std::size_t send_extra_of(std::size_t window) {
  return window > std::size_t{kRelaySmallSendBytes} ? 2 * (window - kRelaySmallSendBytes) : 0;
}

// The whole periods of kRelayDecayNs in a time unused (none before the
// last use).
std::int64_t unused_periods(std::int64_t unused) { return unused > 0 ? unused / kRelayDecayNs : 0; }

// The smallest window a connection's direction goes back to: small; but a
// receive window never below the least bigger one once given, for a peer
// whose segments are larger than small (loopback, jumbo frames). Such a
// peer sends nothing into a window smaller than a segment but probes, the
// next further and further apart, and a window raised again opens only as
// segments arrive: the stream would crawl for minutes.
std::size_t least_window(const RelayConnection& connection, bool receive) {
  if (!receive) return kRelaySmallSendBytes;
  return connection.segment > std::size_t{kRelaySmallWindowBytes} ? kRelayLeastWindowBytes
                                                                  : std::size_t{kRelaySmallWindowBytes};
}

// Half a window, or the least a connection's direction has below the least
// bigger one.
std::size_t smaller_window(const RelayConnection& connection, std::size_t window, bool receive) {
  if (window / 2 >= kRelayLeastWindowBytes) return window / 2;
  return std::min(window, least_window(connection, receive));
}

}  // namespace

void AdhocServer::Impl::note_relay_traffic(RelayConnection& connection, std::int64_t now) {
  // Listening sockets hear requests only; a connection that is closing is
  // given nothing more.
  const bool carries = connection.kernel_place && relay_kernel_own_budget > 0 && !connection.link.closing &&
                       (connection.kind == 1 || (connection.kind >= 3 && connection.partner != 0));
  const std::size_t moved[2] = {connection.cycle_read, connection.cycle_sent};
  connection.cycle_read = 0;
  connection.cycle_sent = 0;
  for (int d = 0; d < 2; ++d) {
    const bool receive = d == 0;
    RelayMovement& movement = receive ? connection.receiving : connection.sending;
    roll_movement(movement, now);
    if (moved[d] == 0) continue;
    movement.current += moved[d];
    movement.used_ns = now;
    if (!carries) continue;
    // A direction earns a bigger window by filling half of the one it has
    // within a cycle, doubling at most, and never past twice what it moved
    // over the last window: a stream that its window holds back doubles
    // until it is not, a trickle keeps a trickle's window.
    // (Half of what the server reads of one connection in a cycle, or sends
    // to a datagram socket, counts as filling a window larger than that:
    // the server's reading or sending holds it back.)
    const std::size_t window = receive ? connection.receive_window : connection.send_window;
    const std::size_t fill = !receive && connection.kind == 1 ? kRelayDatagramCycleFillBytes : kRelayCycleFillBytes;
    if (moved[d] < std::min(window / 2, fill)) continue;
    // Windows between small and the least bigger one would stall the
    // stream on delayed acknowledgements: none is given.
    // (What waits queued for a socket to send is earned too, whole at once:
    // a burst for a reader goes out as fast as the reader takes it, and a
    // trickle has nothing waiting.)
    const std::size_t earned = std::max(2 * (movement.before + movement.current), receive ? 0 : connection.queued);
    const std::size_t step = std::max({2 * window, kRelayLeastWindowBytes, receive ? 0 : connection.queued});
    const std::size_t wanted = std::min({most_window(connection, receive), step, earned});
    if (wanted > window && wanted >= kRelayLeastWindowBytes) grant_window(connection, receive, wanted);
  }
}

void AdhocServer::Impl::grant_window(RelayConnection& connection, bool receive, std::size_t wanted) {
  std::size_t& window = receive ? connection.receive_window : connection.send_window;
  const std::size_t extra = receive ? receive_extra_of(window) : send_extra_of(window);
  const std::size_t wanted_extra = receive ? receive_extra_of(wanted) : send_extra_of(wanted);
  const std::size_t growth = wanted_extra - extra;
  // Within the full part, and within the share of each holder below the
  // widest (at most half of it). When the full part is spent, the widest
  // holder (an IPv4 /16, an IPv6 /32) holding the most gives back, so long
  // as it holds more than the asking one's will.
  std::size_t room = growth;
  const Prefixes& prefixes = connection.link.prefixes;
  for (int t = 1; t < kPrefixTiers - 1; ++t) {
    if (!tier_counts(prefixes, t)) continue;
    const auto found = kernel_by_holder.find(prefixes.tier[t]);
    const std::size_t held = found == kernel_by_holder.end() ? 0 : found->second.own;
    const std::size_t share = holder_share(relay_kernel_own_budget, prefixes.tier[t]);
    room = std::min(room, share > held ? share - held : 0);
  }
  for (int round = 0; round < kRelayReclaimRounds && relay_kernel_own + room > relay_kernel_own_budget; ++round) {
    if (!reclaim_window(connection, room)) break;
  }
  const std::size_t left = relay_kernel_own_budget > relay_kernel_own ? relay_kernel_own_budget - relay_kernel_own : 0;
  room = std::min(room, left);
  if (room == 0 && growth > 0) return;
  // The window that room allows.
  const std::size_t small = receive ? std::size_t{kRelaySmallReceiveBytes} : std::size_t{kRelaySmallSendBytes};
  const std::size_t given = room >= growth ? wanted : std::max(window, small + (extra + room) / 2);
  if (given <= window || given < kRelayLeastWindowBytes) return;
  window = given;
  apply_windows(connection);
}

bool AdhocServer::Impl::reclaim_window(const RelayConnection& asking, std::size_t growth) {
  // The widest holder holding the most, and what the asking one's holds.
  const PrefixKey& own = asking.link.prefixes.tier[0];
  if (providers_by_kernel.empty()) return false;
  const PrefixKey* heaviest = &providers_by_kernel.rbegin()->second;
  const std::size_t most = providers_by_kernel.rbegin()->first;
  const std::size_t mine = held_by_provider(own);
  // Within the asking one's own holder, its connections share: one holding
  // more than the asking one will gives back.
  const bool within = *heaviest == own || most <= mine + growth;
  const PrefixKey& from = within ? own : *heaviest;
  // Its connection holding the most gives back half of its larger window.
  RelayConnection* victim = nullptr;
  if (const auto granted = grants_by_provider.find(from); granted != grants_by_provider.end()) {
    for (const GrantRank& rank : granted->second) {
      ++relay_examined;
      const auto found = relay.find(rank.id);
      if (found == relay.end() || &found->second == &asking) continue;
      victim = &found->second;
      break;
    }
  }
  if (victim == nullptr || (within && victim->kernel_counted <= asking.kernel_counted + growth)) return false;
  const bool receive = receive_extra_of(victim->receive_window) >= send_extra_of(victim->send_window);
  std::size_t& window = receive ? victim->receive_window : victim->send_window;
  window = smaller_window(*victim, window, receive);
  const std::size_t before = relay_kernel_own;
  apply_windows(*victim);
  return relay_kernel_own < before;
}

KernelBuffers AdhocServer::Impl::read_kernel(const RelayConnection& connection) {
  ++relay_kernel_reads;
  return kernel_buffers(connection.link.socket);
}

void AdhocServer::Impl::apply_windows(RelayConnection& connection) {
  set_relay_buffers(connection.link.socket, connection.kind == 1, connection.receive_window, connection.send_window);
  count_relay_kernel(connection, beyond_small_place(read_kernel(connection)));
  // A connection beyond small windows, or whose kernel still holds more
  // than its place, is looked at again as its windows age.
  if ((connection.receive_window > kRelaySmallWindowBytes || connection.send_window > kRelaySmallSendBytes ||
       connection.kernel_counted > 0) &&
      !connection.granted) {
    connection.granted = true;
    connection.aged_ns = cycle_ns;
    connection.grant_rank.order = ++grant_order;
    grant_ages.push_back(GrantAge{cycle_ns + kRelayDecayNs, connection.id});
  }
  rank_grant(connection);
}

void AdhocServer::Impl::rank_grant(RelayConnection& connection) {
  if (connection.grant_ranked && connection.granted && connection.grant_rank.counted == connection.kernel_counted) {
    return;
  }
  const PrefixKey& provider = connection.link.prefixes.tier[0];
  if (connection.grant_ranked) {
    const auto granted = grants_by_provider.find(provider);
    if (granted != grants_by_provider.end()) {
      granted->second.erase(connection.grant_rank);
      if (granted->second.empty()) grants_by_provider.erase(granted);
    }
    connection.grant_ranked = false;
  }
  if (!connection.granted) return;
  connection.grant_rank.counted = connection.kernel_counted;
  connection.grant_rank.id = connection.id;
  grants_by_provider[provider].insert(connection.grant_rank);
  connection.grant_ranked = true;
}

std::size_t AdhocServer::Impl::held_by_provider(const PrefixKey& provider) const {
  const auto found = kernel_by_provider.find(provider);
  return found == kernel_by_provider.end() ? 0 : found->second;
}

void AdhocServer::Impl::set_provider_kernel(const PrefixKey& provider, std::size_t held) {
  const auto found = kernel_by_provider.find(provider);
  const std::size_t before = found == kernel_by_provider.end() ? 0 : found->second;
  if (before == held) return;
  if (before != 0) providers_by_kernel.erase({before, provider});
  if (held == 0) {
    kernel_by_provider.erase(found);
    return;
  }
  kernel_by_provider[provider] = held;
  providers_by_kernel.insert({held, provider});
}

void AdhocServer::Impl::age_relay_windows(std::int64_t now) {
  // In the order they were due; each connection has one entry while it is
  // granted, so this costs what came due, not what is held.
  while (!grant_ages.empty() && grant_ages.front().due_ns <= now) {
    const std::int32_t id = grant_ages.front().id;
    grant_ages.pop_front();
    const auto found = relay.find(id);
    if (found == relay.end()) continue;
    RelayConnection& connection = found->second;
    if (!connection.granted) continue;
    // A direction unused for a while halves its window: a stream that
    // paused keeps most of it for a few seconds, one that has gone quiet
    // gives it back step by step.
    bool changed = false;
    for (const bool receive : {true, false}) {
      const RelayMovement& movement = receive ? connection.receiving : connection.sending;
      std::size_t& window = receive ? connection.receive_window : connection.send_window;
      const std::size_t small = least_window(connection, receive);
      // One halving for every kRelayDecayNs it has been unused: those whose
      // ends have passed since the last look (the ones before were halved
      // then), however late this look comes.
      std::int64_t halvings = unused_periods(now - movement.used_ns) -
                              unused_periods(connection.aged_ns - movement.used_ns);
      for (; window > small && halvings > 0; --halvings) {
        window = smaller_window(connection, window, receive);
        changed = true;
      }
    }
    connection.aged_ns = now;
    if (changed) {
      set_relay_buffers(connection.link.socket, connection.kind == 1, connection.receive_window,
                        connection.send_window);
    }
    count_relay_kernel(connection, beyond_small_place(read_kernel(connection)));
    // Until its windows are back at their least and its kernel holds no more
    // than they take (nothing, but for a least bigger receive window).
    const std::size_t least_receive = least_window(connection, true);
    if (connection.receive_window > least_receive || connection.send_window > kRelaySmallSendBytes ||
        connection.kernel_counted > receive_extra_of(least_receive)) {
      grant_ages.push_back(GrantAge{now + kRelayDecayNs, id});
    } else {
      connection.granted = false;
    }
    rank_grant(connection);
  }
}

namespace {

// True when the input holds, past what was handled, only the start of a
// datagram or stream block: nothing can be done with it until the rest
// comes, and the rest wakes the connection as any input does.
bool waits_for_rest(const RelayConnection& connection) {
  const std::string& input = connection.link.input;
  // An init not all in yet.
  if (connection.kind == 0) return input.size() < kRelayInitLength;
  if (input.empty() || (connection.kind != 1 && (connection.kind < 3 || connection.partner == 0))) return false;
  const std::size_t rest = input.size() - std::min(input.size(), connection.handled);
  const auto* start = reinterpret_cast<const std::uint8_t*>(input.data()) + (input.size() - rest);
  if (connection.kind == 1) {
    if (rest < kDatagramHeaderLength) return true;
    const DatagramHeader header = parse_datagram_header(start);
    return header.length <= kMaxDatagramLength && rest - kDatagramHeaderLength < header.length;
  }
  if (rest < kBlockHeaderLength) return true;
  const std::uint32_t length = get_u32(start);
  return length <= kMaxStreamBlockLength && rest - kBlockHeaderLength < length;
}

// A connect waiting for its accept: what it is sent waits for its partner.
bool awaits_accept(const RelayConnection& connection) {
  return connection.kind == 3 && connection.partner == 0 && !connection.link.close_after_flush;
}

}  // namespace

void AdhocServer::Impl::activate_relay(RelayConnection& connection) {
  if (connection.active) return;
  connection.active = true;
  relay_active.push_back(&connection);
}

void AdhocServer::Impl::note_cap_waiting(RelayConnection& connection, bool waiting) {
  if (connection.cap_waiting == waiting) return;
  connection.cap_waiting = waiting;
  if (waiting) {
    ++relay_cap_waiters;
  } else {
    --relay_cap_waiters;
  }
}

void AdhocServer::Impl::note_held(RelayConnection& connection, std::int64_t now) {
  if (connection.link.closing || connection.kind == 0 || throws_input_away(connection) ||
      unhandled(connection) == 0) {
    unlist_held(connection);
    return;
  }
  // The same first byte as before keeps its time, however many came since;
  // it moves to the other list, with its time, once its item is whole.
  const std::uint64_t start = connection.read_total - unhandled(connection);
  const bool part = connection.item_at == start;
  if (connection.held_listed && connection.held_start == start && connection.held_part == part) return;
  if (!connection.held_listed || connection.held_start != start) connection.held_since_ns = now;
  unlist_held(connection);
  connection.held_start = start;
  hold_at_back(connection, part);
}

void AdhocServer::Impl::hold_at_back(RelayConnection& connection, bool part) {
  HeldList& list = part ? relay_held_parts : relay_held_whole;
  connection.held_listed = true;
  connection.held_part = part;
  connection.held_before = list.back;
  connection.held_after = nullptr;
  (list.back != nullptr ? list.back->held_after : list.front) = &connection;
  list.back = &connection;
}

void AdhocServer::Impl::unlist_held(RelayConnection& connection) {
  if (!connection.held_listed) return;
  HeldList& list = connection.held_part ? relay_held_parts : relay_held_whole;
  (connection.held_before != nullptr ? connection.held_before->held_after : list.front) = connection.held_after;
  (connection.held_after != nullptr ? connection.held_after->held_before : list.back) = connection.held_before;
  connection.held_before = connection.held_after = nullptr;
  connection.held_listed = false;
}

void AdhocServer::Impl::end_standing_input(std::int64_t now) {
  if (relay_cap_waiters == 0) return;
  if (!end_standing_in(relay_held_parts, kRelayPartTimeoutNs, kRelayFarOverPartTimeoutNs, now)) {
    end_standing_in(relay_held_whole, kRelayStandingTimeoutNs, kRelayStandingTimeoutNs, now);
  }
}

bool AdhocServer::Impl::end_standing_in(HeldList& list, std::int64_t timeout, std::int64_t far_over_timeout,
                                        std::int64_t now) {
  for (std::size_t looks = 0; looks < kRelayStarvedLooks && list.front != nullptr; ++looks) {
    RelayConnection& oldest = *list.front;
    const std::int64_t stood = now - oldest.held_since_ns;
    if (stood < far_over_timeout) return false;
    const std::size_t part = fair_input_part(oldest);
    const bool due = stood >= timeout ? held_by(input_by_address, oldest.link.address_text) > part
                                      : held_by(parts_by_address, oldest.link.address_text) > kRelayFarOverParts * part;
    if (oldest.input_counted > 0 && due) {
      log_line("relay connection " + mac_and_port(oldest.own_mac, oldest.own_port) +
                   " closed: its input stood unmoved while others waited for its memory",
               false);
      oldest.link.closing = true;
      unlist_held(oldest);
      activate_relay(oldest);  // the clean-up removes it
      return true;
    }
    // Within its part: looked at again after the others.
    unlist_held(oldest);
    hold_at_back(oldest, &list == &relay_held_parts);
  }
  return false;
}

void AdhocServer::Impl::unstarve(RelayConnection& connection) {
  const std::size_t at = connection.starved_at;
  connection.starved = false;
  note_cap_waiting(connection, false);
  if (at + 1 != relay_starved.size()) {
    relay_starved[at] = relay_starved.back();
    relay.find(relay_starved[at])->second.starved_at = at;
  }
  relay_starved.pop_back();
}

bool AdhocServer::Impl::relay_idle(const RelayConnection& connection) const {
  const ServerLink& link = connection.link;
  // A close to make. (An init to wait for has its time-out in
  // relay_awaiting_init; a connect waiting for its accept is looked at
  // when its request may be delivered, its accept comes or its time is up:
  // see undelivered_requests.)
  if (link.closing || link.peer_closed || !link.registered) return false;
  // Output the socket has not refused goes out in the next cycle.
  if (connection.queued > 0 && !link.send_blocked) return false;
  // Input with a whole item to handle (a connection whose share of the
  // cycle's work was spent), unless it is a stream's and waits for its
  // partner's output to drain (whose sends wake it).
  return link.input.size() == connection.handled || waits_for_rest(connection) || throws_input_away(connection) ||
         waits_for_partner(connection) || connection.roomless || awaits_accept(connection);
}

bool AdhocServer::Impl::waits_for_partner(const RelayConnection& connection) const {
  if (connection.kind < 3 || connection.partner == 0) return false;
  const auto partner = relay.find(connection.partner);
  return partner != relay.end() && partner->second.link.output.size() > kRelayOutputLimitBytes;
}

std::uint32_t AdhocServer::Impl::relay_watch(const RelayConnection& connection) const {
  return relay_watch(connection, relay_read_room(connection));
}

std::uint32_t AdhocServer::Impl::relay_watch(const RelayConnection& connection, const ReadRoom& room) const {
  const ServerLink& link = connection.link;
  std::uint32_t events = 0;
  if (throws_input_away(connection) || link.input.size() < room.below) events |= EPOLLIN;
  if (connection.queued > 0 && link.send_blocked) events |= EPOLLOUT;
  return events;
}

void AdhocServer::Impl::retire_idle_relay() {
  // Input given back may leave room for the starved: the oldest first.
  // (A connection leaves the list as it is removed.)
  if (relay_input_freed && !relay_starved.empty()) {
    const std::size_t looks = std::min(relay_starved.size(), kRelayStarvedLooks);
    for (std::size_t i = 0; i < looks && !relay_starved.empty(); ++i) {
      if (starved_cursor >= relay_starved.size()) starved_cursor = 0;
      RelayConnection& connection = relay.find(relay_starved[starved_cursor])->second;
      const ReadRoom room = relay_read_room(connection);
      if (!connection.link.closing && connection.link.input.size() >= room.below) {
        note_cap_waiting(connection, room.refused == InputGrant::capped);
        ++starved_cursor;
        continue;
      }
      unstarve(connection);
      activate_relay(connection);
    }
  }
  relay_input_freed = false;
  // Output given back may leave room for the blocks that waited for it: the
  // oldest first, a bounded number a cycle; one still without room waits
  // again.
  if (relay_output_freed && !relay_roomless.empty()) {
    for (std::size_t i = 0; i < kRelayStarvedLooks && !relay_roomless.empty(); ++i) {
      RelayConnection& connection = relay.find(relay_roomless.front())->second;
      relay_roomless.pop_front();
      connection.roomless = false;
      activate_relay(connection);
    }
  }
  // Requests that found no room are tried again in the next time-outs.
  if (relay_output_freed) request_room_freed = true;
  relay_output_freed = false;
  std::size_t kept = 0;
  for (RelayConnection* connection : relay_active) {
    ServerLink& link = connection->link;
    if (!link.closing) {
      const ReadRoom room = relay_read_room(*connection);
      const std::uint32_t events = relay_watch(*connection, room);
      watch(link.socket, link.watched, link.registered, events, relay_watch_key(connection->id));
      // One that would read but may not waits among the starved.
      if (!(events & EPOLLIN) && !connection->starved &&
          (room.refused != InputGrant::given || input_over_budget(*connection))) {
        connection->starved = true;
        connection->starved_at = relay_starved.size();
        relay_starved.push_back(connection->id);
      }
      if (connection->starved) note_cap_waiting(*connection, room.refused == InputGrant::capped);
    }
    if (relay_idle(*connection)) {
      connection->active = false;
    } else {
      relay_active[kept++] = connection;
    }
  }
  relay_active.resize(kept);
}

void AdhocServer::Impl::share_relay_work_among(std::size_t begin, std::size_t end, int depth, std::size_t amount,
                                           bool spare) {
  // The holders at this depth: runs of claims that share their prefix at
  // depth, and claims whose path ends above it, each a holder of its own.
  struct Holder {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t floor = 0;
    std::size_t demand = 0;
  };
  std::vector<Holder> holders;
  for (std::size_t i = begin; i < end;) {
    std::size_t j = i + 1;
    while (j < end && same_holder(work_claims[i], work_claims[j], depth)) ++j;
    Holder holder{i, j, 0, 0};
    for (std::size_t k = i; k < j; ++k) {
      holder.floor += work_claims[k].floor;
      holder.demand += work_claims[k].demand;
    }
    holders.push_back(holder);
    i = j;
  }
  // Every holder gets the same level, but no less than its kernel holds
  // already and no more than it could use; with a spare share, a holder to
  // come is given the level too. The highest level that fits.
  const auto given = [&](std::size_t level) {
    std::size_t sum = spare ? level : 0;
    for (const Holder& holder : holders) sum += std::clamp(level, holder.floor, holder.demand);
    return sum;
  };
  std::size_t low = 0;
  std::size_t high = 0;
  for (const Holder& holder : holders) high = std::max(high, holder.demand);
  while (low < high) {
    const std::size_t middle = low + (high - low + 1) / 2;
    if (given(middle) <= amount) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  for (const Holder& holder : holders) {
    const std::size_t share = std::clamp(low, holder.floor, holder.demand);
    if (holder.end - holder.begin == 1 && work_claims[holder.begin].depth <= depth) {
      work_claims[holder.begin].share = share;
    } else {
      share_relay_work_among(holder.begin, holder.end, depth + 1, share, false);
    }
  }
}

void AdhocServer::Impl::count_relay_kernel(RelayConnection& connection, std::size_t counted) {
  if (!connection.kernel_place || counted == connection.kernel_counted) return;
  const Prefixes& prefixes = connection.link.prefixes;
  for (int t = 0; t < kPrefixTiers; ++t) {
    if (!kernel_tier(prefixes, t)) continue;
    KernelUse& use = kernel_by_holder[prefixes.tier[t]];
    use.own = use.own - std::min(use.own, connection.kernel_counted) + counted;
  }
  const std::size_t provider = held_by_provider(prefixes.tier[0]);
  set_provider_kernel(prefixes.tier[0], provider - std::min(provider, connection.kernel_counted) + counted);
  relay_kernel_own = relay_kernel_own - std::min(relay_kernel_own, connection.kernel_counted) + counted;
  connection.kernel_counted = counted;
  relay_kernel_peak = std::max(relay_kernel_peak, relay_kernel_own + relay_kernel_small);
  rank_grant(connection);
}

void AdhocServer::Impl::release_relay_kernel(RelayConnection& connection) {
  if (!connection.kernel_place) return;
  const Prefixes& prefixes = connection.link.prefixes;
  for (int t = 0; t < kPrefixTiers; ++t) {
    if (!kernel_tier(prefixes, t)) continue;
    const auto found = kernel_by_holder.find(prefixes.tier[t]);
    if (found == kernel_by_holder.end()) continue;
    KernelUse& use = found->second;
    use.own -= std::min(use.own, connection.kernel_counted);
    use.small -= std::min(use.small, kRelaySmallKernelBytes);
    if (use.own == 0 && use.small == 0) kernel_by_holder.erase(found);
  }
  if (connection.kernel_counted > 0) {
    const std::size_t provider = held_by_provider(prefixes.tier[0]);
    set_provider_kernel(prefixes.tier[0], provider - std::min(provider, connection.kernel_counted));
  }
  connection.granted = false;
  rank_grant(connection);
  relay_kernel_own -= std::min(relay_kernel_own, connection.kernel_counted);
  relay_kernel_small -= std::min(relay_kernel_small, kRelaySmallKernelBytes);
  connection.kernel_counted = 0;
  connection.kernel_place = false;
}

}  // namespace velmora::adhoc
