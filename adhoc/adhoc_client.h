#pragma once

// The client link: the one object through which the emulated game reaches
// the matchmaking and relay server. Its link thread does all network input and
// output of ad hoc play: it resolves the configured server, keeps the
// matchmaking connection up and logged in, joins and leaves one group on the
// game's behalf, scans for groups, keeps the group's peers, turns server
// messages into events for the game and publishes a status snapshot every
// 250 ms. Every operation called from another thread takes the state mutex,
// changes fields or queues bytes and returns at once; nothing outside the link
// thread ever waits for the network.
//
// Locks: the state mutex, then the status mutex, then the ad hoc log's mutex.
// Nothing blocks under the state mutex (no resolution, no poll, no sleep).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adhoc/adhoc_protocol.h"
#include "net/inet_state.h"

namespace velmora::adhoc {

// Where the link points: the server text as typed (a host or address,
// optionally ":port", or an IPv6 address in brackets, optionally "]:port";
// empty means no server), the player's name (its first 127 bytes are sent),
// the player's MAC and the product code (its first 9 bytes are sent).
struct LinkConfig {
  std::string server;
  std::string nickname;
  Mac mac{};
  std::string product_code;

  bool operator==(const LinkConfig&) const = default;
};

// One socket address as the resolver gave it: up to 128 bytes and its length.
using ResolvedAddress = HostSockAddr;

// What the game is told through its control handlers.
enum class AdhocClientEvent : std::uint32_t {
  joined = 0,
  disconnected = 1,
  scan_complete = 2,
  failed = 3,
};

struct AdhocScanResult {
  std::string group;
  Mac host_mac{};

  bool operator==(const AdhocScanResult&) const = default;
};

struct AdhocPeer {
  Mac mac{};
  std::string nickname;
  std::int64_t joined_ms = 0;  // the client's clock in ms when the server announced the peer
};

struct AdhocPeerStatus {
  Mac mac{};
  std::string nickname;
  std::int64_t in_group_ms = 0;
  std::optional<std::int64_t> heard_ms;
};

struct AdhocSocketStatus {
  std::string kind;
  std::int32_t id = 0;
  std::uint16_t port = 0;
  std::string state;
  Mac peer_mac{};
  bool has_peer = false;
  std::uint16_t peer_port = 0;
  bool linked = false;
  // What waits for the game: datagrams (or a listener's connection requests)
  // and their payload bytes (a stream's unread bytes), and the socket's
  // buffer size that bounds them.
  std::uint64_t queued = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t buffer_size = 0;
};

// The snapshot the link thread publishes every 250 ms.
struct AdhocClientStatus {
  std::string server;
  std::string server_endpoint;  // "address:port" while the matchmaking link is connected
  std::string nickname;
  Mac mac{};
  std::string product_code;
  std::int32_t link_state = 0;  // 0 off, 1 not logged in, 2 logged in
  std::uint32_t failed_attempts = 0;
  std::uint64_t reconnects = 0;
  std::string last_error;
  std::optional<std::int64_t> connected_ms;
  std::optional<std::string> joined_group;
  std::optional<std::string> joining_group;
  std::optional<std::int64_t> group_lost_ms;
  std::vector<AdhocPeerStatus> peers;
  std::vector<AdhocSocketStatus> sockets;
  std::uint64_t linked_sockets = 0;
  std::uint64_t socket_count = 0;
  std::uint64_t packets_in = 0;
  std::uint64_t packets_out = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint64_t packets_in_per_s = 0;
  std::uint64_t packets_out_per_s = 0;
  std::uint64_t bytes_in_per_s = 0;
  std::uint64_t bytes_out_per_s = 0;
  std::uint64_t dropped = 0;
  // Relayed datagrams and stream requests whose sender is not a peer of the
  // group: dropped unread, counted apart from the game's own drops.
  std::uint64_t dropped_not_peer = 0;
  std::uint64_t timeouts = 0;
  // Senders whose last datagram or stream block time the client keeps: never
  // more than the group's peers.
  std::uint64_t heard_senders = 0;
};

// The client's monotonic clock in nanoseconds. Empty: the program's steady
// clock.
using ClientClock = std::function<std::int64_t()>;

inline constexpr std::int64_t kNsPerMs = 1'000'000;
inline constexpr int kLinkPollMs = 2;
inline constexpr std::int64_t kStatusIntervalNs = 250 * kNsPerMs;
inline constexpr std::int64_t kConnectLimitNs = 8'000 * kNsPerMs;
inline constexpr std::int64_t kSendStallLimitNs = 15'000 * kNsPerMs;
inline constexpr std::int64_t kPingIntervalNs = 2'000 * kNsPerMs;
inline constexpr std::int64_t kJoinLimitNs = 15'000 * kNsPerMs;
inline constexpr std::int64_t kScanLimitNs = 15'000 * kNsPerMs;
inline constexpr std::int64_t kGroupLostLimitNs = 10'000 * kNsPerMs;
// A login must hold this long before the reconnect delay and the attempt
// count start again from the beginning.
inline constexpr std::int64_t kLoginSettleNs = 5'000 * kNsPerMs;
inline constexpr std::size_t kLinkReceiveBytes = 16384;
inline constexpr int kLinkReceivesPerPass = 8;
// Unacknowledged bytes end a connection after this long (TCP_USER_TIMEOUT).
inline constexpr unsigned kLinkUserTimeoutMs = 15000;
// A server holds at most 256 players, so no group has more peers and no scan
// more groups than this; a server that announces more is not believed, and
// cannot make the client's lists grow without end.
inline constexpr std::size_t kMaxClientPeers = 256;
inline constexpr std::size_t kMaxScanResults = 256;
// Relayed traffic from outside the group is traced for its first drop and
// then once per this many, so that a flood neither fills the log nor keeps
// the link thread formatting lines.
inline constexpr std::uint64_t kNotPeerTraceInterval = 1000;

// One non-blocking TCP connection of the client. Every operation runs with the
// client's state mutex held, on the time `now` of the caller's clock.
struct TcpLink {
  int sock = -1;
  bool connected = false;
  bool lost = false;  // failed or closed by the peer; the owner reads and clears it
  std::string input;
  std::string output;
  std::int64_t connect_started = 0;
  std::int64_t last_progress = 0;  // the output was last empty or last shrank
  bool read_paused = false;

