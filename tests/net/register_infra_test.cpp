// The host-backed registration over the offline answers: the banner and a
// host handler for every host-backed name when host networking is on,
// nothing when FARROW_NET_OFFLINE turns it off, and the names only the
// offline table binds answered offline either way.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/switches.h"
#include "core/nid_names.h"
#include "core/runtime.h"
#include "kernel/services_fixture.h"
#include "net/inet_state.h"
#include "net/register_net.h"

namespace velmora::test {
namespace {

using tandril::HleHandler;
using tandril::Runtime;
using tandril::u32;
using Pair = std::pair<std::string, std::string>;

// Checks which handler ends up bound to each network name after the offline table and then the
// host-backed table are registered on the same registrar. Two lists divide the names: those the
// host-backed table must replace, and those it must leave alone. The fixture registers the offline
// table, remembers every listed handler, registers the host-backed table and compares. The last
// test also calls some handlers, to see that the replaced ones really answer. Registration order
// and the moment of the snapshot are what give the comparison its meaning.
const std::vector<Pair>& host_backed_names() {
  // Built once, on first use, and returned by reference, so callers may keep a pointer to the
  // list.
  static const std::vector<Pair> names = [] {
    std::vector<Pair> list;
    auto add = [&list](const char* module, std::initializer_list<const char*> functions) {
      for (const char* name : functions) list.emplace_back(module, name);
    };
    add("sceNetInet", {"sceNetInetInit", "sceNetInetTerm", "sceNetInetSocket", "sceNetInetClose",
                       "sceNetInetCloseWithRST", "sceNetInetBind", "sceNetInetListen", "sceNetInetAccept",
                       "sceNetInetConnect", "sceNetInetSend", "sceNetInetSendto", "sceNetInetRecv",
                       "sceNetInetRecvfrom", "sceNetInetShutdown", "sceNetInetSetsockopt", "sceNetInetGetsockopt",
                       "sceNetInetGetsockname", "sceNetInetGetpeername", "sceNetInetSelect", "sceNetInetGetErrno",
                       "sceNetInetGetPspError", "sceNetInetInetAton"});
    add("sceNetApctl", {"sceNetApctlInit", "sceNetApctlTerm", "sceNetApctlAddHandler", "sceNetApctlDelHandler",
                        "sceNetApctlConnect", "sceNetApctlDisconnect", "sceNetApctlGetState", "sceNetApctlGetInfo"});
    add("sceNetResolver", {"sceNetResolverInit", "sceNetResolverTerm", "sceNetResolverDelete",
                           "sceNetResolverCreate", "sceNetResolverStartNtoA"});
    add("sceHttp", {"sceHttpInit", "sceHttpEnd", "sceHttpsInit", "sceHttpsEnd", "sceHttpsLoadDefaultCert",
                    "sceHttpSetMallocFunction", "sceHttpSaveSystemCookie", "sceHttpLoadSystemCookie",
                    "sceHttpSetRecvTimeOut", "sceHttpSetSendTimeOut", "sceHttpSetConnectTimeOut",
                    "sceHttpDisableCookie", "sceHttpDisableCache", "sceHttpDisableAuth", "sceHttpSetRedirectCallback",
                    "sceHttpAbortRequest", "sceHttpSetResolveTimeOut", "sceHttpsEnableOption",
                    "sceHttpsDisableOption", "sceHttpCreateTemplate", "sceHttpCreateConnectionWithURL",
                    "sceHttpCreateRequestWithURL", "sceHttpDeleteTemplate", "sceHttpDeleteConnection",
                    "sceHttpDeleteRequest", "sceHttpAddExtraHeader", "sceHttpSendRequest", "sceHttpGetStatusCode",
                    "sceHttpGetContentLength", "sceHttpReadData", "sceHttpGetAllHeader",
                    "sceHttpGetNetworkPspError"});
    add("sceParseUri", {"sceUriParse", "sceUriBuild", "sceUriEscape"});
    return list;
  }();
  return names;
}

// A name that gains a host-backed handler has to move from this list to the other one, or the test
// with host networking on fails.
const std::vector<Pair>& offline_only_names() {
  static const std::vector<Pair> names = {
      {"sceNetInet", "sceNetInetGetTcpcbstat"},  {"sceNetInet", "sceNetInetInetAddr"},
      {"sceNetInet", "sceNetInetInetNtop"},      {"sceHttp", "sceHttpsGetSslError"},
      {"sceSsl", "sceSslInit"},                  {"sceSsl", "sceSslEnd"},
      {"sceUtility", "sceUtilityLoadNetModule"}, {"sceUtility", "sceUtilityUnloadNetModule"},
      {"sceUtility", "sceUtilityHtmlViewerInitStart"}, {"sceUtility", "sceUtilityHtmlViewerUpdate"},
      {"sceUtility", "sceUtilityHtmlViewerGetStatus"}, {"sceUtility", "sceUtilityHtmlViewerShutdownStart"}};
  return names;
}

using HandlerFunction = void (*)(Runtime&, tandril::AllegrexContext&);

// Whether two handlers are the same callable: both unbound, the same
// function, or the same kind of closure.
bool same_handler(const HleHandler& a, const HleHandler& b) {
  // If at least one is empty, they are the same only when both are.
  if (!a || !b) return !a && !b;
  // Each lambda expression has a type of its own, so handlers made from different lambdas already
  // differ here.
  if (a.target_type() != b.target_type()) return false;
  const auto* fa = a.target<HandlerFunction>();
  const auto* fb = b.target<HandlerFunction>();
  // A null result means the callable is not a plain function pointer, and the equal type found
  // above is then the whole answer. Two closures from one lambda count as the same even if their
  // captured values differ.
  return fa == nullptr || *fa == *fb;
}

// Holds the offline handlers as they were before the host-backed registration, together with the
// registrar that lookups go to. Both are replaced by each call of register_both, so find and
// unchanged speak of the latest registration only.
class RegisterInfra : public tandril::test::ServicesTest {
 protected:
  // Registers both tables on a fresh runtime, or on the fixture's when
  // on_fixture, with FARROW_NET_OFFLINE as given (nullptr: unset); keeps the
  // offline handlers and answers what the infra registration printed.
  std::string register_both(const char* offline, bool on_fixture = false) {
    if (offline == nullptr) {
      unsetenv("FARROW_NET_OFFLINE");
    } else {
      setenv("FARROW_NET_OFFLINE", offline, 1);
    }
    // The switch is read once and kept, so the value set above would go unseen in a later round
    // without this reset.
    reset_cached_switches();
    offline_.clear();
    tandril::HleRegistrar* target = registrar.get();
    if (!on_fixture) {
      fresh_ = std::make_unique<Runtime>(tandril::test::kRamSize);
      // The names must be in the table before anything is registered, since registering a function
      // with no row there is refused.
      tandril::add_generated_nid_rows(fresh_->nid_names());
      fresh_registrar_ = std::make_unique<tandril::HleRegistrar>(*fresh_);
      target = fresh_registrar_.get();
    }
    // Has to be set before the snapshot loop, because find looks up through it.
    current_ = target;
    register_net_offline(*target);
    // The snapshot falls between the two registrations. Taken later it would hold the host-backed
    // handlers, and unchanged would be true for every name.
    for (const auto* list : {&host_backed_names(), &offline_only_names()}) {
      for (const Pair& pair : *list) offline_[pair] = find(pair);
    }
    ::testing::internal::CaptureStderr();
    // Capture starts only after the offline registration, so the returned text belongs to this
    // call alone.
    register_net_infra(*target);
    return ::testing::internal::GetCapturedStderr();
  }
  HleHandler find(const Pair& pair) { return current_->find(pair.first, nid_of(pair.first, pair.second)); }
  // Only names from the two lists can be asked for; the map's at throws for any other.
  bool unchanged(const Pair& pair) { return same_handler(offline_.at(pair), find(pair)); }

