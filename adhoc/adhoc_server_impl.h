#pragma once

// The inside of AdhocServer: the connection records and the steps of one
// server cycle. The server thread runs cycle() until it is told to stop; the
// benchmarks drive cycles themselves on listeners opened by open().

#include <poll.h>
#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adhoc/adhoc_admission.h"
#include "adhoc/adhoc_server.h"
#include "net/inet_state.h"

namespace velmora::adhoc {

// Limits of the server.
inline constexpr std::size_t kMaxMatchmakingConnections = 256;
inline constexpr std::size_t kMaxRelayConnections = 2048;
inline constexpr std::size_t kInputPauseBytes = 524288;   // matchmaking: stop reading at this much unread input
inline constexpr std::size_t kOutputLimitBytes = 524288;  // a matchmaking peer above this is not reading
inline constexpr std::size_t kReadLimitBytes = 1048576;
inline constexpr std::size_t kReceiveBytes = 16384;
// Receives of a matchmaking connection in a cycle.
inline constexpr int kReceivesPerCycle = 8;
// A relay connection gets one receive of at most kRelayReceiveBytes in a
// cycle (as much as a matchmaking connection's receives), and the cycle
// waits again (without waiting while work remains): a game's datagram
// needs time, not throughput, and waits for one short cycle whatever the
// others send. Connections ready for input in the cycle before too (a
// flood's, a stream's) are read kRelayBusyReadsPerCycle a cycle in turn,
// one of each holder first, after every one that was not (a player's
// datagram now and then), so a cycle's receives do not grow with the
// number of flooding connections.
inline constexpr std::size_t kRelayReceiveBytes = kReceivesPerCycle * kReceiveBytes;
inline constexpr std::size_t kRelayBusyReadsPerCycle = 8;
inline constexpr int kAcceptsPerCycle = 32;
inline constexpr int kCycleWaitMs = 20;
inline constexpr std::int64_t kLoginTimeoutNs = 5'000'000'000;
inline constexpr std::int64_t kSilenceTimeoutNs = 30'000'000'000;
inline constexpr std::int64_t kMacTakeoverSilenceNs = 5'000'000'000;
inline constexpr std::int64_t kSnapshotIntervalNs = 250'000'000;
inline constexpr std::int64_t kRelayInitTimeoutNs = 5'000'000'000;
inline constexpr std::int64_t kStreamRequestTimeoutNs = 5'000'000'000;
// While a relay connection within its fair part waits for input memory at
// the budget and its allowance, a connection whose input has stood without
// moving is closed, when its address holds more than its fair part: one
// whose first unhandled datagram or stream block is unfinished once that
// item began kRelayPartTimeoutNs ago (a trickle of its bytes does not keep
// it; a player finishes the largest block in a tenth of a second, on a slow
// link in a few seconds), or kRelayFarOverPartTimeoutNs ago when its
// address's unfinished items alone hold kRelayFarOverParts times its fair
// part (a player has one in flight on each stream), one whose input holds
// whole items that its partner's output holds back once the first of them
// has waited kRelayStandingTimeoutNs (a game paused for a while keeps its
// stream).
inline constexpr std::int64_t kRelayPartTimeoutNs = 20'000'000'000;
inline constexpr std::int64_t kRelayFarOverPartTimeoutNs = 5'000'000'000;
inline constexpr std::size_t kRelayFarOverParts = 4;
inline constexpr std::int64_t kRelayStandingTimeoutNs = 60'000'000'000;
// A stream end's partner is forwarded blocks while the end's output holds at
// most this much (the rest waits in the partner's input).
inline constexpr std::size_t kRelayOutputLimitBytes = 524288;
// A datagram socket's queue (its fair queue and the frames taken from it
// for the kernel) holds at most kRelayOutputLimitBytes, and a socket that
// reads a burst: kRelayDatagramBurstBytes, so a burst a game sends at once
// (1 MiB) waits whole for a receiver that reads. When a datagram does not
// fit, a sender whose holder holds less than the holder holding the most
// gets it in: that holder's oldest datagrams go; the largest holder's own
// datagram is dropped (see FairDatagramQueue). A socket reads when the kernel took at least
// kRelayReadingBytes of its output over the last rate windows
// (kRelayRateWindowNs), or its last send left nothing: its own signal, not
// how fast its senders offer. One whose queue would pass
// kRelayOutputLimitBytes and that does not read is found not reading: its
// queue is cut once to kRelayDatagramOutputLimitBytes (the largest holders'
// newest go), and holds at most that until it has sent everything, or the
// kernel has taken as much again (a flood may keep its queue from ever
// emptying).
inline constexpr std::size_t kRelayDatagramBurstBytes = std::size_t{2} << 20;
inline constexpr std::size_t kRelayReadingBytes = 32768;
inline constexpr std::size_t kRelayDatagramOutputLimitBytes = 65536;
// Deficit round robin's quantum, a datagram's charge beyond its frame (its
// record in the queue), and what is taken from the fair queue for the
// kernel at once.
inline constexpr std::size_t kRelayFairQuantumBytes = 1536;
inline constexpr std::size_t kRelayDatagramOverheadBytes = 48;
inline constexpr std::size_t kRelayDatagramBatchBytes = 2048;
// A listening socket is sent a stream request while its output holds at
// most this: the peer records of as many connects as there may be relay
// connections. A request for one that does not read waits, and ends with
// its time-out.
inline constexpr std::size_t kRelayListenerOutputLimitBytes = kMaxRelayConnections * kPeerRecordLength;
// The kernel's memory of relay connections (what each socket may hold
// received and to send) has a total budget: a quarter of what the server
// may use, read at start from the host's TCP memory (the pressure line of
// /proc/sys/net/ipv4/tcp_mem) and from the server's memory cgroup, the
// smaller of the two where both can be read, within the bounds below (the
// fallback when neither can: a server in a container of its own network
// namespace has no tcp_mem, and its socket memory counts in its cgroup).
// Every relay connection starts with small fixed buffers (its send buffer
// set on the relay listener, its receive buffer and window clamped as it
// is accepted) and takes a place of the budget's small part: as many
// places as the server takes relay connections, or half the budget on a
// host whose budget is smaller. The relay takes no more connections than
// there are places (at that total a newcomer from a prefix holding less
// takes the place of one of a prefix holding more), and one holder
// (relay_holder) has at most half of them. The rest of the budget, the full
// part, goes to the directions that move data, by what they move: a
// direction that fills half of its window within one cycle doubles it, up
// to twice what it moved over the last rate window (kRelayRateWindowNs) and
// at most full buffers, so a stream that its window holds back grows within
// a few round trips while a trickle keeps a trickle's window; a direction
// unused for kRelayDecayNs halves its window, every kRelayDecayNs, back to
// small. Each holder below the widest (each IPv4 /24, each IPv6 /40, /48,
// /56 and /64) has at most half of the full part; when it is spent, the
// widest holder (an IPv4 /16, an IPv6 /32) holding the most gives back from
// its largest window for one that holds less. What a connection's kernel
// still holds beyond its small place once its windows shrank counts until
// it has gone.
inline constexpr std::size_t kRelayKernelBudgetFallbackBytes = std::size_t{64} << 20;
inline constexpr std::size_t kRelayKernelBudgetLeastBytes = std::size_t{8} << 20;
inline constexpr std::size_t kRelayKernelBudgetMostBytes = std::size_t{256} << 20;
// The small buffers and the full ones, as set (the kernel doubles each for
// its bookkeeping), and what each may hold in all. Full buffers are capped
// by the host's own maximum (net.core.rmem_max and wmem_max) unless the
// server may pass it.
inline constexpr int kRelaySmallSendBytes = 4096;
// A connection is accepted with the window its SYN-ACK offered (at most
// 64 KiB, from the host's default receive buffer, which the listener keeps
// so that the window scale suits full buffers). The small receive buffer
// takes that window (its last segment may pass the limit), so a peer that
// sent it is not made to wait for a retransmission, and the window is
// clamped small from then on. A small place is 64 KiB in all.
inline constexpr int kRelaySmallReceiveBytes = 28672;
inline constexpr int kRelaySmallWindowBytes = 4096;
inline constexpr std::size_t kRelaySmallKernelBytes =
    2 * (std::size_t{kRelaySmallSendBytes} + kRelaySmallReceiveBytes);
inline constexpr int kRelayFullSendBytes = 1 << 20;
inline constexpr int kRelayFullReceiveBytes = 1 << 20;
inline constexpr std::size_t kRelayFullKernelBytes = 2 * (std::size_t{kRelayFullSendBytes} + kRelayFullReceiveBytes);
// A datagram socket's send buffer grows by what it moves to this at most
// (a burst to a reader that reads passes at once), but keeps at most
// kRelayDatagramNotSentBytes unsent and the rest of one frame (what waits
// there is time a game's datagram waits behind others on a slow link):
// each send adds only whole frames up to that bound, so its datagrams wait
// for their turn in the relay's fair queue, where a quiet sender passes a
// busy one.
inline constexpr std::size_t kRelayDatagramSendBytes = 262144;
inline constexpr int kRelayDatagramNotSentBytes = 4096;
// Movement is measured over windows of this length; a window is earned up
// to twice what was moved over the last one and the current one. A bigger
// window is no smaller than kRelayLeastWindowBytes: TCP stalls on delayed
// acknowledgements behind a window of a few KiB set on a live connection.
inline constexpr std::int64_t kRelayRateWindowNs = 250'000'000;
inline constexpr std::size_t kRelayLeastWindowBytes = 65536;
// What a direction that fills its window moves in a cycle at least: half of
// a cycle's receive of one connection.
inline constexpr std::size_t kRelayCycleFillBytes = kRelayReceiveBytes / 2;
// A direction whose window has not been used for this long halves it.
inline constexpr std::int64_t kRelayDecayNs = 2'000'000'000;
// The most windows one that asks for growth has others give back.
inline constexpr int kRelayReclaimRounds = 4;
// A stream end with a bigger send buffer keeps at most this much in it that
// has not gone out yet: a peer that stops reading leaves no more than that
// (and what is on its way) with the kernel.
inline constexpr int kRelayNotSentLowatBytes = 131072;
// The relay's kernel budget for a host whose tcp_mem and cgroup memory.max
// read as texts (empty: it could not be read; "max": no limit), in pages
// of page_bytes.
// The files that may hold a memory limit over the process, from the texts
// of /proc/self/cgroup and /proc/self/mountinfo: cgroup v2's memory.max of
// its cgroup and of every parent up to the root of the cgroup2 mount, and
// cgroup v1's memory.limit_in_bytes likewise under the mount of the
// hierarchy that holds the memory controller.
std::vector<std::string> memory_limit_files(std::string_view proc_cgroup, std::string_view mountinfo);
// The tightest limit those files give, each read through read (its text,
// empty when it cannot be read), as a memory.max text: "max" when none
// ("max", and v1's "no limit" near 2^63, are none).
std::string tightest_memory_limit(std::string_view proc_cgroup, std::string_view mountinfo,
                                  const std::function<std::string(const std::string&)>& read);
// The budget of the relay's queued output under such a limit: an eighth of
// it, within kRelayQueueBudgetLeastBytes and kRelayOutputBudgetBytes (the
// whole of that without a limit). With the input's eighth and the kernel's
// quarter, the relay's memory stays within half the limit.
std::size_t relay_queue_budget_for(std::string_view memory_limit);
// What the relay input may pass its budget by (see kRelayInputBudgetBytes):
// an eighth of the budget, and at least what one read below the budget may
// take (a pause and a receive, more than two of the largest items).
std::size_t relay_input_allowance_for(std::size_t budget);
// The relay input's budget under such a limit: with its allowance, within
// an eighth of it (at least kRelayQueueBudgetLeastBytes in all), and at
// most kRelayInputBudgetBytes (the whole of that without a limit).
std::size_t relay_input_budget_for(std::string_view memory_limit);
std::size_t relay_kernel_budget_for(std::string_view tcp_mem, std::size_t page_bytes);
std::size_t relay_kernel_budget_for(std::string_view tcp_mem, std::string_view memory_max, std::size_t page_bytes);
// Fixes a socket's kernel buffers small (the relay listener's send buffer,
// which its connections inherit; an accepted connection's receive buffer
// and window), or gives a connection's directions the windows given (a
// receive window, with the buffer it needs; a send buffer).
void size_relay_buffers(int socket);
void shrink_relay_buffers(int socket);
void set_relay_buffers(int socket, bool datagrams, std::size_t receive_window, std::size_t send_window);
// The kernel's buffers of a matchmaking connection, fixed for the same
// reason: its messages are small (the largest, a peer list, is a few KiB),
// and a peer that never reads must not make the kernel hold megabytes for
// it beside the kOutputLimitBytes the server keeps before it gives up.
inline constexpr int kMatchmakingSendBufferBytes = 32768;
inline constexpr int kMatchmakingReceiveBufferBytes = 65536;
// Sets the kernel buffers of matchmaking connections on a socket (the
// matchmaking listener).
void size_matchmaking_buffers(int socket);
// What matchmaking connections hold queued to send and received unhandled
// (the memory of their outputs and inputs) shares one budget: a sixteenth
// of the memory limit over the server (see tightest_memory_limit), within
// the bounds below (the most without a limit); half of it for output, half
// for input. Its least lets a full server of players each hold the answer
// to a scan of as many groups as there may be: 256 results and the end.
// Each connection keeps the bounds of its own (kOutputLimitBytes,
// kInputPauseBytes). Every connection waits for its own answers: its next
// scan or connect is handled once its socket has taken the whole answer to
// the last one, so one that does not read holds one answer at most (a
// request that waits stays in its input; one whose input reaches
// kInputPauseBytes that way is not reading and is disconnected). What
// others send a player (their joins and leaves, chat) cannot wait for it:
// when the output's half is passed, the player whose socket has refused
// its output since an earlier cycle and that holds the most is not reading
// and is disconnected, then the next, until the output is within its half;
// a player that reads never holds output its socket refused for long. Chat
// is not queued while the output's half is passed. Input is read while the
// inputs hold less than half the input's half, or the connection's own
// less than its equal part of the other half (so a player that sends what
// the game sends, a few bytes at a time, is always read).
inline constexpr std::size_t kMatchmakingBudgetLeastBytes = std::size_t{2} << 20;
inline constexpr std::size_t kMatchmakingBudgetMostBytes = std::size_t{16} << 20;
static_assert(kMatchmakingBudgetLeastBytes / 2 >=
                  kMaxMatchmakingConnections * (kMaxMatchmakingConnections * kScanResultLength + 1),
              "the least output budget holds a full server's answers to scans of as many groups as players");
std::size_t matchmaking_budget_for(std::string_view memory_limit);
// Everything queued on relay connections shares one budget. The output of one
// network's connections may hold at most its share of it and one address's
// at most its share, in the proportions of the relay connections they may
// hold. A datagram that does not fit is dropped; a stream block waits in its
// sender's input. At the budget, the network holding the most queued output
// makes room for one holding less: its largest queue of whole datagrams is
// dropped, or, when it has none, its connection with the most unread output
// is closed.
inline constexpr std::size_t kRelayOutputBudgetBytes = std::size_t{32} << 20;
inline constexpr std::size_t kRelayQueueBudgetLeastBytes = std::size_t{2} << 20;
// A relay connection reads while less than this much of its input waits to
// be handled, a read ending at most one receive past it. Two cycles'
// receives: a connection holding less than a cycle's worth (a stream block
// begun, say) still takes a whole cycle's receive, and the largest
// datagrams and stream blocks fit several times.
inline constexpr std::size_t kRelayInputPauseBytes = 2 * kRelayReceiveBytes;
// The memory of relay connections' inputs shares one budget too, shared out
// by address and network as the output's. What a connection holds is its
// claim: the room its input took (emptied room counts until the next
// snapshot gives it back, or at once while the budget is spent), or, while
// its input ends in a datagram or stream block it was given memory for, all
// the bytes up to that item's end, whichever is more. An item is given its
// memory as its header is read: at once below the budget and the shares;
// past them, only while the input stays within the budget and its allowance
// (relay_input_allowance) and the item fits its address's fair part (the
// budget divided among the networks holding input, at most a network's
// share, that divided among the network's addresses holding input, at most
// an address's share), or its address holds nothing else, or the
// connection has no item of its own waiting and its address's other
// unfinished items claim no more than that part (and the address no more
// than twice its share in all). The rest of an
// item given memory is read whatever else holds, so connections holding
// parts never wait for each other; one refused reads its header and waits,
// unwatched, until input is given back; a connection whose input holds a
// whole item reads nothing more until the relay has taken it; an init is
// always read. So the input never passes the budget by more than the
// allowance and one read, however many connections or holders each begin an
// item; and a connection within its fair part that waits at the cap has
// input standing without moving closed for it (kRelayPartTimeoutNs), when
// its address holds more than its fair part.
inline constexpr std::size_t kRelayInputBudgetBytes = std::size_t{32} << 20;
// Starved relay connections looked at again per cycle once input was given
// back.
inline constexpr std::size_t kRelayStarvedLooks = 64;

// The shares of one address, network, home, site, provider block and
// provider are in adhoc_admission.h.
// Chat, per sender: a burst of 10, then one every 100 ms; the rest is
// dropped (chat is best-effort). No chat is queued for a member whose
// output would then hold more than half its limit, so chat never
// disconnects anyone.
inline constexpr std::int64_t kChatIntervalNs = 100'000'000;
inline constexpr int kChatBurst = 10;
inline constexpr std::size_t kChatBackedUpBytes = kOutputLimitBytes / 2;
// Group changes (connect), per connection: a burst of 10, then one every
// 500 ms; a connect beyond that waits in the input. Each one sends to every
// member, so another player's volume stays far below a member's output limit.
inline constexpr std::int64_t kJoinIntervalNs = 500'000'000;
inline constexpr int kJoinBurst = 10;
// Relay work of one cycle, in units of about a byte copied: a datagram frame
// or stream block costs kRelayItemCost, and kRelayItemCost plus its length
// for each receiver (a datagram no receiver takes, as for one). The connections with work share the budget fairly by
// holder, not by connection; one whose share is spent keeps the rest of its
// input for the next cycle.
inline constexpr std::size_t kRelayCycleBudget = std::size_t{1} << 18;
inline constexpr std::size_t kRelayItemCost = 64;
// What a relay connection's sends take of its output at most in a cycle (a
// stream end's blocks; a datagram socket's batches from its fair queue, at
// most kRelayDatagramSendsPerCycle of them): twice what one receive reads,
// so the queue of a receiver that reads drains faster than one sender fills
// it. A datagram socket's batches are small (the kernel keeps little of
// them unsent), so their count bounds a cycle's sends.
inline constexpr std::size_t kRelayCycleSendBytes = 2 * kRelayReceiveBytes;
inline constexpr int kRelayDatagramSendsPerCycle = 16;
// What a datagram socket's sends fill in a cycle at least: half of the
// batches a cycle sends it.
inline constexpr std::size_t kRelayDatagramCycleFillBytes = kRelayDatagramSendsPerCycle * kRelayDatagramBatchBytes / 2;
// Relay connections one login may have (sockets and stream ends).
inline constexpr std::size_t kMaxRelayConnectionsPerLogin = 64;
// Refusal lines: at most this many per window; the rest are only counted, and
// their number is logged when the window ends.
inline constexpr int kRefusalLinesPerWindow = 20;
inline constexpr std::int64_t kRefusalWindowNs = 10'000'000'000;
// Refused relay connections are counted on the console at most this often.
inline constexpr std::int64_t kRelayRefusalReportNs = 60'000'000'000;

// A rate limit on the server's clock: at most burst events at once, then one
// per interval (the time at which the next event would be on schedule).
struct RateLimit {
  std::int64_t next_ns = 0;
};
// True, counting the event, when the limit allows one at now.
bool take_rate(RateLimit& limit, std::int64_t now, std::int64_t interval_ns, int burst);

// The key of a relay connection's events in the server's epoll set: the
// kind of what is watched (listeners 1 and 2, matchmaking connections 3,
// relay connections 4) above the id.
inline constexpr std::uint64_t kRelayWatchKind = 4;
inline std::uint64_t relay_watch_key(std::int32_t id) {
  return kRelayWatchKind << 32 | static_cast<std::uint32_t>(id);
}

// What every connection has.
struct ServerLink {
  int socket = -1;
  HostSockAddr address;
  std::string address_text;  // address_text(address), kept for the log lines
  std::string network_text;  // network_text(address), for the relay's shares
  Prefixes prefixes;         // prefixes_of(address): what it is counted under
  std::uint64_t group_hash = 0;  // keyed_group_hash of its widest prefix
  std::string input;         // received, not consumed
  std::string output;        // queued, not sent
  std::int64_t accepted_ns = 0;
  std::int64_t last_read_ns = 0;
  bool peer_closed = false;
  bool close_after_flush = false;
  bool closing = false;
  // Its prefixes no longer count it: it was closed to make room, and the
  // next connection accepted in the same cycle must see that.
  bool released = false;
  // A matchmaking connection that came in when no more than the reserved
  // places were free (into one of them, or taking another's place): the
  // newest of those alone in their widest prefix make way first for a
  // newcomer from an empty one.
  bool on_trial = false;
  // In the cycle's epoll set, and for which events.
  bool registered = false;
  std::uint32_t watched = 0;
  // The last send left bytes that the socket refused: nothing more is sent
  // until the socket says it is writable.
  bool send_blocked = false;
};

// The memory a buffer holds of its own (none while its bytes fit inside the
// string itself).
inline std::size_t held_bytes(const std::string& buffer) {
  return buffer.capacity() > std::string().capacity() ? buffer.capacity() : 0;
}

struct MatchmakingConnection {
  ServerLink link;
  bool logged_in = false;
  Mac mac{};
  std::string nickname;
  std::string product_code;
  std::optional<std::string> group;
  std::string group_key;  // the key of group in the groups map while in one
  std::uint32_t peer_id = 0;
  std::int64_t login_ns = 0;
  // It left on its own (disconnected or timed out): the server remembers
  // where from for a while (Departure).
  bool left = false;
  // The cycle in which it last did useful work for players: its relay
  // connections carried data, or it joined a group with others or had one
  // join its group (0: never). Making room keeps the most recent out of
  // reach.
  std::uint64_t worked = 0;
  RateLimit chat_limit;
  RateLimit join_limit;
  // The bytes at the front of its output up to the end of the last answer
  // to a request of its own (a scan's results, a connect's peers and bssid)
  // that its socket has not taken yet: while any remain, its next scan or
  // connect waits in its input (answer_waits).
  std::size_t answer_unsent = 0;
  bool answer_waits = false;
  // The cycle whose send its socket refused (link.send_blocked).
  std::uint64_t blocked_cycle = 0;
  // Its datagram sockets (relay connection ids): the group's broadcast index
  // takes them in and out as it joins and leaves.
  std::vector<std::int32_t> datagram_sockets;
  // Every relay connection that speaks for it (ids, from their inits until
  // they are removed): its count is bounded, and they close with it.
  std::vector<std::int32_t> relay_connections;
};

// The addresses of players that left on their own remembered (the oldest
// forgotten first): one coming back from such an address into a full server
// is weighed as a newcomer from an empty prefix, against those who came in
// after it left.
inline constexpr std::size_t kDeparturesKept = kMaxMatchmakingConnections;
struct Departure {
  PrefixKey address;
  std::int32_t next_id = 0;  // the id the next connection was to get when it left
};

// A group: its host MAC, and its members' datagram sockets by port in
// connection order, so that a broadcast costs work per receiver.
struct ServerGroup {
  Mac host{};
  std::unordered_map<std::uint16_t, std::vector<std::int32_t>> sockets_by_port;
};

// The datagrams waiting for a datagram socket, queued by who sent them as
// one holder can multiply senders: by the sender's widest prefix (an IPv4
// /16, an IPv6 /32), then each narrower prefix it counts at (/24; /40 to
// /64), its address, and last its login. Each holder serves the holders
// below it by deficit round robin: the one at the front of its round sends
// while it has credit, and has a quantum (kRelayFairQuantumBytes) more when
// its turn ends; what a datagram takes is charged to every holder on its
// path. So a sender's datagram waits about one round of the active widest
// holders, whatever the number of networks, addresses or logins behind
// them. A widest holder with nothing queued goes first (after others that
// had nothing queued, in turn), with one quantum; a narrower holder new to
// its parent's round takes its place at the back. When the queue is full,
// the widest holder holding the most gives way, where it holds more than
// the sender's would with the new datagram; else the same is weighed one
// level down within the sender's own holder, down to the logins (where the
// sender's own login holds the most, its new datagram is dropped). The
// holder that gives way loses the oldest datagram of the login holding the
// most below it. Each datagram is charged its frame and
// kRelayDatagramOverheadBytes. Finding a holder costs a hash look-up per
// level and ranking it a search of an ordered set: nothing walks all the
// senders.
struct FairHolder;
// A holder's place among the holders of its parent (null: the widest):
// the one holding the most first, of equals the one queued first.
struct FairRank {
  const FairHolder* parent = nullptr;
  std::size_t held = 0;
  std::uint64_t order = 0;
  FairHolder* holder = nullptr;
};
struct FairRankOrder {
  bool operator()(const FairRank& a, const FairRank& b) const {
    if (a.parent != b.parent) return std::less<const FairHolder*>{}(a.parent, b.parent);
    if (a.held != b.held) return a.held > b.held;
    return a.order < b.order;
  }
};
// A login's key in the queue: level kFairLoginLevel, low its connection id.
inline constexpr std::uint8_t kFairLoginLevel = kPrefixLevels;
struct FairHolder {
  PrefixKey key;
  FairHolder* parent = nullptr;
  // Its place in its parent's round (the queue's for a widest holder), and
  // the round of the holders below it.
  FairHolder* prev = nullptr;
  FairHolder* next = nullptr;
  FairHolder* first = nullptr;
  FairHolder* last = nullptr;
  // What it may still send in its turn (it may end below zero: a datagram
  // begun within the turn is sent whole), and what its datagrams are
  // charged.
  std::int64_t credit = 0;
  std::size_t held = 0;
  // A widest holder that had nothing queued, among the first served.
  bool fresh = false;
  std::set<FairRank, FairRankOrder>::iterator rank;
  // A login's whole frames, the oldest first.
  std::list<std::string> frames;
};
struct FairKey {
  const FairHolder* parent = nullptr;
  PrefixKey key;
  bool operator==(const FairKey&) const = default;
};
struct FairKeyHash {
  std::size_t operator()(const FairKey& key) const noexcept {
    return PrefixKeyHash{}(key.key) * 31 + std::hash<const FairHolder*>{}(key.parent);
  }
};
struct FairDatagramQueue {
  // Every holder with datagrams queued below it, by parent and key.
  std::unordered_map<FairKey, FairHolder, FairKeyHash> holders;
  std::set<FairRank, FairRankOrder> ranks;
  // The widest holders' round (the front is served next), and the last of
  // those at its front that had nothing queued.
  FairHolder* first = nullptr;
  FairHolder* last = nullptr;
  FairHolder* fresh_last = nullptr;
  std::uint64_t order = 0;
  std::size_t held = 0;
  std::size_t count = 0;
};

// The states of a relay connection, what each is given, and what wakes the
// server for it. A connection the cycle has nothing to do for is idle: it
// is not looked at until an event of its socket or another connection's
// change puts it among the active (activate_relay); at the end of every
// cycle each active connection is watched for exactly what the server will
// do next (relay_watch) and the idle ones are retired. A cycle reads a
// ready connection once (those ready in the cycle before too, a few a cycle
// in turn) and sends it a bounded share. Kernel buffers: a
// small place is a 4 KiB send buffer and a 28 KiB receive buffer held to a
// 4 KiB window; a window earned by movement is 64 KiB to 1 MiB.
//
//  state                     kernel buffers          queue room            wakes the server
//  ------------------------  ----------------------  --------------------  ---------------------------
//  accepted, no init         small place             input: the init       input; its 5 s time-out (a
//  (kind 0)                                                                queue in the order accepted)
//  datagram socket (1):      receive window earned   input: the pause      input while it will read
//    its client sends        by movement             (256 KiB) within its  (the rest of a claimed item
//                                                    share of the budget;  always); else none (starved):
//                                                    past it, one claimed  looked at again as input is
//                                                    item within its fair  freed; closed when its item,
//                                                    part                  unfinished 20 s (whole and
//                                                                          waiting 60 s), holds past its
//                                                                          fair part while others wait
//                                                                          at the cap
//    sent to its client      send buffer earned      fair queue by holder  a datagram queued for it;
//                            (256 KiB), 4 KiB        512 KiB, 2 MiB while  output after a refused send
//                            unsent (and the rest    it reads (64 KiB not  or one that left 4 KiB
//                            of one frame)           reading), in budget   unsent; sends that took
//                                                                          their cycle's share (the
//                                                                          next does not wait)
//  listening socket (2)      small place             peer records, 20 KiB  input always (read, dropped);
//                                                                          output after a refused send
//  connect waiting (3)       small place             input: one claimed    input while it will read;
//                                                    item once the budget  for its delivery, a listening
//                                                    is spent              socket filed for it or output
//                                                                          given back; its accept; its
//                                                                          5 s time-out (deadlines in
//                                                                          order)
//  stream end (3, 4):        receive window earned   input: the pause;     input while it will read;
//    its client sends        by movement             past the budget, one  the partner's sends once
//                                                    claimed item within   that output drains, or
//                                                    its fair part; only   output given back (idle
//                                                    the rest of a claimed meanwhile); closed as a
//                                                    one while its         datagram socket's above
//                                                    partner's output is
//                                                    past 512 KiB or the
//                                                    output budget full
//    sent to its client      send buffer earned      output 512 KiB        output after a refused send
//                            (128 KiB unsent)
//  stream ended (partner     as it was               output flushed, then  input always (read, dropped);
//  gone)                                             closed                output after a refused send
//  closing                   freed                   freed                 removed at the clean-up
//
// Windows earned by movement age on a clock of their own (grant_ages):
// each granted connection is looked at once per kRelayDecayNs. Nothing
// walks every connection or every grant in a cycle.

// What one direction of a relay connection moved: bytes in the current
// rate window (begun at window_ns) and in the one before, and when it last
// moved any (server clock; long ago before the first).
struct RelayMovement {
  std::size_t current = 0;
  std::size_t before = 0;
  std::int64_t window_ns = std::numeric_limits<std::int64_t>::min() / 2;
  std::int64_t used_ns = std::numeric_limits<std::int64_t>::min() / 2;
};

// What the kernel says of a socket's buffers (as `ss -tm` gives them: rb,
// r, tb, w); all zero when it cannot be read.
struct KernelBuffers {
  std::size_t receive_limit = 0;
  std::size_t received = 0;
  std::size_t send_limit = 0;
  std::size_t queued = 0;
};

// When a granted connection's windows are looked at next.
struct GrantAge {
  std::int64_t due_ns = 0;
  std::int32_t id = 0;
};

// A granted connection's place among those of its widest holder: the one
// holding the most first, of equals the one granted first.
struct GrantRank {
  std::size_t counted = 0;
  std::uint64_t order = 0;
  std::int32_t id = 0;
};
struct GrantRankOrder {
  bool operator()(const GrantRank& a, const GrantRank& b) const {
    if (a.counted != b.counted) return a.counted > b.counted;
    return a.order < b.order;
  }
};
// Widest holders by what the kernel's full part counts for them, the least
// first.
struct HeldOrder {
  bool operator()(const std::pair<std::size_t, PrefixKey>& a, const std::pair<std::size_t, PrefixKey>& b) const {
    if (a.first != b.first) return a.first < b.first;
    const PrefixKey& x = a.second;
    const PrefixKey& y = b.second;
    if (x.level != y.level) return x.level < y.level;
    if (x.high != y.high) return x.high < y.high;
    return x.low < y.low;
  }
};

// A connection with queued output, as making room weighs it within its
// network: a datagram socket with whole datagrams queued before any other,
// then the most it would free, and of equals the oldest connection.
struct OutputRank {
  bool droppable = false;
  std::size_t frees = 0;
  std::int32_t id = 0;
  bool operator==(const OutputRank&) const = default;
};
struct OutputRankOrder {
  bool operator()(const OutputRank& a, const OutputRank& b) const {
    if (a.droppable != b.droppable) return a.droppable;
    if (a.frees != b.frees) return a.frees > b.frees;
    return a.id < b.id;
  }
};
// A network's connections that may give way for room in the output
// budget (not closing, with output queued), best first.
struct NetworkOutput {
  std::string network;
  std::set<OutputRank, OutputRankOrder> ranks;
  // Its place in the order of networks (networks_by_output) while it has
  // ranks: the total it was listed with.
  bool listed = false;
  std::size_t listed_held = 0;
};

struct RelayConnection {
  ServerLink link;
  std::int32_t id = 0;  // its key in the server's relay connections
  // Whether it is among the connections the cycle looks at (see
  // relay_active), and whether it waits, unwatched for input, for the
  // relay input's budget to have room for it (see relay_starved).
  bool active = false;
  bool starved = false;
  // Whether its next stream block waits for room in the relay's output (see
  // relay_roomless).
  bool roomless = false;
  // Its place in relay_starved while starved, and in relay_roomless while
  // roomless.
  std::size_t starved_at = 0;
  std::list<std::int32_t>::iterator roomless_at{};
  // Whether it is listed for the next trim of buffer memory (relay_trim).
  bool trim_listed = false;
  // Whether it is starved because the input is at its budget and allowance
  // while it fits its fair part (counted in relay_cap_waiters).
  bool cap_waiting = false;
  // Bytes read into its input since it was accepted; where in those the
  // first item not yet whole begins (item_at), once its header is in where
  // it ends (item_end, else 0), and whether it was given the memory for all
  // of it (see kRelayInputBudgetBytes).
  std::uint64_t read_total = 0;
  std::uint64_t item_at = 0;
  std::uint64_t item_end = 0;
  bool item_granted = false;
  // While its input holds bytes not yet handled: its neighbours in
  // relay_held_parts (when the first item is unfinished) or
  // relay_held_whole (the connections are nodes of those lists, so
  // following input allocates nothing), where in read_total the first of
  // them is, and since when it stands there (server clock).
  bool held_listed = false;
  bool held_part = false;
  // Its claim counted in parts_by_address (while in relay_held_parts).
  std::size_t part_counted = 0;
  RelayConnection* held_before = nullptr;
  RelayConnection* held_after = nullptr;
  std::uint64_t held_start = 0;
  std::int64_t held_since_ns = 0;
  // A connect waiting for its accept, listed under its MACs and ports
  // (waiting_connects).
  bool waiting_listed = false;
  // Its place among its network's connections that may give way for output
  // room (network_output), while it has one.
  bool output_ranked = false;
  OutputRank output_rank;
  std::int32_t kind = 0;  // 0 no init yet, else the init type + 1
  Mac own_mac{};
  std::uint16_t own_port = 0;
  Mac peer_mac{};
  std::uint16_t peer_port = 0;
  std::int32_t partner = 0;  // connection id of the stream's other end
  // Bytes at the front of the input that the traffic step has handled: they
  // are removed once they make up half of it, so a connection served a share
  // at a time does not move its whole input every cycle.
  std::size_t handled = 0;
  // The matchmaking connection whose login it speaks for, from its init on;
  // it closes with that login.
  std::int32_t owner = 0;
  // The cycle in which it last carried data (0: never).
  std::uint64_t worked = 0;
  bool request_delivered = false;
  std::int64_t delivery_ns = 0;
  // Bytes of its output counted in the server's queued relay output.
  std::size_t queued = 0;
  // Bytes of memory of its input counted in the server's relay input.
  std::size_t input_counted = 0;
  // Its share of this cycle's relay work (see share_relay_work).
  std::size_t work_share = kRelayCycleBudget;
  // Datagram sockets: the datagrams waiting their turn, and the bytes at the
  // front of the output (the frames taken from that queue for the kernel)
  // that finish a frame whose beginning has been sent; whole frames follow
  // them.
  FairDatagramQueue datagrams;
  std::size_t frame_rest = 0;
  // Datagram sockets: whether it has been found not reading (and does not
  // read again yet), what the kernel has taken of its output since, and
  // whether the last send left some of its output.
  bool not_reading = false;
  std::size_t taken_since_cut = 0;
  bool send_left_some = false;
  // The cycle in which its socket last woke the server for input: one that
  // did in the cycle before too is read in turn with the others like it
  // (kRelayBusyReadsPerCycle).
  std::uint64_t ready_cycle = 0;
  // Datagram sockets: no less than what the kernel holds of its output unsent
  // (what it said last, and what was sent since).
  std::size_t unsent_most = 0;
  // Its kernel memory: what its buffers may hold beyond its small place, as
  // last read (counted in the budget's full part), whether it holds a place
  // of the small part (from its accept until it is removed), each
  // direction's window, and whether it is among the granted (relay_granted,
  // with an entry in grant_ages).
  std::size_t kernel_counted = 0;
  bool kernel_place = false;
  std::size_t receive_window = kRelaySmallWindowBytes;
  // The largest segment its peer sends (TCP_MAXSEG at its accept).
  std::size_t segment = 0;
  std::size_t send_window = kRelaySmallSendBytes;
  bool granted = false;
  // When its windows were last looked at (grant_ages), or granted first.
  std::int64_t aged_ns = 0;
  // Its place among its widest holder's granted connections
  // (grants_by_provider) while granted.
  bool grant_ranked = false;
  GrantRank grant_rank;
  // What the server read from it and what the kernel took of its output in
  // this cycle, and what each direction moved over time.
  std::size_t cycle_read = 0;
  std::size_t cycle_sent = 0;
  RelayMovement receiving;
  RelayMovement sending;
  // Datagram sockets: datagrams dropped for it that no log line has given
  // yet, and when the last such line was written (server clock; long ago
  // before the first).
  std::uint64_t drops_unlogged = 0;
  std::int64_t drop_logged_ns = std::numeric_limits<std::int64_t>::min() / 2;
};

// The input of a relay connection that its traffic step has yet to handle.
inline std::size_t unhandled(const RelayConnection& connection) {
  return connection.link.input.size() - connection.handled;
}
// Marks the input up to position (from its start) handled.
void consume_input(RelayConnection& connection, std::size_t position);
// Throws the input away.
void discard_input(RelayConnection& connection);
// Whether what comes on it is read and dropped: a listening socket's, or a
// stream end's whose stream has ended.
inline bool throws_input_away(const RelayConnection& connection) {
  return connection.kind == 2 || (connection.kind >= 3 && connection.partner == 0 && connection.link.close_after_flush);
}

struct AdhocServer::Impl {
  Impl();
  ~Impl();