  TcpLink() = default;
  ~TcpLink();
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;
  TcpLink(TcpLink&& other) noexcept;
  TcpLink& operator=(TcpLink&& other) noexcept;

  // Starts a connection (closing the old one); true when it completed or is
  // under way. A failed start leaves the link lost.
  bool connect(const ResolvedAddress& address, std::int64_t now);
  // Closes without marking the link lost.
  void close();
  // Closes and marks the link lost.
  void mark_lost();
  // Sends what the socket takes of the output.
  void flush(std::int64_t now);
  // Acts on one poll result (0: the poll found nothing).
  void on_events(short revents, std::int64_t now);
};

// One datagram as the relay delivered it: the sender's MAC and port and the
// payload.
struct PdpDatagram {
  Mac mac{};
  std::uint16_t port = 0;
  std::string payload;
};

inline constexpr std::int64_t kRelayRetryInitialMs = 250;
inline constexpr std::int64_t kRelayRetryMaxMs = 4000;
// A relay link that has stayed up this long starts its back-off again.
inline constexpr std::int64_t kRelaySettleNs = 3'000 * kNsPerMs;
// The largest datagram the game may send.
inline constexpr std::size_t kMaxPdpSendLength = 10240;
// Queued output of one relay link above which datagrams are dropped.
inline constexpr std::size_t kRelaySendQueueLimit = 524288;
inline constexpr std::uint16_t kFirstDynamicPdpPort = 32768;
inline constexpr std::uint16_t kLastDynamicPdpPort = 65534;

// Every datagram waiting for the game takes at least a frame header's room
// of its socket's buffer: the received queue holds at most the buffer size in
// payload bytes and one datagram per this many bytes of it (at least one), so
// a peer's empty datagrams fill it as surely as full ones.
inline constexpr std::uint64_t kPdpQueuedDatagramCost = kDatagramHeaderLength;

// The most datagrams a received queue of this buffer size holds, unless more
// senders than that hold one each (every sender may keep one datagram).
constexpr std::uint64_t pdp_queue_limit(std::uint64_t buffer_size) {
  return buffer_size < kPdpQueuedDatagramCost ? 1 : buffer_size / kPdpQueuedDatagramCost;
}

// A full socket notes its drops at most once per this long, with the count.
inline constexpr std::int64_t kPdpDropLineIntervalNs = 1'000 * kNsPerMs;

inline constexpr std::uint32_t kNoQueueSlot = 0xFFFFFFFF;

// One datagram waiting for the game, linked in arrival order and in its
// sender's order; a free slot is linked into the free list by `sender_next`.
struct PdpQueueSlot {
  PdpDatagram datagram;
  std::uint32_t prev = kNoQueueSlot;
  std::uint32_t next = kNoQueueSlot;
  std::uint32_t sender_prev = kNoQueueSlot;
  std::uint32_t sender_next = kNoQueueSlot;
  std::uint16_t sender = 0;
};

// The two things a received queue is bounded by, and a sender's holding of
// each: its datagrams and their payload bytes. The third heap orders the
// holders by how busy they have been.
inline constexpr int kPdpByCount = 0;
inline constexpr int kPdpByBytes = 1;
inline constexpr int kPdpByActivity = 2;

// How busy a sender has been: every datagram it sent the socket, kept or
// not, counts its payload bytes but at least this many, and counts half as
// much once this much more has come from all senders together (the clock is
// the weight that arrived, not the time, so a flood ages the past as fast as
// it comes and a quiet socket forgets nothing).
inline constexpr std::uint64_t kPdpActivityMinimumWeight = 1024;
inline constexpr std::uint64_t kPdpActivityHalfLife = std::uint64_t{1} << 22;
// A sender holding anything counts as busy when its score times this is at
// least the busiest holder's (at least half as busy).
inline constexpr double kPdpBusyFactor = 2.0;
// Scores are kept relative to a base that moves on by this many half-lives
// at a time, so that no score outgrows a double.
inline constexpr int kPdpActivityRebaseHalfLives = 64;

// What one sender holds of a received queue.
struct PdpSenderShare {
  std::uint32_t oldest = kNoQueueSlot;
  std::uint32_t newest = kNoQueueSlot;
  std::array<std::uint64_t, 2> holding{};  // datagrams, payload bytes
  // Its recent weight, scaled by 2 to the power of the queue's clock in
  // half-lives at each arrival: scores compare as the decayed weights do.
  double activity = 0;
  // Its place among the holders by each measure and by activity; none while
  // it holds nothing.
  std::array<std::uint32_t, 3> heap_index{kNoQueueSlot, kNoQueueSlot, kNoQueueSlot};
};

// The datagrams a socket has received and the game has not taken, oldest
// first. Senders are numbered below kMaxClientPeers (the client numbers the
// group's peers). When a datagram does not fit (in places or in bytes), the
// busiest sender holding any gives way with its oldest datagram, again and
// again, until it fits: the datagram is queued whenever it fits the buffer
// at all. A busy sender makes room from its own datagrams first; when it
// also holds the most of what is short, from its own only, and the arriving
// datagram goes when they are not enough, or when the sender is alone in
// the queue (as at a plain full socket). A sender holding nothing that had
// been busier than every holder before the datagram came gives way with it.
// So a sender that holds less than the largest holder and is not the
// busiest never loses its datagram (one holding nothing least of all,
// however large the datagram); flooders, each busier than a peer that
// plays, keep cycling their own datagrams and each other's while the quiet
// senders' stay, whatever their size (also when each fills the buffer
// alone, so that its flooder holds nothing when the next comes); each
// sender's datagrams stay in the
// order they came; and a quiet sender's datagram reaches the front as fast
// as the flood's older ones go. Every step is a constant amount of list work
// plus heap steps over the senders that hold anything.
struct PdpReceiveQueue {
  std::vector<PdpQueueSlot> slots;
  std::uint32_t free_slot = kNoQueueSlot;
  std::uint32_t oldest = kNoQueueSlot;
  std::uint32_t newest = kNoQueueSlot;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;  // payload bytes queued
  std::vector<PdpSenderShare> senders;  // by sender number; made at the first datagram
  // Senders holding anything, by each measure and by activity: heaps, the
  // largest first.
  std::array<std::vector<std::uint16_t>, 3> holders;
  // The weight that arrived since the activity base last moved.
  std::uint64_t activity_clock = 0;
};

// What offering a datagram did: whether it was queued, and how many queued
// datagrams went to make room.
struct PdpOffer {
  bool queued = false;
  std::uint64_t evicted = 0;
};

// Queues a datagram of the sender (below kMaxClientPeers) within the buffer
// size, making room as above.
PdpOffer pdp_queue_offer(PdpReceiveQueue& queue, std::uint64_t buffer_size, std::uint16_t sender,
                         PdpDatagram&& datagram);
// Whether the sender holds any queued datagram.
bool pdp_queue_holds(const PdpReceiveQueue& queue, std::uint16_t sender);
// Forgets how busy the sender has been, when it holds nothing: its number
// goes to a newcomer, which starts as any sender the socket has not heard.
void pdp_queue_forget_sender(PdpReceiveQueue& queue, std::uint16_t sender);
// The oldest queued datagram; null when the queue is empty.
const PdpDatagram* pdp_queue_front(const PdpReceiveQueue& queue);
// Takes the oldest queued datagram.
std::optional<PdpDatagram> pdp_queue_pop(PdpReceiveQueue& queue);

// One datagram socket of the game, carried by a relay connection of its own.
struct PdpRelay {
  std::uint16_t local_port = 0;
  std::uint64_t buffer_size = 1;  // payload bytes the received queue may hold
  TcpLink link;
  std::int64_t initial_retry_ms = kRelayRetryInitialMs;
  std::int64_t max_retry_ms = kRelayRetryMaxMs;
  std::int64_t retry_ms = 0;  // 0 until the first loss
  std::int64_t next_attempt = 0;
  PdpReceiveQueue received;
  bool closed = false;
  std::optional<PdpDatagram> pending;  // header of a frame whose payload is still coming
  std::uint64_t pending_length = 0;
  // Drops of the full received queue and of the full send queue not yet
  // noted in the log, and when each was last noted.
  std::uint64_t unnoted_receive_drops = 0;
  std::optional<std::int64_t> receive_drops_noted;
  std::uint64_t unnoted_send_drops = 0;
  std::optional<std::int64_t> send_drops_noted;
};

// How long a listener keeps a connection request waiting for an accept.
inline constexpr std::int64_t kPtpRequestLifetimeNs = 4'500 * kNsPerMs;
// The shortest pause between two connection attempts of an outgoing stream.
inline constexpr std::uint64_t kPtpMinRetryIntervalUs = 100'000;

inline constexpr std::int32_t kPtpListener = 0;
inline constexpr std::int32_t kPtpOutgoing = 1;
inline constexpr std::int32_t kPtpAccepted = 2;

inline constexpr std::int32_t kPtpListening = 1;
inline constexpr std::int32_t kPtpConnecting = 2;
inline constexpr std::int32_t kPtpEstablished = 3;
inline constexpr std::int32_t kPtpRefused = 4;
inline constexpr std::int32_t kPtpDisconnected = 5;

// A peer that asked a listener for a stream.
struct PtpConnectionRequest {
  Mac peer_mac{};
  std::uint16_t peer_port = 0;
  std::int64_t arrived = 0;
};

// One stream socket or listener of the game, carried by a relay connection
// of its own.
struct PtpRelay {
  std::int32_t kind = kPtpListener;
  std::int32_t state = kPtpListening;
  std::uint16_t local_port = 0;
  Mac peer_mac{};
  std::uint16_t peer_port = 0;
  // Never below 1: the most queued output a write fills up to, and the
  // unread input at which the relay connection stops being read.
  std::uint64_t buffer_size = 1;
  TcpLink link;
  bool established_seen = false;
  std::string received;  // stream bytes not yet read by the game
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t backlog = 1;
  std::deque<PtpConnectionRequest> requests;
  std::int64_t initial_retry_ms = kRelayRetryInitialMs;
  std::int64_t max_retry_ms = kRelayRetryMaxMs;
  std::int64_t retry_ms = 0;  // listeners: 0 until the first loss
  std::int64_t next_attempt = 0;
  std::uint64_t retry_interval_us = 0;
  std::int32_t retries_left = 0;
  bool accept_pending = false;
  bool closed = false;
};

// What the game's handlers read of a stream or listener; all zero for an id
// that names no socket.
struct PtpStatus {
  std::int32_t state = 0;
  std::uint16_t local_port = 0;
  Mac peer_mac{};
  std::uint16_t peer_port = 0;
  std::uint64_t waiting = 0;  // listeners: requests; streams: unread bytes
  std::uint64_t queued_output = 0;
  std::uint64_t unsent_payload = 0;
  std::uint64_t buffer_size = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
};

// The 24-byte first message of a relay connection.
std::string build_relay_init(std::uint32_t type, const Mac& own_mac, std::uint16_t own_port, const Mac& peer_mac,
                             std::uint16_t peer_port);
// The 14-byte head of a datagram frame.
std::array<std::uint8_t, kDatagramHeaderLength> build_datagram_frame(const Mac& mac, std::uint16_t port,
                                                                     std::uint32_t length);

// Splits a server text into host and port (27312 unless a usable port in
// 1-65535 is given).
void parse_server_address(std::string_view text, std::string& host, std::uint16_t& port);

// Puts every IPv4 address before all others, keeping the order within each
// group.
void order_ipv4_first(std::vector<ResolvedAddress>& addresses);

class AdhocClient {
 public:
  // Starts the link thread; the thread's creation error propagates.
  explicit AdhocClient(ClientClock clock = {});
  // Shuts the link down and closes its connection.
  ~AdhocClient();
  AdhocClient(const AdhocClient&) = delete;
  AdhocClient& operator=(const AdhocClient&) = delete;

