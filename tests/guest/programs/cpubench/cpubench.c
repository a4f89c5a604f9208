/*
 * A CPU-heavy guest program: CRC-32 over a buffer, integer multiply and
 * divide, and a single-precision float loop. It prints one checksum line and
 * exits. The same source builds as a host program (guest_cpubench_native) so
 * that the interpreter's speed can be set against native speed; both print
 * the same line.
 */
#ifdef FARROW_GUEST
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }
#else
#include "../../include/host_twin.h"
#endif

enum { kBufferBytes = 16384, kCrcRounds = 16, kIntegerSteps = 200000, kFloatSteps = 200000 };

static u32 crc_table[256];
static u8 buffer[kBufferBytes];

static void make_crc_table(void) {
  for (u32 n = 0; n < 256; ++n) {
    u32 c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[n] = c;
  }
}

static u32 crc32(u32 crc, const u8* data, u32 size) {
  crc = ~crc;
  for (u32 i = 0; i < size; ++i) crc = crc_table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

static u32 crc_part(void) {
  u32 state = 12345;
  for (u32 i = 0; i < kBufferBytes; ++i) {
    state = state * 1103515245u + 12345u;
    buffer[i] = (u8)(state >> 16);
  }
  u32 crc = 0;
  for (int round = 0; round < kCrcRounds; ++round) {
    crc = crc32(crc, buffer, kBufferBytes);
    buffer[round] ^= (u8)crc;
  }
  return crc;
}

static u32 integer_part(void) {
  u32 a = 0x12345678u;
  s32 b = -987654321;
  u32 sum = 0;
  for (u32 i = 1; i <= kIntegerSteps; ++i) {
    a = a * 2654435761u + i;
    u32 divisor = (i & 0xFFF) + 3;
    sum += a / divisor + a % divisor;
    b = (s32)((u32)b * 31u + i);
    s32 signed_divisor = (s32)(i % 97) - 48;
    if (signed_divisor == 0 || signed_divisor == -1) signed_divisor = 7;
    sum ^= (u32)(b / signed_divisor) + (u32)(b % signed_divisor);
  }
  return sum;
}

static u32 float_part(void) {
  float x = 0.5f;
  float acc = 0.0f;
  for (u32 i = 0; i < kFloatSteps; ++i) {
    x = x * 3.75f * (1.0f - x);
    acc += x / (1.0f + (float)(i & 255));
    if (acc > 1000.0f) acc -= 1000.0f;
  }
  u32 bits;
  memcpy(&bits, &acc, sizeof bits);
  s32 truncated = (s32)(acc * 1000.0f);
  return bits ^ (u32)truncated;
}

int main(void) {
  make_crc_table();
  u32 crc = crc_part();
  u32 integer = integer_part();
  u32 floating = float_part();
  char text[11];
  print("cpubench crc ");
  print(format_hex_u32(text, crc));
  print(" int ");
  print(format_hex_u32(text, integer));
  print(" float ");
  print(format_hex_u32(text, floating));
  print(" checksum ");
  print(format_hex_u32(text, crc ^ integer ^ floating));
  print("\n");
  return 0;
}