  // Guards running and snapshot only.
  mutable std::mutex mutex;
  std::thread thread;
  std::atomic<bool> stop_flag{false};
  bool running = false;
  AdhocServerStatus snapshot;
  AdhocServerOptions options;

  // Everything below belongs to the server thread while it runs.
  int matchmaking_listener = -1;
  int relay_listener = -1;
  std::int64_t start_ns = 0;
  std::int32_t next_connection_id = 1;
  std::map<std::int32_t, MatchmakingConnection> matchmaking;
  std::map<std::int32_t, RelayConnection> relay;
  // The relay connections the cycle looks at: those with something to do
  // (input, output, a close, events it is not watched for as an idle one
  // is). An idle one costs a cycle nothing; whatever gives it something to
  // do puts it here (activate_relay), and the cycle's end takes out those
  // idle again.
  std::vector<RelayConnection*> relay_active;
  // This cycle's ready relay connections that were ready in the cycle
  // before too (in id order), and the id of the last of them read: the
  // next cycle reads those after it first.
  std::vector<RelayConnection*> relay_behind;
  std::int32_t relay_behind_turn = 0;
  // Where a relay connection's receive lands before it joins the input.
  std::vector<char> relay_receive_buffer = std::vector<char>(kRelayReceiveBytes);
  // Reads at most kRelayBusyReadsPerCycle of relay_behind, in turn.
  void read_relay_behind(std::int64_t now);
  std::map<std::string, ServerGroup> groups;  // product code + '\n' + group name
  std::uint32_t next_peer_id = 1;
  std::uint64_t relayed_messages = 0;
  std::uint64_t relayed_bytes = 0;
  std::uint64_t dropped_datagrams = 0;
  std::uint64_t received_bytes = 0;
  std::int64_t snapshot_ns = 0;
  // The time of the running cycle.
  std::int64_t cycle_ns = 0;