  // The process-wide client, made (and its thread started) on first use and
  // never destroyed.
  static AdhocClient& instance();

  // Points the link at a server; an equal configuration in force changes
  // nothing.
  void configure(const LinkConfig& config);
  // Turns the link off; it can be configured again.
  void stop();
  // Stops the link and ends the link thread for good; never throws, and a
  // second call returns at once.
  void shutdown();
  // 0 off (not configured, or no server), 2 logged in, else 1.
  std::int32_t link_state() const;
  // A copy of the last published snapshot (takes the status mutex only).
  AdhocClientStatus status() const;
  // One more guest wait that ended in a time-out.
  void count_timeout();

  // Group requests of the game and the menu.
  void join_group(const std::string& name);
  void disconnect();
  void leave_group();
  void scan();
  std::vector<AdhocScanResult> scan_results() const;
  // The group's other players in MAC order; empty unless joined.
  std::vector<AdhocPeer> peers() const;
  bool joined() const;
  // The pending events, oldest first; the list is left empty.
  std::vector<AdhocClientEvent> take_events();
  // Drops the connection and resolves the server again at once.
  void request_reconnect();

  // Writes a status report into the directory (made when missing): the last
  // published snapshot, then the ad hoc log's ring. Answers the new file's
  // path, or empty text when none could be written. Takes the status mutex
  // and the log's mutex one after the other, never the state mutex.
  std::string write_adhoc_report(const std::string& directory) const;

