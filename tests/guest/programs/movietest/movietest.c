/* A movie played through sceMpeg from the guest's side: disc0:/movie.pmf is
 * read through a ring of packets whose callback fills them with sceIoRead;
 * every video access unit is decoded into VRAM (RGBA 8888, frame width
 * 512) and every ATRAC3plus frame into samples until the stream has no unit
 * left, then the pictures still inside the decoder are taken out. The
 * program prints the stream's offset and size, the stream handles, a line
 * per picture, the counts and a checksum of the last picture. */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoOpen);
IMPORT_FUNC("IoFileMgrForUser", sceIoRead);
IMPORT_FUNC("IoFileMgrForUser", sceIoClose);
IMPORT_MODULE("SysMemUserForUser");
IMPORT_FUNC("SysMemUserForUser", sceKernelPrintf);
IMPORT_MODULE("sceMpeg");
IMPORT_FUNC("sceMpeg", sceMpegInit);
IMPORT_FUNC("sceMpeg", sceMpegFinish);
IMPORT_FUNC("sceMpeg", sceMpegQueryMemSize);
IMPORT_FUNC("sceMpeg", sceMpegRingbufferQueryMemSize);
IMPORT_FUNC("sceMpeg", sceMpegRingbufferDestruct);
IMPORT_FUNC("sceMpeg", sceMpegRingbufferAvailableSize);
IMPORT_FUNC("sceMpeg", sceMpegRingbufferPut);
IMPORT_FUNC("sceMpeg", sceMpegDelete);
IMPORT_FUNC("sceMpeg", sceMpegQueryStreamOffset);
IMPORT_FUNC("sceMpeg", sceMpegQueryStreamSize);
IMPORT_FUNC("sceMpeg", sceMpegRegistStream);
IMPORT_FUNC("sceMpeg", sceMpegMallocAvcEsBuf);
IMPORT_FUNC("sceMpeg", sceMpegFreeAvcEsBuf);
IMPORT_FUNC("sceMpeg", sceMpegInitAu);
IMPORT_FUNC("sceMpeg", sceMpegGetAvcAu);
IMPORT_FUNC("sceMpeg", sceMpegGetAtracAu);
IMPORT_FUNC("sceMpeg", sceMpegAvcDecodeMode);
IMPORT_FUNC("sceMpeg", sceMpegAvcDecodeStop);
IMPORT_FUNC("sceMpeg", sceMpegAtracDecode);

int sceIoOpen(const char* path, int flags, int mode);
int sceIoRead(int fd, void* data, u32 size);
int sceIoClose(int fd);
int sceMpegInit(void);
int sceMpegFinish(void);
int sceMpegQueryMemSize(int mode);
int sceMpegRingbufferQueryMemSize(int packets);
int sceMpegRingbufferDestruct(void* ring);
int sceMpegRingbufferAvailableSize(void* ring);
int sceMpegRingbufferPut(void* ring, int packets, int available);
int sceMpegDelete(u32* handle);
int sceMpegQueryStreamOffset(u32* handle, const void* header, u32* offset);
int sceMpegQueryStreamSize(const void* header, u32* size);
u32 sceMpegRegistStream(u32* handle, int type, int number);
int sceMpegMallocAvcEsBuf(u32* handle);
int sceMpegFreeAvcEsBuf(u32* handle, int buffer);
int sceMpegInitAu(u32* handle, int buffer, u32* au);
int sceMpegGetAvcAu(u32* handle, u32 stream, u32* au, int* attribute);
int sceMpegGetAtracAu(u32* handle, u32 stream, u32* au, int* attribute);
int sceMpegAvcDecodeMode(u32* handle, const int* mode);
int sceMpegAvcDecodeStop(u32* handle, int frame_width, const u32* destination, int* got);
int sceMpegAtracDecode(u32* handle, u32* au, void* samples, int init);

/* mpeg_calls.S */
int mpeg_ring_construct(void* ring, int packets, void* data, int size, int (*callback)(void*, int, void*),
                        void* argument);
int mpeg_create(u32* handle, void* work, int work_size, void* ring, int frame_width, int mode, int ddr_top);
int mpeg_avc_decode(u32* handle, u32* au, int frame_width, const u32* destination, int* got);

#define RING_PACKETS 4
/* Size in bytes of one ring packet, and also of the header read at the start of the file. */
#define PACKET 2048
#define FRAME_WIDTH 512
#define VRAM 0x04000000u

/* Shared with fill_ring, which reads on from wherever the last read stopped. The file must stay
   open as long as the ring may call back. */
static int fd = -1;
static u8 header[PACKET] __attribute__((aligned(64)));
static u8 ring_data[RING_PACKETS * PACKET] __attribute__((aligned(64)));
static u32 ring[16];
static u8 work[0x10000] __attribute__((aligned(64)));
static u32 handle;
static u32 video_au[6];
static u32 audio_au[6];
static short samples[4096] __attribute__((aligned(64)));
/* The decode calls take a pointer to the frame address rather than the address itself, so it needs
   a variable to live in. */
static const u32 destination = VRAM;
static const int decode_mode[2] = {-1, 3};

/* Fills packets of the ring from the movie file; answers the packets written. */
static int fill_ring(void* data, int packets, void* argument) {
  (void)argument;
  /* Main has already read the header packet, so the first call continues at byte 2048. */
  const int got = sceIoRead(fd, data, (u32)packets * PACKET);
  /* Errors are returned undivided, because dividing -1 by 2048 would give 0 and look like the end
     of the file. Otherwise a partial packet is dropped: 5000 bytes count as 2 packets, and 0 bytes
     as none. */
  return got < 0 ? got : got / PACKET;
}