  // Connections of each kind by prefix, at every width (adhoc_admission.h);
  // a prefix without connections has no entry.
  PrefixTable prefix_use;
  // The key of the widest prefixes' hash, drawn at each start.
  AdmissionKey admission_key;
  // Cycles run since the object was made: the clock of useful work.
  std::uint64_t cycles = 0;
  // The connections make_room weighs, gathered anew at each call.
  std::vector<RoomCandidate> room_candidates;
  // The addresses of players that left on their own, in the order they
  // left.
  std::deque<Departure> departures;
  // Connections closed in this cycle to make room (matchmaking, relay); they
  // no longer count towards the totals.
  std::size_t made_room[2] = {0, 0};
  // The refusal lines of the current window and those left out of the log.
  std::int64_t refusal_window_ns = 0;
  int refusal_lines = 0;
  std::uint64_t refusals_unlogged = 0;
  // Relay connections refused since the last console line that counted
  // them, by reason, and when that line was written.
  std::map<std::string, std::uint64_t> relay_refusals;
  std::int64_t relay_refusals_reported_ns = 0;

  // The sockets the cycle waits on, in one epoll set: each is registered
  // once and its events changed only when what the server wants of it
  // changes, so an idle connection costs the wait nothing. The events of a
  // wait, and the listeners' registered events.
  int epoll_socket = -1;
  std::vector<epoll_event> ready_events;
  std::uint32_t listener_watched[2] = {0, 0};
  // A listener whose accept ran out of descriptors sits out the next cycle.
  bool accept_paused[2] = {false, false};
  // Registers a socket, or changes the events it is watched for.
  void watch(int socket, std::uint32_t& watched, bool& registered, std::uint32_t events, std::uint64_t key);

