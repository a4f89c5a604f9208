/*
 * Binds the guest's network functions in two layers. register_net_offline gives the names answers
 * that let set-up calls succeed and make calls that need a peer or a server fail;
 * register_net_infra then binds host-backed handlers over them when host networking is on. The
 * order matters: run the other way round, the offline answers would cover the host-backed ones.
 * reset_net_state puts the state behind both layers back and leaves the bindings alone.
 */
#include "net/register_net.h"

#include <cstdint>
#include <initializer_list>
#include <iostream>
#include <string>

#include "kernel/boot/hle_registrar.h"
#include "base/env.h"
#include "net/access_point.h"
#include "net/guest_sockets.h"
#include "net/http_hle.h"
#include "net/inet_state.h"
#include "net/offline_answers.h"
#include "net/resolver.h"
#include "net/socket_options.h"
#include "net/uri.h"

namespace velmora {
namespace {

using tandril::HleRegistrar;

// Binds every name of a module to a fixed answer of 0.
void bind_zero(HleRegistrar& registrar, const char* module, std::initializer_list<const char*> names) {
  // The name goes in twice: bind files the handler under it, and answering gets it to make the
  // handler.
  for (const char* name : names) registrar.bind(module, name, answering(name, 0));
}

// Binds every name of a module to a handler that answers 0 and does nothing
// else, with argument_count arguments in its trace line.
void bind_success(HleRegistrar& registrar, const char* module, std::uint32_t argument_count,
                  std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // The handler outlives this loop, so it holds its own copy of the name and the count instead
    // of referring to the loop's variables.
    registrar.bind(module, name, [name = std::string(name), argument_count](tandril::Runtime&,
                                                                            tandril::AllegrexContext& ctx) {
      // argument_count only shapes the trace line: 2 shows a0 and a1 there. It neither checks nor
      // changes what the guest passed.
      finish_net_call(ctx, name, argument_count, 0, "");
    });
  }
}

}  // namespace

