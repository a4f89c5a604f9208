/* An HTTP request from the guest's side: the URL comes from ms0:/url.txt, a
 * template with the program's own user agent, a connection and a request
 * are made, the request is sent, and the status and body are printed. */
#include "psp.h"

/* Runs the request as one straight chain in main, where from the template on each step takes the
   id that the one before it returned. Results are printed rather than acted on, except that a
   missing URL file ends the run early and the body is read only after a send that answered 0. Both
   static buffers keep their last byte for a terminator, as their text is used as C strings. */
IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoOpen);
IMPORT_FUNC("IoFileMgrForUser", sceIoRead);
IMPORT_FUNC("IoFileMgrForUser", sceIoClose);
IMPORT_MODULE("sceHttp");
IMPORT_FUNC("sceHttp", sceHttpInit);
IMPORT_FUNC("sceHttp", sceHttpCreateTemplate);
IMPORT_FUNC("sceHttp", sceHttpCreateConnectionWithURL);
IMPORT_FUNC("sceHttp", sceHttpCreateRequestWithURL);
IMPORT_FUNC("sceHttp", sceHttpSendRequest);
IMPORT_FUNC("sceHttp", sceHttpGetStatusCode);
IMPORT_FUNC("sceHttp", sceHttpReadData);
IMPORT_FUNC("sceHttp", sceHttpDeleteRequest);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

int sceIoOpen(const char* path, int flags, int mode);
int sceIoRead(int fd, void* data, u32 size);
int sceIoClose(int fd);
int sceHttpInit(u32 pool_size);
int sceHttpCreateTemplate(const char* agent, int version, int proxy);
int sceHttpCreateConnectionWithURL(int template_id, const char* url, int keep_alive);
int sceHttpCreateRequestWithURL(int connection_id, int method, const char* url, u32 length_low, u32 length_high);
int sceHttpSendRequest(int request_id, const void* body, u32 size);
int sceHttpGetStatusCode(int request_id, int* status);
int sceHttpReadData(int request_id, void* buffer, u32 size);
int sceHttpDeleteRequest(int request_id);

static char url[512];
static char body[512];

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  const int fd = sceIoOpen("ms0:/url.txt", 1, 0);
  if (fd < 0) {
    sceKernelPrintf("no url %x\n", fd);
    return 0;
  }
  /* At most 511 bytes are read, which leaves url[511] for the terminator even when the file fills
     the buffer. */
  int length = sceIoRead(fd, url, sizeof url - 1);
  sceIoClose(fd);
  while (length > 0 && (url[length - 1] == '\n' || url[length - 1] == '\r')) --length;
  /* Ends the string after the trimmed line breaks: 12 bytes ending in CR and LF leave length 10,
     so url[10] becomes 0. A failed read gives a negative length, which skips the trimming and
     leaves an empty URL. */
  url[length < 0 ? 0 : length] = 0;

  sceKernelPrintf("init %x\n", sceHttpInit(0x20000));
  const int template_id = sceHttpCreateTemplate("FarrowKit/1.0", 1, 0);
  const int connection = sceHttpCreateConnectionWithURL(template_id, url, 0);
  const int request = sceHttpCreateRequestWithURL(connection, 0, url, 0, 0);
  sceKernelPrintf("ids %d %d %d\n", template_id, connection, request);
  const int sent = sceHttpSendRequest(request, 0, 0);
  sceKernelPrintf("send %x\n", sent);
  if (sent == 0) {
    int status = 0;
    sceKernelPrintf("status %x %d\n", sceHttpGetStatusCode(request, &status), status);
    /* One read of at most 511 bytes, so a longer body is printed cut off. A negative result is
       printed as the count, beside an empty string. */
    const int read = sceHttpReadData(request, body, sizeof body - 1);
    body[read < 0 ? 0 : read] = 0;
    sceKernelPrintf("body %d %s\n", read, body);
  }
  sceKernelPrintf("delete %x\n", sceHttpDeleteRequest(request));
  return 0;
}