  // Opens both listeners for options and resets the counters; on failure
  // error says why and nothing stays open.
  bool open(const AdhocServerOptions& start_options, std::string& error);
  // One cycle: waits at most wait_ms for socket events.
  void cycle(int wait_ms);
  // Closes every connection without sending what is left, forgets the groups
  // and closes both listeners.
  void close_everything();
  AdhocServerStatus build_status(std::int64_t now) const;

  // The thread's loop.
  void run();

  void log_line(std::string_view text, bool echo) const;
  void player_event(std::string_view text) const;
  // A line about a refused or closed connection, rate-limited: a flood of
  // bad connections cannot flood the log.
  void refusal(std::string_view text, bool echo);
  // A player-event line through the same limit.
  void player_refusal(std::string_view text);
  // Opens a new refusal window once the current one has passed, logging how
  // many refusals the old one left out.
  void roll_refusal_window();
  // A refused relay connection: its line, through the same limit, and its
  // reason counted for the console.
  void relay_refusal(std::string_view text, const std::string& reason);
  // At most once a minute, a console line with how many relay connections
  // were refused since the last one, and why.
  void report_relay_refusals(std::int64_t now);
  // Takes one connection of the kind off its prefixes' counts (once: a
  // released link is left alone).
  void release_address(ServerLink& link, bool is_matchmaking);
  // Whether a newcomer of the kind comes in: empty when it does (at the
  // total, or in the reserved places, after one connection was closed to
  // make room for it; a matchmaking newcomer is then on trial), else why
  // not (a prefix's share is spent, or no one may make way).
  std::string admit(bool is_matchmaking, ServerLink& newcomer);
  // Closes the connection choose_room picks under rule to take the newcomer
  // in (back_after: a player that left on its own returns from its address,
  // and this was the next id when it left; 0 for any other newcomer); false
  // when no one may make way.
  bool make_room(bool is_matchmaking, const ServerLink& newcomer, PlaceRule rule, std::int32_t back_after);
  // The latest departure remembered from the newcomer's address, or the end.
  std::deque<Departure>::iterator departure_of(const ServerLink& newcomer);
  // A relay connection carried data in this cycle: it, a stream's other
  // end and the login it speaks for did useful work.
  void note_relay_work(RelayConnection& connection);