  // The system resolver's addresses for host and port (TCP), IPv4 first;
  // empty when it fails.
  static std::vector<ResolvedAddress> resolve_server(const std::string& host, std::uint16_t port);

  // Datagram sockets of the game (emulation thread). A socket id is never
  // 0 and never given twice; datagram and stream sockets share the counter.
  // Port 0 picks the first free port from 32768; 0 when the port is taken
  // by another open datagram socket or none is free.
  std::int32_t open_pdp(std::uint16_t port, std::uint64_t buffer_size);
  // False when the id names no open socket; true otherwise, also when the
  // datagram was dropped.
  bool send_pdp(std::int32_t id, const Mac& destination, std::uint16_t port, const std::uint8_t* data,
                std::size_t length);
  // The size of the oldest queued datagram.
  std::optional<std::size_t> pdp_front_size(std::int32_t id) const;
  std::optional<PdpDatagram> pop_pdp(std::int32_t id);
  void close_pdp(std::int32_t id);

  // Stream sockets of the game (emulation thread). Port 0 picks the first
  // port from 32768 that no open stream or listener uses; 0 when none is
  // free. An outgoing stream starts connecting (its relay connection opens
  // in the next pass) and tries once plus `retry_count` more times, at least
  // 100 ms apart.
  std::int32_t open_ptp(std::uint16_t port, const Mac& peer_mac, std::uint16_t peer_port,
                        std::uint64_t buffer_size, std::uint64_t retry_interval_us, std::int32_t retry_count);
  // A listener keeping at most `backlog` (at least 1) requests waiting; 0 when
  // another open listener holds the port or no port is free.
  std::int32_t listen_ptp(std::uint16_t port, std::uint64_t buffer_size, std::uint64_t backlog);
  // A new established stream for the oldest live request of the listener; 0
  // when there is none.
  std::int32_t accept_ptp(std::int32_t listener_id);
  // Queues what fits of the bytes (the buffer size less the queued output)
  // and answers how many; 0 unless the stream is established and linked.
  std::size_t write_ptp(std::int32_t id, const std::uint8_t* data, std::size_t length);
  // Moves up to `maximum` received bytes into `destination`.
  std::size_t read_ptp(std::int32_t id, std::uint8_t* destination, std::size_t maximum);
  PtpStatus ptp_status(std::int32_t id) const;
  void close_ptp(std::int32_t id);