// Binds without asking whether host networking is on, since the names register_net_infra leaves
// alone need these answers in either mode.
void register_net_offline(HleRegistrar& r) {
  bind_zero(r, "sceNetInet", {"sceNetInetInit", "sceNetInetTerm"});
  r.bind("sceNetInet", "sceNetInetSocket", offline::inet_socket);
  bind_zero(r, "sceNetInet",
            {"sceNetInetBind", "sceNetInetListen", "sceNetInetClose", "sceNetInetCloseWithRST",
             "sceNetInetSetsockopt", "sceNetInetShutdown"});
  // The error follows the kind of call: reaching out to a peer is not reachable, using a
  // connection is not connected, and waiting for something to arrive would block. A guest that
  // polls accept or recvfrom thus sees that nothing has come yet, not a broken socket.
  r.bind("sceNetInet", "sceNetInetConnect", failing("sceNetInetConnect", kOfflineNotReachable));
  r.bind("sceNetInet", "sceNetInetSend", failing("sceNetInetSend", kOfflineNotConnected));
  r.bind("sceNetInet", "sceNetInetSendto", failing("sceNetInetSendto", kOfflineNotReachable));
  r.bind("sceNetInet", "sceNetInetRecv", failing("sceNetInetRecv", kOfflineNotConnected));
  r.bind("sceNetInet", "sceNetInetRecvfrom", failing("sceNetInetRecvfrom", kOfflineWouldBlock));
  r.bind("sceNetInet", "sceNetInetAccept", failing("sceNetInetAccept", kOfflineWouldBlock));
  r.bind("sceNetInet", "sceNetInetGetpeername", failing("sceNetInetGetpeername", kOfflineNotConnected));
  r.bind("sceNetInet", "sceNetInetGetsockopt", offline::inet_getsockopt);
  r.bind("sceNetInet", "sceNetInetGetsockname", offline::inet_getsockname);
  // For select, 0 means that no socket became ready, which fits a network where nothing arrives.
  bind_zero(r, "sceNetInet", {"sceNetInetSelect"});
  r.bind("sceNetInet", "sceNetInetGetErrno", offline::inet_get_errno);
  r.bind("sceNetInet", "sceNetInetGetPspError", offline::inet_get_psp_error);
  bind_zero(r, "sceNetInet", {"sceNetInetGetTcpcbstat"});
  // register_net_infra does not rebind this name or sceNetInetInetNtop, so these two handlers
  // serve both modes.
  r.bind("sceNetInet", "sceNetInetInetAddr", offline::inet_addr);
  r.bind("sceNetInet", "sceNetInetInetNtop", offline::inet_ntop);

  bind_zero(r, "sceNetApctl", {"sceNetApctlInit", "sceNetApctlTerm", "sceNetApctlDelHandler", "sceNetApctlDisconnect"});
  r.bind("sceNetApctl", "sceNetApctlAddHandler", offline::apctl_add_handler);
  // Asking for connection details and, below, asking to connect give the same code, so the guest
  // hears one consistent story.
  r.bind("sceNetApctl", "sceNetApctlGetInfo", answering("sceNetApctlGetInfo", kApctlNotConnected));
  r.try_bind("sceNetApctl", "sceNetApctlConnect", answering("sceNetApctlConnect", kApctlNotConnected));
  r.try_bind("sceNetApctl", "sceNetApctlGetState", offline::apctl_get_state);

  // Creating and deleting a resolver succeed; the failure comes only at the lookup itself, where a
  // guest has to expect one.
  bind_zero(r, "sceNetResolver", {"sceNetResolverInit", "sceNetResolverTerm", "sceNetResolverDelete"});
  r.bind("sceNetResolver", "sceNetResolverCreate", offline::resolver_create);
  r.bind("sceNetResolver", "sceNetResolverStartNtoA", answering("sceNetResolverStartNtoA", kResolverFailed));

  // Set-up, settings and clean-up answer 0, so a guest gets through its preparations and meets the
  // failure at sceHttpSendRequest.
  bind_zero(r, "sceHttp",
            {"sceHttpInit", "sceHttpEnd", "sceHttpsInit", "sceHttpsEnd", "sceHttpsLoadDefaultCert",
             "sceHttpSetMallocFunction", "sceHttpSaveSystemCookie", "sceHttpLoadSystemCookie",
             "sceHttpSetRecvTimeOut", "sceHttpSetSendTimeOut", "sceHttpSetConnectTimeOut", "sceHttpDisableCookie",
             "sceHttpDisableCache", "sceHttpDisableAuth", "sceHttpAddExtraHeader", "sceHttpSetRedirectCallback",
             "sceHttpAbortRequest", "sceHttpDeleteTemplate", "sceHttpDeleteConnection", "sceHttpDeleteRequest"});
  for (const char* name : {"sceHttpCreateTemplate", "sceHttpCreateConnectionWithURL", "sceHttpCreateRequestWithURL"}) {
    r.bind("sceHttp", name, new_http_id(name));
  }
  // These depend on a server's answer, which never comes offline, so all five fail with the same
  // code.
  for (const char* name : {"sceHttpSendRequest", "sceHttpReadData", "sceHttpGetStatusCode", "sceHttpGetContentLength",
                           "sceHttpGetAllHeader"}) {
    r.bind("sceHttp", name, answering(name, kHttpFailed));
  }
  r.bind("sceHttp", "sceHttpGetNetworkPspError", offline::http_get_network_psp_error);
  // Stays in force with host networking on: register_net_infra rebinds sceHttpGetNetworkPspError
  // but not this one.
  r.bind("sceHttp", "sceHttpsGetSslError", offline::https_get_ssl_error);

  // From here to the end of the function nothing is rebound later: the sceSsl and sceUtility
  // answers are the same in both modes.
  bind_zero(r, "sceSsl", {"sceSslInit", "sceSslEnd"});
  bind_zero(r, "sceUtility", {"sceUtilityLoadNetModule", "sceUtilityUnloadNetModule"});
  r.bind("sceUtility", "sceUtilityHtmlViewerInitStart", offline::html_viewer_init_start);
  r.bind("sceUtility", "sceUtilityHtmlViewerUpdate", offline::html_viewer_update);
  r.bind("sceUtility", "sceUtilityHtmlViewerGetStatus", offline::html_viewer_get_status);
  r.bind("sceUtility", "sceUtilityHtmlViewerShutdownStart", offline::html_viewer_shutdown_start);
}