  void accept_from(int listener, bool is_matchmaking, std::int64_t now);
  // Reads what came on a connection; a relay connection (relay_end) as far
  // as relay_read_room lets it, asked again before every receive.
  void read_from(ServerLink& link, std::int64_t now, RelayConnection* relay_end = nullptr);
  void send_from(ServerLink& link);
  // Sends a matchmaking connection's output unless its socket refused the
  // last send and has not said it is writable since.
  void send_matchmaking(MatchmakingConnection& connection);
  // Sends from the front of the output, at most most bytes, without
  // removing anything; the bytes sent. A failed send marks the connection
  // closing. Every send call is counted in send_calls.
  std::size_t send_front(ServerLink& link, std::size_t most = std::numeric_limits<std::size_t>::max());
  std::uint64_t send_calls = 0;
  void time_out(std::int64_t now);
  void clean_up();

  // Matchmaking.
  void read_messages(std::int32_t id, MatchmakingConnection& connection, std::int64_t now);
  void handle_message(std::int32_t id, MatchmakingConnection& connection, const std::uint8_t* message,
                      std::int64_t now);
  void login(std::int32_t id, MatchmakingConnection& connection, const std::uint8_t* message, std::int64_t now);
  void join(std::int32_t id, MatchmakingConnection& connection, const std::string& group);
  void leave(std::int32_t id, MatchmakingConnection& connection);
  void scan(std::int32_t id, MatchmakingConnection& connection);
  void chat(std::int32_t id, MatchmakingConnection& connection, const std::uint8_t* message, std::int64_t now);
  // Closes the connection and lets the player leave its group.
  void drop(std::int32_t id, MatchmakingConnection& connection);
  // Appends a message unless the connection is closing; past the output
  // limit the player is disconnected.
  void send_message(std::int32_t id, MatchmakingConnection& connection, const std::string& message);
  // The matchmaking budget (read at open; a test may lower it before the
  // first connection), the memory matchmaking connections' outputs and
  // inputs hold (counted at the start of each cycle and after its sends;
  // input also as it is read), the most both held at once since the start,
  // and sends to matchmaking connections that the socket refused whole.
  std::size_t matchmaking_budget = kMatchmakingBudgetMostBytes;
  std::size_t matchmaking_output = 0;
  std::size_t matchmaking_input = 0;
  std::size_t matchmaking_peak = 0;
  std::uint64_t matchmaking_sends_refused = 0;
  // A connection's request waits for an answer its socket has now taken:
  // the next cycle does not wait.
  bool matchmaking_backlog = false;
  // Counts what matchmaking connections hold.
  void count_matchmaking();
  // How many bytes more a matchmaking connection's input may take now (0:
  // it is not read).
  std::size_t matchmaking_read_room(const ServerLink& link) const;
  // Disconnects the players whose sockets refuse the most output until the
  // output is within its half of the budget.
  void hold_matchmaking_budget();
  // The other logged-in, not closing members of the player's group, in
  // connection order.
  std::vector<std::int32_t> members_of(std::int32_t id, const MatchmakingConnection& connection) const;