  // Passes the link thread has finished (tests wait on it).
  std::uint64_t passes() const { return passes_.load(std::memory_order_acquire); }

  // The start state of a fresh process: the link stops, every field and the
  // snapshot go back to their initial values and the thread runs again
  // (tests and boot).
  void reset();

 private:
  struct Peer {
    Mac mac{};
    std::string nickname;
    std::int64_t joined_ms = 0;
    std::uint32_t peer_id = 0;
    // The peer's number among the group's peers (below kMaxClientPeers): the
    // sender a received queue counts its datagrams under.
    std::uint16_t number = 0;
  };

  // Everything the state mutex guards.
  struct Fields {
    bool enabled = false;
    LinkConfig config;
    std::uint64_t config_generation = 0;
    std::vector<ResolvedAddress> addresses;
    std::uint64_t address_index = 0;
    bool resolving = false;
    std::optional<ResolvedAddress> server_address;
    std::uint16_t relay_port = relay_port_for(kDefaultServerPort);
    TcpLink ctl;

    // Matchmaking.
    bool logged_in = false;
    bool drop_ctl = false;
    bool reconnect_requested = false;
    std::int64_t last_ping = 0;
    std::optional<std::string> wanted_group;
    bool in_group = false;
    bool joined = false;
    std::optional<std::int64_t> join_started;
    std::optional<std::int64_t> group_lost_since;
    bool scan_requested = false;
    bool scan_sent = false;
    std::optional<std::int64_t> scan_started;
    std::vector<AdhocScanResult> scan_collecting;
    std::vector<AdhocScanResult> scan_results;
    std::map<Mac, Peer> peers;
    std::array<bool, kMaxClientPeers> peer_numbers_taken{};
    // When each peer was last heard from; only peers have an entry, so it is
    // bounded like the peer list and an entry goes with its peer.
    std::map<Mac, std::int64_t> last_heard;
    std::vector<AdhocClientEvent> events;
    std::string last_error;
    std::uint64_t reconnects = 0;
    std::optional<std::int64_t> logged_in_since;