// Later bindings replace the offline ones; the names only the offline table
// binds keep their offline answers. The host's socket interface needs no
// start-up call here.
void register_net_infra(HleRegistrar& r) {
  // Leaves before the first bind, so the offline table stays whole. Names bound only below, such
  // as sceNetInetInetAton and the three of sceParseUri, then get no handler from this file.
  if (!host_networking_enabled()) return;
  // Written whether or not the trace is on. env_name gives the variable's full name, as the user
  // has to set it.
  std::cerr << "[net] infrastructure networking through the host (" << env_name("NET_OFFLINE")
            << "=1 turns it off)" << std::endl;

  // The answer is 0 as before; bound this way, the call ends in finish_net_call and so appears in
  // the trace.
  bind_success(r, "sceNetInet", 0, {"sceNetInetInit", "sceNetInetTerm"});
  r.bind("sceNetInet", "sceNetInetSocket", infra::inet_socket);
  r.bind("sceNetInet", "sceNetInetClose", infra::inet_close);
  r.bind("sceNetInet", "sceNetInetCloseWithRST", infra::inet_close_with_rst);
  r.bind("sceNetInet", "sceNetInetBind", infra::inet_bind);
  r.bind("sceNetInet", "sceNetInetListen", infra::inet_listen);
  r.bind("sceNetInet", "sceNetInetAccept", infra::inet_accept);
  r.bind("sceNetInet", "sceNetInetConnect", infra::inet_connect);
  r.bind("sceNetInet", "sceNetInetSend", infra::inet_send);
  r.bind("sceNetInet", "sceNetInetSendto", infra::inet_sendto);
  r.bind("sceNetInet", "sceNetInetRecv", infra::inet_recv);
  r.bind("sceNetInet", "sceNetInetRecvfrom", infra::inet_recvfrom);
  r.bind("sceNetInet", "sceNetInetShutdown", infra::inet_shutdown);
  r.bind("sceNetInet", "sceNetInetSetsockopt", infra::inet_setsockopt);
  r.bind("sceNetInet", "sceNetInetGetsockopt", infra::inet_getsockopt);
  // One factory makes both handlers: false gives the one for the socket's own address, true the
  // one for its peer's.
  r.bind("sceNetInet", "sceNetInetGetsockname", infra::inet_socket_address(false));
  r.bind("sceNetInet", "sceNetInetGetpeername", infra::inet_socket_address(true));
  r.bind("sceNetInet", "sceNetInetSelect", infra::inet_select);
  r.bind("sceNetInet", "sceNetInetGetErrno", infra::inet_get_errno);
  r.bind("sceNetInet", "sceNetInetGetPspError", infra::inet_get_psp_error);
  r.bind("sceNetInet", "sceNetInetInetAton", infra::inet_aton);

  // The trace shows two argument words for both names, whatever number each really takes.
  bind_success(r, "sceNetApctl", 2, {"sceNetApctlInit", "sceNetApctlTerm"});
  r.bind("sceNetApctl", "sceNetApctlAddHandler", infra::apctl_add_handler);
  r.bind("sceNetApctl", "sceNetApctlDelHandler", infra::apctl_del_handler);
  r.bind("sceNetApctl", "sceNetApctlConnect", infra::apctl_connect);
  r.bind("sceNetApctl", "sceNetApctlDisconnect", infra::apctl_disconnect);
  r.bind("sceNetApctl", "sceNetApctlGetState", infra::apctl_get_state);
  r.bind("sceNetApctl", "sceNetApctlGetInfo", infra::apctl_get_info);

  // Deleting can stay a bare success: InetState holds only a counter for resolver ids, with no
  // entry for each resolver that would have to go.
  bind_success(r, "sceNetResolver", 1, {"sceNetResolverInit", "sceNetResolverTerm", "sceNetResolverDelete"});
  r.bind("sceNetResolver", "sceNetResolverCreate", infra::resolver_create);
  r.bind("sceNetResolver", "sceNetResolverStartNtoA", infra::resolver_start_ntoa);

  // Nothing passed to these calls is kept: a timeout or a redirect callback set here is answered
  // with 0 and goes no further. Compared with the offline list, sceHttpAddExtraHeader and the
  // three delete calls are absent because they get handlers of their own below, and the last three
  // names are new.
  bind_success(r, "sceHttp", 2,
               {"sceHttpInit", "sceHttpEnd", "sceHttpsInit", "sceHttpsEnd", "sceHttpsLoadDefaultCert",
                "sceHttpSetMallocFunction", "sceHttpSaveSystemCookie", "sceHttpLoadSystemCookie",
                "sceHttpSetRecvTimeOut", "sceHttpSetSendTimeOut", "sceHttpSetConnectTimeOut", "sceHttpDisableCookie",
                "sceHttpDisableCache", "sceHttpDisableAuth", "sceHttpSetRedirectCallback", "sceHttpAbortRequest",
                "sceHttpSetResolveTimeOut", "sceHttpsEnableOption", "sceHttpsDisableOption"});

  r.bind("sceParseUri", "sceUriParse", uri_parse);
  r.bind("sceParseUri", "sceUriBuild", uri_build);
  r.bind("sceParseUri", "sceUriEscape", uri_escape);

  // The three calls build on each other: an HttpObject is a template, a connection or a request
  // (kind 0, 1 or 2), and parent is 0 only for a template.
  r.bind("sceHttp", "sceHttpCreateTemplate", infra::http_create_template);
  r.bind("sceHttp", "sceHttpCreateConnectionWithURL", infra::http_create_connection);
  r.bind("sceHttp", "sceHttpCreateRequestWithURL", infra::http_create_request);
  // Each name gets a handler made for it, so the three calls stay apart in what they are told to
  // delete.
  for (const char* name : {"sceHttpDeleteTemplate", "sceHttpDeleteConnection", "sceHttpDeleteRequest"}) {
    r.bind("sceHttp", name, infra::http_delete(name));
  }
  r.bind("sceHttp", "sceHttpAddExtraHeader", infra::http_add_extra_header);

  // The five calls bound from here are exactly those that fail with kHttpFailed offline. They have
  // to change together, or a request that was really sent would meet a fixed failure when its
  // result is read.
  r.bind("sceHttp", "sceHttpSendRequest", infra::http_send_request);
  r.bind("sceHttp", "sceHttpGetStatusCode", infra::http_get_status_code);
  r.bind("sceHttp", "sceHttpGetContentLength", infra::http_get_content_length);
  r.bind("sceHttp", "sceHttpReadData", infra::http_read_data);
  r.bind("sceHttp", "sceHttpGetAllHeader", infra::http_get_all_header);

  r.bind("sceHttp", "sceHttpGetNetworkPspError", infra::http_get_network_psp_error);
}

// Resets the state of both layers without asking which one is in use. The inet part closes the
// guest's host sockets and the capture file, so no network call may be using them at that moment.
void reset_net_state() {
  reset_offline_net_state();
  reset_inet_state();
  reset_resolver_services();
  // http_request_limits returns a reference, so this assignment puts the shared limits back to
  // their defaults.
  http_request_limits() = HttpLimits{};
}

}  // namespace velmora