  // Relay.
  // The logged-in matchmaking connections by MAC (the last in connection
  // order where several share one: a login closes the older ones of its
  // MAC), from the login to the removal; sorted for binary search.
  struct Owner {
    Mac mac{};
    std::int32_t id = 0;
    const MatchmakingConnection* connection = nullptr;
  };
  std::vector<Owner> owners;
  // Files a login as it succeeds, and takes one out as it is removed.
  void index_owner(std::int32_t id, const MatchmakingConnection& login);
  void unindex_owner(std::int32_t id, const MatchmakingConnection& login);
  // The logged-in, not closing matchmaking connection that owns mac now, or
  // null.
  const Owner* owner_of(const Mac& mac) const;
  // The login the relay connection speaks for when it is still the current
  // login of its MAC (a replaced or ended login is not); else null.
  const Owner* current_owner(const RelayConnection& connection) const;
  // True when both logins are there and of the same product code: a relay
  // connection reaches only players of its own game, by datagram or by
  // stream.
  static bool same_game(const Owner* a, const Owner* b);
  // The datagram (kind 1) and listening (kind 2) sockets filed last at each
  // MAC and port; a socket filed there replaces the one before.
  std::unordered_map<std::uint64_t, std::int32_t> datagram_index;
  std::unordered_map<std::uint64_t, std::int32_t> listening_index;
  // Connects without a partner (kind 3), by their own MAC and port and the
  // MAC and port they ask for, in connection order: an accept finds its
  // connect here.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::int32_t>> waiting_connects;
  // Takes a connect out of every list of waiting connects (its accept came,
  // or it is being removed).
  void unlist_waiting(RelayConnection& connection);
  // A connect waiting for its accept is idle: nothing looks at it until
  // what it waits for happens. Its request is tried again when a listening
  // socket is filed at the MAC and port it asks for, or, when the listening
  // socket had no room for it, once output has been given back; its
  // time-out comes from the deadlines, in order.
  //
  // The connects whose request has not been delivered, by the listening
  // socket they ask for (MAC and port) and id.
  std::set<std::pair<std::uint64_t, std::int32_t>> undelivered_requests;
  // When each waiting connect times out (5 s after its delivery, or after
  // its accept while it is not delivered), the earliest first.
  std::set<std::pair<std::int64_t, std::int32_t>> connect_deadlines;
  // Listening sockets filed in this cycle whose requests are tried in its
  // time-outs.
  std::vector<std::uint64_t> requests_woken;
  // Listening sockets that had no room for a request (their output at its
  // limit, or the output budget or its shares spent) while requests wait
  // for them, the oldest first, with their places in that order; and how
  // many of them are still to be tried since output was last given back
  // (kRelayStarvedLooks a cycle).
  std::list<std::uint64_t> requests_roomless;
  std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> roomless_listeners;
  std::size_t roomless_to_try = 0;
  bool request_room_freed = false;
  // What a request waits for: nothing (it has been delivered), nothing
  // ever (its login has ended: it closes with it), a listening socket, or
  // room in the listening socket's output.
  enum class RequestWait { delivered, owner, listener, room };
  // Tries the requests waiting for the listening socket at key, in
  // connection order, until one finds no room.
  void offer_requests(std::uint64_t listener, std::int64_t now);
  // Lists a listening socket among those without room (once), and takes
  // one out once no request waits for it.
  void list_roomless(std::uint64_t listener);
  void unlist_roomless(std::uint64_t listener);
  // Takes a connect's request out of those not delivered.
  void forget_request(const RelayConnection& connection);
  // Requests that may be delivered, and connects that time out.
  void time_out_connects(std::int64_t now);
  // Whether a connection stopped at its share of this cycle's relay work
  // with work left (the next cycle then does not wait).
  bool relay_backlog = false;
  // Shares the cycle's relay work out among the connections with work,
  // fairly by holder (each prefix's busy holders below it get equal parts,
  // down to the connections of one address), so one with many connections
  // takes no more of it than one with a single stream.
  void share_relay_work();
  void relay_traffic(std::int32_t id, RelayConnection& connection, std::int64_t now);
  void read_init(std::int32_t id, RelayConnection& connection, std::int64_t now);
  // Files a datagram or listening socket under its MAC and port, closing the
  // one it replaces; a datagram socket also goes into its player's group.
  void file_socket(std::int32_t id, RelayConnection& connection);
  // Takes a relay connection that is being removed out of the indexes and
  // its login's list.
  void unfile_socket(std::int32_t id, RelayConnection& connection);
  // Puts a player's datagram sockets into its group's broadcast index, or
  // takes them out.
  void index_group_sockets(const MatchmakingConnection& login, bool add);
  void route_datagrams(std::int32_t id, RelayConnection& connection);
  // Forwards one datagram; returns the work it cost.
  std::size_t forward_datagram(const RelayConnection& sender, RelayConnection& receiver, const char* data,
                               std::uint32_t length);
  // Sends a connect's request to the listening socket it asks for, unless
  // it has been sent; what it still waits for.
  RequestWait deliver_request(std::int32_t id, RelayConnection& connection, std::int64_t now);
  void accept_stream(std::int32_t id, RelayConnection& connection);
  void forward_blocks(RelayConnection& connection);
  // The socket of kind (1 or 2) filed at mac and port, when it is not except,
  // not closing and speaks for the current login of mac; null otherwise.
  RelayConnection* find_relay(std::int32_t kind, const Mac& mac, std::uint16_t port, std::int32_t except);
  void time_out_relay(std::int64_t now);
  // Connections accepted without their init yet, in the order they came
  // (so in the order of their time-outs): one waiting for its init is idle
  // until its input or its time-out.
  std::deque<std::int32_t> relay_awaiting_init;
  // Puts a relay connection among those the cycle looks at.
  void activate_relay(RelayConnection& connection);
  // Whether it has nothing for the cycle to do until its socket wakes it:
  // its init and any accept done, not closing, no whole item to handle and
  // no output the socket has not refused.
  bool relay_idle(const RelayConnection& connection) const;
  // Whether it is a stream end whose blocks wait for its partner's output
  // to drain below kRelayOutputLimitBytes.
  bool waits_for_partner(const RelayConnection& connection) const;
  // What the server waits for on a relay connection: input while it will
  // read it, output while bytes wait that the socket refused.
  std::uint32_t relay_watch(const RelayConnection& connection) const;
  // At the end of a cycle: gives the starved connections whose budget has
  // room again their input watch back (a bounded number a cycle), sets
  // what every active connection is watched for, and takes the idle ones
  // out of relay_active.
  void retire_idle_relay();
  // Connections that would read but whose input's budget or share is spent:
  // they are not watched for input (a level-triggered wake would come every
  // cycle for bytes the server does not read). Once relay input has been
  // given back, the oldest are looked at again, kRelayStarvedLooks a cycle.
  std::vector<std::int32_t> relay_starved;
  std::size_t starved_cursor = 0;
  bool relay_input_freed = false;
  // Takes a connection out of relay_starved (its place goes to the last).
  void unstarve(RelayConnection& connection);
  // Starved connections that fit their fair part and wait for input memory
  // at the budget and its allowance.
  std::size_t relay_cap_waiters = 0;
  void note_cap_waiting(RelayConnection& connection, bool waiting);
  // Connections whose input holds bytes not yet handled, the one whose first
  // such byte has stood longest at the front: those whose first item is
  // unfinished, and those whose first item is whole; a connection's entry
  // follows its input after each traffic step (note_held), and it leaves as
  // it is removed.
  struct HeldList {
    RelayConnection* front = nullptr;
    RelayConnection* back = nullptr;
  };
  HeldList relay_held_parts;
  HeldList relay_held_whole;
  void hold_at_back(RelayConnection& connection, bool part);
  // Closes the first connection of list that has stood timeout or more and
  // whose address holds more than its fair part, or far_over_timeout and
  // kRelayFarOverParts times its fair part (a bounded number looked at);
  // true when it closed one.
  bool end_standing_in(HeldList& list, std::int64_t timeout, std::int64_t far_over_timeout, std::int64_t now);
  void note_held(RelayConnection& connection, std::int64_t now);
  void unlist_held(RelayConnection& connection);
  // While connections wait at the cap, closes one whose input has stood
  // without moving past its time (see kRelayPartTimeoutNs) and whose address
  // holds more than its fair part (a bounded number looked at a cycle).
  void end_standing_input(std::int64_t now);
  // Stream ends whose next block found no room in the output's budget or
  // shares: idle until output is given back, then looked at again, the
  // oldest first, kRelayStarvedLooks a cycle.
  std::list<std::int32_t> relay_roomless;
  bool relay_output_freed = false;
  // Counts that say what the cycles did: events of relay connections that
  // woke a wait, sends to relay connections that the socket refused whole.
  std::uint64_t relay_wakes = 0;
  std::uint64_t relay_sends_refused = 0;
  // Receive and send calls made on relay connections since the start.
  std::uint64_t relay_receive_calls = 0;
  std::uint64_t relay_send_calls = 0;
  // The longest a cycle's work took since the start (nanoseconds; the
  // server's own clock, its wait for events left out).
  std::int64_t longest_cycle_ns = 0;
  // The server thread's CPU time when it began (its own clock).
  std::int64_t start_cpu_ns = 0;

