/* The network functions from the guest's side on a system without network:
 * sockets and access-point handlers numbered on their own, a connect that
 * fails with its errno, the local address of a socket, the address
 * conversions, a lookup and an HTTP request that fail, and the HTML viewer's
 * statuses. */
#include "psp.h"

/* Runs each group of network calls once in a fixed order and prints what comes back, so the
   printed text is the whole result of the program. Later steps lean on earlier ones: the sockets
   made in the first loop serve the connect and the name query, the word from the address
   conversion feeds the conversion back to text, and each HTTP id is passed to the next call.
   Output variables are mostly preset to recognisable values, so that the print shows whether a
   call wrote them. No result stops the run; after a failure the next call still goes ahead. */
IMPORT_MODULE("sceNetInet");
IMPORT_FUNC("sceNetInet", sceNetInetInit);
IMPORT_FUNC("sceNetInet", sceNetInetSocket);
IMPORT_FUNC("sceNetInet", sceNetInetConnect);
IMPORT_FUNC("sceNetInet", sceNetInetGetErrno);
IMPORT_FUNC("sceNetInet", sceNetInetGetPspError);
IMPORT_FUNC("sceNetInet", sceNetInetGetsockname);
IMPORT_FUNC("sceNetInet", sceNetInetInetAddr);
IMPORT_FUNC("sceNetInet", sceNetInetInetNtop);
IMPORT_MODULE("sceNetApctl");
IMPORT_FUNC("sceNetApctl", sceNetApctlAddHandler);
IMPORT_FUNC("sceNetApctl", sceNetApctlGetState);
IMPORT_MODULE("sceNetResolver");
IMPORT_FUNC("sceNetResolver", sceNetResolverCreate);
IMPORT_FUNC("sceNetResolver", sceNetResolverStartNtoA);
IMPORT_MODULE("sceHttp");
IMPORT_FUNC("sceHttp", sceHttpCreateTemplate);
IMPORT_FUNC("sceHttp", sceHttpCreateConnectionWithURL);
IMPORT_FUNC("sceHttp", sceHttpCreateRequestWithURL);
IMPORT_FUNC("sceHttp", sceHttpSendRequest);
IMPORT_MODULE("sceUtility");
IMPORT_FUNC("sceUtility", sceUtilityHtmlViewerInitStart);
IMPORT_FUNC("sceUtility", sceUtilityHtmlViewerGetStatus);
IMPORT_FUNC("sceUtility", sceUtilityHtmlViewerShutdownStart);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

int sceNetInetInit(void);
int sceNetInetSocket(int domain, int type, int protocol);
int sceNetInetConnect(int socket, const void* address, u32 length);
int sceNetInetGetErrno(void);
int sceNetInetGetPspError(void);
int sceNetInetGetsockname(int socket, void* address, u32* length);
u32 sceNetInetInetAddr(const char* text);
const char* sceNetInetInetNtop(int family, const void* address, char* text, u32 size);
int sceNetApctlAddHandler(void* handler, void* argument);
int sceNetApctlGetState(int* state);
int sceNetResolverCreate(int* id, void* buffer, u32 size);
int sceNetResolverStartNtoA(int id, const char* host, u32* address, u32 timeout, int retries);
int sceHttpCreateTemplate(const char* agent, int version, int proxy);
int sceHttpCreateConnectionWithURL(int template_id, const char* url, int keep_alive);
int sceHttpCreateRequestWithURL(int connection, int method, const char* url, u32 length_low, u32 length_high);
int sceHttpSendRequest(int request, const void* data, u32 size);
int sceUtilityHtmlViewerInitStart(void* params);
int sceUtilityHtmlViewerGetStatus(void);
int sceUtilityHtmlViewerShutdownStart(void);

/* The fifth arguments of the lookup and the request go on the stack, not in
 * t0; the offline answers read neither. */