    // Reconnection timing.
    std::int64_t backoff_initial_ms = 500;
    std::int64_t backoff_max_ms = 8000;
    std::int64_t backoff_ms = 0;
    std::int64_t next_attempt = 0;
    std::uint32_t failed_attempts = 0;

    // Traffic, never reset.
    std::uint64_t packets_in = 0;
    std::uint64_t packets_out = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_not_peer = 0;
    std::uint64_t timeouts = 0;

    // Relay sockets; ids are shared by datagram and stream sockets.
    std::int32_t next_socket_id = 1;
    std::map<std::int32_t, PdpRelay> pdp_sockets;
    std::map<std::int32_t, PtpRelay> ptp_sockets;

    // Publication.
    std::int64_t last_publish = 0;
    std::uint64_t published_packets_in = 0;
    std::uint64_t published_packets_out = 0;
    std::uint64_t published_bytes_in = 0;
    std::uint64_t published_bytes_out = 0;
  };

  // The state lock as every request from another thread takes it: the
  // request counts itself as waiting first. The link thread holds the lock
  // for whole passes and frees it only around its poll, which a flood makes
  // return at once; before it takes the lock again it lets waiting requests
  // in (take_turn), so a flood cannot starve the game's calls.
  class RequestLock {
   public:
    explicit RequestLock(const AdhocClient& client);
    ~RequestLock();
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