  // Queued relay output: the budget (a test may lower it before the first
  // connection), the total, its high-water mark since the start, and the
  // totals by address and by network (keys without output have no entry).
  std::size_t relay_budget = kRelayOutputBudgetBytes;
  std::size_t relay_queued = 0;
  std::size_t relay_queued_peak = 0;
  std::unordered_map<std::string, std::size_t> queued_by_address;
  std::unordered_map<std::string, std::size_t> queued_by_network;
  // The connections that may give way for room, by network, and the
  // networks that have any by their totals (the least first).
  std::unordered_map<std::string, NetworkOutput> network_output;
  std::set<std::pair<std::size_t, NetworkOutput*>> networks_by_output;
  // Brings a connection's place among them up to its output, and its
  // network's place to its total.
  void rank_output(RelayConnection& connection, bool total_moved);
  void list_network(NetworkOutput& network);
  // The most datagrams or stream blocks one relay connection handled in the
  // last cycle.
  std::uint64_t relay_cycle_most = 0;
  // Frame headers of queued output read again since the start (to find
  // where kept datagrams end, count dropped ones, or follow what was sent):
  // each is read a bounded number of times, whatever the flood.
  std::uint64_t relay_frames_examined = 0;
  // Brings the counts up to the connection's output after it changed.
  void count_output(RelayConnection& connection);
  // True when bytes more fit the receiver's output under the budget and the
  // shares of its address and network, making room at the budget when
  // another network holds more; except is not touched.
  bool output_room(const RelayConnection& receiver, std::size_t bytes, const RelayConnection* except);
  bool make_output_room(const RelayConnection& receiver, std::size_t bytes, const RelayConnection* except);
  // Drops datagrams queued on a datagram socket (counted) until it holds at
  // most keep bytes: the largest holders' newest first, the login holding
  // the most within the widest holder holding the most (the frames already
  // taken for the kernel stay).
  void drop_queued_datagrams(RelayConnection& connection, std::size_t keep = 0);
  // Makes room for charge bytes more of sender's in a datagram socket's
  // queue of at most limit: the oldest of the holder that gives way go (see
  // FairDatagramQueue); false when there is no room.
  bool make_fair_room(RelayConnection& receiver, const RelayConnection& sender, std::size_t charge,
                      std::size_t limit);
  // What a connection's kernel took of its output over the last rate
  // windows (kRelayRateWindowNs), and whether that shows a datagram socket
  // that reads: at least kRelayReadingBytes, or nothing left by its last
  // send.
  std::size_t taken_lately(RelayConnection& receiver) const;
  bool reads_lately(RelayConnection& receiver) const;
  // Takes whole frames from the fair queue into the output, in turn, until
  // it holds kRelayDatagramBatchBytes or the queue is empty.
  void take_datagrams(RelayConnection& connection);
  // Counts count datagrams dropped for a datagram socket; at most one log
  // line a second per socket gives how many.
  void count_drops(RelayConnection& receiver, std::uint64_t count);
  // Walks the whole datagram frames of output from from to before end,
  // counting them in frames and in the frames examined; where the last ends.
  std::size_t walk_frames(const std::string& output, std::size_t from, std::size_t end, std::uint64_t& frames);
  // Sends what it can of a relay connection's output.
  void send_relay(RelayConnection& connection);
  // Takes a relay connection that is being removed out of the counts.
  void forget_buffers(RelayConnection& connection);
  // Lists a connection whose input or output holds memory of its own, for
  // the next trim; and the listed connections (ids).
  void note_buffer_memory(RelayConnection& connection);
  std::vector<std::int32_t> relay_trim;
  // Established streams (pairs of relay connections).
  std::uint64_t relay_streams = 0;
  // Gives back the memory of emptied relay buffers of the listed
  // connections, and what the others hold far beyond their contents (at
  // every snapshot).
  void trim_relay_buffers();