  std::map<Pair, HleHandler> offline_;
  std::unique_ptr<Runtime> fresh_;
  // Declared after the runtime it refers to, so it is destroyed first.
  std::unique_ptr<tandril::HleRegistrar> fresh_registrar_;
  tandril::HleRegistrar* current_ = nullptr;
};

constexpr const char* kBanner = "[net] infrastructure networking through the host (FARROW_NET_OFFLINE=1 turns it off)\n";

TEST_F(RegisterInfra, HostNetworkingBindsEveryHostBackedName) {
  // The cast gives the null the same type as the strings; a bare nullptr would leave the list
  // without a single element type.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "0123"}) {
    SCOPED_TRACE(value == nullptr ? "(unset)" : value);
    EXPECT_EQ(register_both(value), kBanner);
    for (const Pair& pair : host_backed_names()) {
      // A handler must exist and also differ from the offline one; existence alone would hold even
      // if nothing had been replaced.
      EXPECT_TRUE(find(pair)) << pair.second;
      EXPECT_FALSE(unchanged(pair)) << pair.second;
    }
    for (const Pair& pair : offline_only_names()) EXPECT_TRUE(unchanged(pair)) << pair.second;
  }
}

TEST_F(RegisterInfra, OfflineBindsNothingAndPrintsNothing) {
  for (const char* value : {"1", "yes", " 0"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(register_both(value), "");
    for (const Pair& pair : host_backed_names()) EXPECT_TRUE(unchanged(pair)) << pair.second;
  }
}

TEST_F(RegisterInfra, HostHandlersAnswerAndInetAddrStaysOffline) {
  setenv("FARROW_TRACE_NET", "1", 1);
  // Registers on the fixture's own registrar rather than a fresh one, so that the calls below
  // reach the handlers just bound.
  register_both(nullptr, true);
  put_string(0x08A00000, "agent");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("sceHttp", "sceHttpCreateTemplate", {0x08A00000, 0, 0}), 1u);
  EXPECT_EQ(call("sceHttp", "sceHttpsEnableOption", {0, 0}), 0u);
  EXPECT_EQ(call("sceNetApctl", "sceNetApctlInit", {0, 0}), 0u);
  EXPECT_EQ(call("sceNetResolver", "sceNetResolverInit", {0}), 0u);
  put_string(0x08A00100, "1.2.3.4");
  // This name stays with the offline table even with host networking on: the text converts to
  // 0x04030201, and the offline note is expected in the output below.
  EXPECT_EQ(call("sceNetInet", "sceNetInetInetAddr", {0x08A00100}), 0x04030201u);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The id returned by the template call is the key of the stored object, which holds the agent
  // text read from guest memory.
  EXPECT_EQ(inet_errno_state().http_objects.at(1).user_agent, "agent");
  EXPECT_NE(err.find("[net] sceHttpsEnableOption(0x00000000, 0x00000000) = 0x00000000"), std::string::npos) << err;
  EXPECT_NE(err.find("[net] sceNetResolverInit(0x00000000) = 0x00000000"), std::string::npos) << err;
  EXPECT_NE(err.find("[net] sceNetInetInetAddr (UNVERIFIED: no game traced yet; answered as a PSP with no network)\n"),
            std::string::npos)
      << err;
  // The offline handler would have left its note, so its absence shows that the host-backed one
  // answered.
  EXPECT_EQ(err.find("sceHttpCreateTemplate (UNVERIFIED"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmora::test