   private:
    const AdhocClient& client_;
  };
  void take_turn() const;

  std::int64_t clock_now() const { return clock_(); }
  void start_thread();

  // The link thread.
  void run();
  void publish_status(std::int64_t now);

  // The matchmaking half; all with the state mutex held.
  void run_ctl(std::int64_t now);
  void read_ctl(std::int64_t now);
  void handle_ctl(std::uint8_t opcode, const std::uint8_t* message, std::int64_t now);
  void queue_ctl(const std::string& message, std::string_view text);
  void lose_connection(std::string_view reason, std::int64_t now);
  void on_logged_in(std::int64_t now);
  void report_group_lost();
  void reset_group();
  void drop_relay_links();
  void next_delay(std::int64_t now);

  // The datagram sockets' half; all with the state mutex held.
  void pdp_upkeep(std::int64_t now);
  void read_pdp_relay(std::int32_t id, PdpRelay& record);
  // Counts drops of a full queue and notes them at most once per
  // kPdpDropLineIntervalNs; with no new drop, writes what is still unnoted
  // once the interval is up.
  void note_pdp_drops(std::int32_t id, std::string_view what, std::uint64_t dropped, std::uint64_t& unnoted,
                      std::optional<std::int64_t>& noted, std::int64_t now);
  void open_relay(TcpLink& link, const std::string& init, std::string_view label, std::int64_t now);
  std::int32_t take_socket_id() { return f_.next_socket_id++; }

  // The stream sockets' half; all with the state mutex held.
  void ptp_upkeep(std::int64_t now);
  void read_ptp_relay(std::int32_t id, PtpRelay& record);
  std::uint16_t free_ptp_port() const;
  void queue_datagram(std::int32_t id, PdpRelay& record, const Mac& destination, std::uint16_t port,
                      const std::uint8_t* data, std::size_t length);

  ClientClock clock_;
  mutable std::mutex mutex_;  // the state mutex
  mutable std::atomic<int> requests_waiting_{0};  // requests waiting for the state mutex
  Fields f_;
  mutable std::mutex status_mutex_;
  AdhocClientStatus status_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> passes_{0};
  std::mutex thread_mutex_;  // guards thread_ against two shutdowns at once
  std::thread thread_;
};

// The process-wide client if instance() has made it, else null.
AdhocClient* adhoc_client_if_made();

// Puts the process-wide client, if made, back to its start state.
void reset_adhoc_client();

}  // namespace velmora::adhoc