  // Relay input, kept like the output: the budget (a test may lower it
  // before the first connection), the memory relay connections' inputs
  // hold, its high-water mark since the start, and the totals by address
  // and by network.
  std::size_t relay_input_budget = kRelayInputBudgetBytes;
  std::size_t relay_input = 0;
  std::size_t relay_input_peak = 0;
  std::unordered_map<std::string, std::size_t> input_by_address;
  std::unordered_map<std::string, std::size_t> input_by_network;
  // How many addresses of each network hold input.
  std::unordered_map<std::string, std::size_t> input_addresses_by_network;
  // What each address's connections whose first item is unfinished claim.
  std::unordered_map<std::string, std::size_t> parts_by_address;
  // Brings parts_by_address up to the connection's claim and whether its
  // input holds only an unfinished item (count_input calls it).
  void count_part(RelayConnection& connection);
  // Brings the counts up to the connection's claim after its input changed.
  void count_input(RelayConnection& connection);
  // Follows the items of a connection's input up to what has been read:
  // where the first one not yet whole begins and ends, and whether it has
  // its memory (given when read was open, when some of its data is in, or
  // when input_grant gives it now).
  void scan_items(RelayConnection& connection, bool open);

  // The kernel's memory of relay connections: the budget (read at open; a
  // test may set both parts before the first connection) and its full part
  // (0: no connection gets bigger buffers; the rest are the small places),
  // what is counted in the full part and for the small places, the most
  // counted at once, and both counts by holder.
  std::size_t relay_kernel_budget = kRelayKernelBudgetFallbackBytes;
  std::size_t relay_kernel_own_budget = kRelayKernelBudgetFallbackBytes / 2;
  std::size_t relay_kernel_own = 0;
  std::size_t relay_kernel_small = 0;
  std::size_t relay_kernel_peak = 0;
  struct KernelUse {
    std::size_t own = 0;
    std::size_t small = 0;
  };
  std::unordered_map<PrefixKey, KernelUse, PrefixKeyHash> kernel_by_holder;  // by prefix, below the widest
  // What the full part counts by widest holder (IPv4 /16, IPv6 /32; those
  // counting nothing have no entry), the same in order, the connections
  // granted more than small windows by widest holder (the one holding the
  // most first), the order they were granted in, and when each is looked
  // at next (in order).
  std::unordered_map<PrefixKey, std::size_t, PrefixKeyHash> kernel_by_provider;
  std::set<std::pair<std::size_t, PrefixKey>, HeldOrder> providers_by_kernel;
  std::unordered_map<PrefixKey, std::set<GrantRank, GrantRankOrder>, PrefixKeyHash> grants_by_provider;
  std::uint64_t grant_order = 0;
  std::deque<GrantAge> grant_ages;
  // Moves a widest holder's count to held (listing it in order).
  void set_provider_kernel(const PrefixKey& provider, std::size_t held);
  std::size_t held_by_provider(const PrefixKey& provider) const;
  // Brings a connection's place among its holder's granted up to its count.
  void rank_grant(RelayConnection& connection);
  // The connections that take part in this cycle's share of the relay work
  // (they have work); kept between uses.
  struct WorkClaim {
    std::int32_t id = 0;
    RelayConnection* connection = nullptr;
    std::array<PrefixKey, kPrefixTiers> path{};  // its holders, widest first
    int depth = 0;                                // how many of path there are
    std::size_t floor = 0;   // the least it is given
    std::size_t demand = 0;  // the most it could use
    std::size_t share = 0;   // what it is given
  };
  std::vector<WorkClaim> work_claims;
  // Reads the budget from the host.
  void start_relay_kernel_budget();
  // The relay connections the server takes: as many as there are places.
  std::size_t relay_capacity() const;
  // A newly accepted relay connection: its place and its buffers, or it is
  // refused (closing) when the places or its holder's share of them are
  // taken.
  void admit_relay_kernel(RelayConnection& connection);
  // Notes what a relay connection moved in this cycle; a direction that
  // filled half its window earns a bigger one.
  void note_relay_traffic(RelayConnection& connection, std::int64_t now);
  // Gives a direction a window up to wanted, as far as the full part and
  // the shares of its holders allow.
  void grant_window(RelayConnection& connection, bool receive, std::size_t wanted);
  // Has the widest holder holding the most give back half of its largest
  // window for asking, when it holds more than asking's will with growth,
  // else the connection of asking's own widest holder holding the most,
  // when it holds more than asking will; false when none did.
  bool reclaim_window(const RelayConnection& asking, std::size_t growth);
  // What the kernel says of a relay connection's buffers, counted in
  // relay_kernel_reads (a reading costs a system call: the cycles make them
  // for what changed only).
  KernelBuffers read_kernel(const RelayConnection& connection);
  std::uint64_t relay_kernel_reads = 0;
  // Relay connections looked at by searches since the start (the status's
  // relay_connections_examined).
  std::uint64_t relay_examined = 0;
  // Sets a connection's buffers to its windows and counts what they may
  // hold.
  void apply_windows(RelayConnection& connection);
  // Halves the windows unused for kRelayDecayNs of the granted that came
  // due (each looked at every kRelayDecayNs).
  void age_relay_windows(std::int64_t now);
  // Splits amount among claims [begin, end) (this cycle's relay work), which
  // share their path up to depth, fairly by holder at depth (keeping an
  // equal share for a holder to come when spare is set).
  void share_relay_work_among(std::size_t begin, std::size_t end, int depth, std::size_t amount, bool spare);
  // Brings a connection's count up to what its kernel may hold now.
  void count_relay_kernel(RelayConnection& connection, std::size_t counted);
  // Takes a connection out of the kernel counts.
  void release_relay_kernel(RelayConnection& connection);
  // Counts the input after the connection's traffic step; while the budget
  // is spent, the room it holds beyond its contents is given back at once.
  void settle_input(RelayConnection& connection);
  // Whether a relay connection may claim more input memory: given, or
  // refused because its address holds more than its fair part (unfair) or
  // because the input is at its budget and allowance (capped).
  enum class InputGrant { given, unfair, capped };
  // How far a relay connection may read now: it receives while its input is
  // shorter than below, and no receive takes the input past most; open
  // when the read is below the budget and the shares (what it begins has
  // its memory). When it may read nothing because an item's memory was
  // refused, refused says why.
  struct ReadRoom {
    std::size_t below = 0;
    std::size_t most = 0;
    bool open = false;
    InputGrant refused = InputGrant::given;
  };
  ReadRoom relay_read_room(const RelayConnection& connection) const;
  // relay_watch with the connection's read room worked out already.
  std::uint32_t relay_watch(const RelayConnection& connection, const ReadRoom& room) const;
  // What the relay input may pass its budget by (relay_input_allowance_for).
  std::size_t relay_input_allowance() const;
  // The fair part of the connection's address (see kRelayInputBudgetBytes),
  // counting it among the holders though it holds nothing yet.
  std::size_t fair_input_part(const RelayConnection& connection) const;
  // Whether the connection's claim may grow by extra bytes.
  InputGrant input_grant(const RelayConnection& connection, std::size_t extra) const;
  // The connection's claim with its item's memory given.
  std::size_t claim_with_item(const RelayConnection& connection) const;
  // Whether a stream end's reading waits for its partner's output.
  bool partner_holds_back(const RelayConnection& connection) const;
  // True when the relay input has reached its budget, or the connection's
  // address or network its share.
  bool input_over_budget(const RelayConnection& connection) const;
};

}  // namespace velmora::adhoc