static u32 viewer_params[64];

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  sceKernelPrintf("init %x\n", sceNetInetInit());
  /* Read before any connect, as the baseline for the values printed after the failures below. */
  sceKernelPrintf("psp error before %x\n", sceNetInetGetPspError());
  /* Creating one socket and one handler in each pass shows whether the two kinds of id share a
     counter: with a shared one the numbers would interleave. */
  for (int i = 0; i < 3; ++i) {
    const int socket = sceNetInetSocket(2, 1, 0);
    sceKernelPrintf("socket %d handler %d\n", socket, sceNetApctlAddHandler(0, 0));
  }
  u8 address[16] = {16, 2, 0, 80, 127, 0, 0, 1};
  for (int i = 0; i < 2; ++i) {
    const int connected = sceNetInetConnect(1, address, sizeof address);
    /* Both error values go into locals first, because C leaves the order of evaluating call
       arguments open and they must be read after the connect. */
    const int error = sceNetInetGetErrno();
    const int psp_error = sceNetInetGetPspError();
    sceKernelPrintf("connect %d errno %d psp error %x\n", connected, error, psp_error);
  }
  /* With every byte set to 0xEE, a zero found below must have been written by the call. */
  memset(address, 0xEE, sizeof address);
  u32 length = 0;
  const int named = sceNetInetGetsockname(1, address, &length);
  static const u8 zeros[12];
  sceKernelPrintf("sockname %d length %d\n", named, (int)length);
  /* The last value is 1 only if bytes 2 to 15 are all zero: port, address and padding. */
  sceKernelPrintf("sockname bytes %d %d zeros %d\n", address[0], address[1], memcmp(address + 4, zeros, 12) == 0 &&
                  address[2] == 0 && address[3] == 0);

  const u32 word = sceNetInetInetAddr("192.168.0.1");
  /* "1.2.3" has three parts instead of four, to show the answer for malformed text. */
  sceKernelPrintf("addr %x bad %x\n", word, sceNetInetInetAddr("1.2.3"));
  char text[16];
  const char* written = sceNetInetInetNtop(2, &word, text, sizeof text);
  const int too_small = sceNetInetInetNtop(2, &word, text, 11) == 0;
  sceKernelPrintf("ntop %s %d\n", written == text ? text : "(none)", too_small);

  /* Starts at 7 so that a state stored by the call can be told from an untouched variable. */
  int state = 7;
  const int got_state = sceNetApctlGetState(&state);
  sceKernelPrintf("apctl state %d %d\n", got_state, state);
  int resolver = 0;
  u32 resolved = 0;
  const int created = sceNetResolverCreate(&resolver, 0, 0);
  const int lookup = sceNetResolverStartNtoA(resolver, "example.org", &resolved, 1, 1);
  sceKernelPrintf("resolver %d id %d lookup %x\n", created, resolver, lookup);

  const int template_id = sceHttpCreateTemplate("agent", 1, 0);
  const int connection = sceHttpCreateConnectionWithURL(template_id, "http://example.org/", 0);
  const int request = sceHttpCreateRequestWithURL(connection, 0, "http://example.org/", 0, 0);
  sceKernelPrintf("http %d %d %d\n", template_id, connection, request);
  sceKernelPrintf("http send %x\n", sceHttpSendRequest(request, 0, 0));

  sceKernelPrintf("viewer start %x\n", sceUtilityHtmlViewerInitStart(viewer_params));
  for (int i = 0; i < 4; ++i) sceKernelPrintf("viewer status %d\n", sceUtilityHtmlViewerGetStatus());
  /* The viewer has not been shut down yet, so this shows the answer to a second start. */
  sceKernelPrintf("viewer start again %x\n", sceUtilityHtmlViewerInitStart(viewer_params));
  sceUtilityHtmlViewerShutdownStart();
  /* Two reads show the status straight after the shutdown request and the one that follows it. */
  for (int i = 0; i < 2; ++i) sceKernelPrintf("viewer status %d\n", sceUtilityHtmlViewerGetStatus());
  return 0;
}
