/* Host name lookups from the guest's side with host networking: resolver ids
 * handed out only where asked, "localhost" resolved to 127.0.0.1 in the
 * PSP's in_addr byte order, and a name that cannot be resolved failing
 * without touching the address. */
#include "psp.h"

IMPORT_MODULE("sceNetResolver");
IMPORT_FUNC("sceNetResolver", sceNetResolverCreate);
IMPORT_FUNC("sceNetResolver", sceNetResolverStartNtoA);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);

int sceNetResolverCreate(int* id, void* buffer, u32 size);
int sceNetResolverStartNtoA(int id, const char* host, u32* address, u32 timeout, int retries);

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  int id = 0;
  const int without = sceNetResolverCreate(0, 0, 0);
  const int with = sceNetResolverCreate(&id, 0, 0);
  sceKernelPrintf("create %d %d id %d\n", without, with, id);

  u32 address = 0xAAAAAAAA;
  const int found = sceNetResolverStartNtoA(id, "localhost", &address, 1, 1);
  const u8* bytes = (const u8*)&address;
  sceKernelPrintf("localhost %x address %x\n", found, address);
  sceKernelPrintf("bytes %d.%d\n", bytes[0], bytes[1]);
  sceKernelPrintf("then %d.%d\n", bytes[2], bytes[3]);

  address = 0xAAAAAAAA;
  const int missing = sceNetResolverStartNtoA(id, "", &address, 1, 1);
  sceKernelPrintf("empty %x address %x\n", missing, address);
  return 0;
}
