#include "net/register_net.h"

#include <initializer_list>

#include "kernel/boot/hle_registrar.h"
#include "net/inet_state.h"
#include "net/offline_answers.h"
#include "net/resolver.h"

namespace velmora {
namespace {

using tandril::HleRegistrar;

// Binds every name of a module to a fixed answer of 0.
void bind_zero(HleRegistrar& registrar, const char* module, std::initializer_list<const char*> names) {
  for (const char* name : names) registrar.bind(module, name, answering(name, 0));
}

}  // namespace

void register_net_offline(HleRegistrar& r) {
  bind_zero(r, "sceNetInet", {"sceNetInetInit", "sceNetInetTerm"});
  r.bind("sceNetInet", "sceNetInetSocket", offline::inet_socket);
  bind_zero(r, "sceNetInet",
            {"sceNetInetBind", "sceNetInetListen", "sceNetInetClose", "sceNetInetCloseWithRST",
             "sceNetInetSetsockopt", "sceNetInetShutdown"});
  r.bind("sceNetInet", "sceNetInetConnect", failing("sceNetInetConnect", kOfflineNotReachable));
  r.bind("sceNetInet", "sceNetInetSend", failing("sceNetInetSend", kOfflineNotConnected));
  r.bind("sceNetInet", "sceNetInetSendto", failing("sceNetInetSendto", kOfflineNotReachable));
  r.bind("sceNetInet", "sceNetInetRecv", failing("sceNetInetRecv", kOfflineNotConnected));
  r.bind("sceNetInet", "sceNetInetRecvfrom", failing("sceNetInetRecvfrom", kOfflineWouldBlock));
  r.bind("sceNetInet", "sceNetInetAccept", failing("sceNetInetAccept", kOfflineWouldBlock));
  r.bind("sceNetInet", "sceNetInetGetpeername", failing("sceNetInetGetpeername", kOfflineNotConnected));
  r.bind("sceNetInet", "sceNetInetGetsockopt", offline::inet_getsockopt);
  r.bind("sceNetInet", "sceNetInetGetsockname", offline::inet_getsockname);
  bind_zero(r, "sceNetInet", {"sceNetInetSelect"});
  r.bind("sceNetInet", "sceNetInetGetErrno", offline::inet_get_errno);
  r.bind("sceNetInet", "sceNetInetGetPspError", offline::inet_get_psp_error);
  bind_zero(r, "sceNetInet", {"sceNetInetGetTcpcbstat"});
  r.bind("sceNetInet", "sceNetInetInetAddr", offline::inet_addr);
  r.bind("sceNetInet", "sceNetInetInetNtop", offline::inet_ntop);

  bind_zero(r, "sceNetApctl", {"sceNetApctlInit", "sceNetApctlTerm", "sceNetApctlDelHandler", "sceNetApctlDisconnect"});
  r.bind("sceNetApctl", "sceNetApctlAddHandler", offline::apctl_add_handler);
  r.bind("sceNetApctl", "sceNetApctlGetInfo", answering("sceNetApctlGetInfo", kApctlNotConnected));
  r.try_bind("sceNetApctl", "sceNetApctlConnect", answering("sceNetApctlConnect", kApctlNotConnected));
  r.try_bind("sceNetApctl", "sceNetApctlGetState", offline::apctl_get_state);

  bind_zero(r, "sceNetResolver", {"sceNetResolverInit", "sceNetResolverTerm", "sceNetResolverDelete"});
  r.bind("sceNetResolver", "sceNetResolverCreate", offline::resolver_create);
  r.bind("sceNetResolver", "sceNetResolverStartNtoA", answering("sceNetResolverStartNtoA", kResolverFailed));

  bind_zero(r, "sceHttp",
            {"sceHttpInit", "sceHttpEnd", "sceHttpsInit", "sceHttpsEnd", "sceHttpsLoadDefaultCert",
             "sceHttpSetMallocFunction", "sceHttpSaveSystemCookie", "sceHttpLoadSystemCookie",
             "sceHttpSetRecvTimeOut", "sceHttpSetSendTimeOut", "sceHttpSetConnectTimeOut", "sceHttpDisableCookie",
             "sceHttpDisableCache", "sceHttpDisableAuth", "sceHttpAddExtraHeader", "sceHttpSetRedirectCallback",
             "sceHttpAbortRequest", "sceHttpDeleteTemplate", "sceHttpDeleteConnection", "sceHttpDeleteRequest"});
  for (const char* name : {"sceHttpCreateTemplate", "sceHttpCreateConnectionWithURL", "sceHttpCreateRequestWithURL"}) {
    r.bind("sceHttp", name, new_http_id(name));
  }
  for (const char* name : {"sceHttpSendRequest", "sceHttpReadData", "sceHttpGetStatusCode", "sceHttpGetContentLength",
                           "sceHttpGetAllHeader"}) {
    r.bind("sceHttp", name, answering(name, kHttpFailed));
  }
  r.bind("sceHttp", "sceHttpGetNetworkPspError", offline::http_get_network_psp_error);
  r.bind("sceHttp", "sceHttpsGetSslError", offline::https_get_ssl_error);

  bind_zero(r, "sceSsl", {"sceSslInit", "sceSslEnd"});
  bind_zero(r, "sceUtility", {"sceUtilityLoadNetModule", "sceUtilityUnloadNetModule"});
  r.bind("sceUtility", "sceUtilityHtmlViewerInitStart", offline::html_viewer_init_start);
  r.bind("sceUtility", "sceUtilityHtmlViewerUpdate", offline::html_viewer_update);
  r.bind("sceUtility", "sceUtilityHtmlViewerGetStatus", offline::html_viewer_get_status);
  r.bind("sceUtility", "sceUtilityHtmlViewerShutdownStart", offline::html_viewer_shutdown_start);
}

// The host-backed handlers are not built yet; every name keeps its offline
// answer.
void register_net_infra(HleRegistrar&) {}

void reset_net_state() {
  reset_offline_net_state();
  reset_inet_state();
  reset_resolver_services();
}

}  // namespace velmora