static u32 picture_checksum(void) {
  /* Volatile, as the decoder writes this memory without the compiler knowing. */
  const volatile u32* pixels = (const volatile u32*)VRAM;
  u32 s = 0;
  for (int y = 0; y < 272; ++y) {
    /* Rows are 512 pixels apart but only 480 are visible, so row 1 starts at index 512 and the 32
       pixels after each row are left out. Multiplying by 31 makes the sum depend on the order of
       the pixels; it wraps at 32 bits. */
    for (int x = 0; x < 480; ++x) s = s * 31 + pixels[y * FRAME_WIDTH + x];
  }
  return s;
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  char hex[11];
  fd = sceIoOpen("disc0:/movie.pmf", 1, 0);
  /* A failed open skips the read. A short read is refused too, since the stream queries below work
     on the whole header. */
  if (fd < 0 || sceIoRead(fd, header, PACKET) != PACKET) {
    sceKernelPrintf("cannot read the movie\n");
    return 1;
  }
  sceMpegInit();
  sceKernelPrintf("mem size %s\n", format_hex_u32(hex, (u32)sceMpegQueryMemSize(0)));
  const int ring_size = sceMpegRingbufferQueryMemSize(RING_PACKETS);
  sceKernelPrintf("ring size %d\n", ring_size);
  sceKernelPrintf("construct %d\n", mpeg_ring_construct(ring, RING_PACKETS, ring_data, ring_size, fill_ring, 0));
  sceKernelPrintf("create %d\n", mpeg_create(&handle, work, sizeof work, ring, FRAME_WIDTH, 0, 0));
  u32 offset = 0;
  u32 size = 0;
  sceKernelPrintf("offset %d %d\n", sceMpegQueryStreamOffset(&handle, header, &offset), offset);
  sceKernelPrintf("size %d %d\n", sceMpegQueryStreamSize(header, &size), size);
  const u32 video = sceMpegRegistStream(&handle, 0, 0);
  const u32 audio = sceMpegRegistStream(&handle, 1, 0);
  /* A second buffer, because both formatted strings must exist during the same print. */
  char hex2[11];
  /* Printed relative to the work area, so the line does not depend on where the program was
     loaded. */
  sceKernelPrintf("streams %s %s\n", format_hex_u32(hex, video - (u32)work), format_hex_u32(hex2, audio - (u32)work));
  const int es = sceMpegMallocAvcEsBuf(&handle);
  sceMpegInitAu(&handle, es, video_au);
  sceMpegInitAu(&handle, es, audio_au);
  sceKernelPrintf("mode %d\n", sceMpegAvcDecodeMode(&handle, decode_mode));

  int pictures = 0;
  int decoded_audio = 0;
  int units = 0;
  /* Each round tops up the ring, then takes at most one video unit and one audio frame. The limit
     of 1000 ends the program even if the stream never reports its end. */
  for (int round = 0; round < 1000; ++round) {
    const int available = sceMpegRingbufferAvailableSize(ring);
    /* With no free packet the callback has no work, so the put is skipped and counts as 0. */
    const int put = available > 0 ? sceMpegRingbufferPut(ring, available, available) : 0;
    if (put < 0) {
      sceKernelPrintf("put failed %s\n", format_hex_u32(hex, (u32)put));
      break;
    }
    int progress = 0;
    int attribute = -1;
    /* A result other than 0 means that no unit was taken this round, which is not treated as an
       error: the next round may bring the packets it needs. */
    if (sceMpegGetAvcAu(&handle, video, video_au, &attribute) == 0) {
      progress = 1;
      ++units;
      int got = 0;
      mpeg_avc_decode(&handle, video_au, FRAME_WIDTH, &destination, &got);
      /* The decoder can accept a unit without giving out a picture yet, so units and pictures are
         counted apart. */
      if (got) sceKernelPrintf("picture %d\n", ++pictures);
    }
    if (sceMpegGetAtracAu(&handle, audio, audio_au, &attribute) == 0) {
      progress = 1;
      if (sceMpegAtracDecode(&handle, audio_au, samples, 1) == 0) ++decoded_audio;
    }
    /* The stream is over when there was room in the ring, nothing came from the file and neither
       stream had a unit. A put of 0 alone is not enough, since packets read earlier may still hold
       units. */
    if (!progress && available > 0 && put == 0) break;
  }
  /* Takes out the pictures the decoder kept back, one a call, until it reports none. This has to
     precede the checksum, which covers the last picture written to VRAM. */
  for (int i = 0; i < 16; ++i) {
    int got = 0;
    sceMpegAvcDecodeStop(&handle, FRAME_WIDTH, &destination, &got);
    if (!got) break;
    sceKernelPrintf("picture %d\n", ++pictures);
  }
  sceKernelPrintf("units %d pictures %d audio %d\n", units, pictures, decoded_audio);
  sceKernelPrintf("checksum %s\n", format_hex_u32(hex, picture_checksum()));
  /* The buffer goes back while the handle still exists. The ring is destructed after the handle
     that was created with it, and the file closes once nothing can call fill_ring. */
  sceMpegFreeAvcEsBuf(&handle, es);
  sceKernelPrintf("delete %d\n", sceMpegDelete(&handle));
  sceMpegRingbufferDestruct(ring);
  sceMpegFinish();
  sceIoClose(fd);
  sceKernelPrintf("done\n");
  return 0;
}
