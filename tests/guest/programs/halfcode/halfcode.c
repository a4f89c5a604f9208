/* Run-time code generation with half floats, the way games build small VFPU
 * routines: each float is converted to a half float by the common fast
 * routine (mask, scale by 2^-112, round by adding to the bits, clamp, shift),
 * then VFPU code that loads every half with vfim.s and stores it as a single
 * is written into a buffer, the data cache is written back and the
 * instruction cache invalidated over it, and the buffer is called. The same
 * buffer is rewritten with other values and lengths and called again, twice
 * per generation. Every step prints hex words.
 *
 * Built for the host as well: there the generated code's work is done by the
 * compiler's own half-precision conversion, so both builds print the same
 * lines. */
#ifdef FARROW_GUEST
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);
IMPORT_MODULE("UtilsForUser");
IMPORT_FUNC("UtilsForUser", sceKernelDcacheWritebackRange);
IMPORT_FUNC("UtilsForUser", sceKernelIcacheInvalidateRange);

void sceKernelDcacheWritebackRange(const void* address, u32 size);
void sceKernelIcacheInvalidateRange(const void* address, u32 size);

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }
#else
#include <stdint.h>
#include <stdio.h>
#include <string.h>

typedef uint32_t u32;
typedef uint16_t u16;

static void print(const char* text) { fputs(text, stdout); }
static char* format_hex_u32(char* text, u32 value) {
  snprintf(text, 11, "0x%08X", (unsigned)value);
  return text;
}
#endif

typedef union {
  float f;
  u32 u;
} Bits;

/* Truncates the fraction to what survives the scaling, moves the exponent
 * from the single's bias to the half's with one multiply, rounds by adding
 * half of the half's last place and clamps to infinity. */
static u32 float_to_half_fast(float value) {
  Bits x = {.f = value};
  Bits magic = {.u = 15u << 23};
  const u32 sign = x.u & 0x80000000u;
  x.u ^= sign;
  x.u &= ~0xFFFu;
  x.f *= magic.f;
  x.u += 0x1000;
  if (x.u > (31u << 23)) x.u = 31u << 23;
  return (x.u >> 13) | (sign >> 16);
}

#define MAX_VALUES 8

/* Not const, so that the compiler converts nothing ahead of time. */
static float values[3][MAX_VALUES] = {
    {1.0f, 0.5f, 100.0f, -2.25f, 65504.0f, 0.1f, 3.14159f, -1000.5f},
    {100.0f, 70000.0f, 1e-5f},
    {-0.0f, 6.1035156e-05f, 100.0f, 2048.0f, -65504.0f, 0.333f, 12345.0f, 100.0f},
};
static const u32 counts[3] = {8, 3, 8};

static void print_line(const char* name, u32 a, u32 b) {
  char text[12];
  print(name);
  print(" ");
  print(format_hex_u32(text, a));
  print(" ");
  print(format_hex_u32(text, b));
  print("\n");
}

#ifdef FARROW_GUEST
/* vfim.s S(vt), half; sv.s S(vt), offset(a0); jr ra; nop. */
#define VFIM_S(vt, half) ((55u << 26) | (7u << 23) | ((vt) << 16) | (half))
#define SV_S(vt, offset) ((58u << 26) | (4u << 21) | (((vt)&31) << 16) | (offset) | (((vt) >> 5) & 3))
#define JR_RA 0x03E00008u

static u32 code[2 * MAX_VALUES + 2] __attribute__((aligned(64)));

/* Single registers spread over matrices, columns and rows. */
static const u32 registers[MAX_VALUES] = {0, 5, 10, 15, 49, 98, 92, 127};

static void load_halves(const u32* halves, u32 count, u32* out) {
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    code[n++] = VFIM_S(registers[i], halves[i]);
    code[n++] = SV_S(registers[i], 4 * i);
  }
  code[n++] = JR_RA;
  code[n++] = 0;
  sceKernelDcacheWritebackRange(code, n * 4);
  sceKernelIcacheInvalidateRange(code, n * 4);
  void (*generated)(u32*) = (void (*)(u32*))(void*)code;
  generated(out);
}
#else
static void load_halves(const u32* halves, u32 count, u32* out) {
  for (u32 i = 0; i < count; ++i) {
    const u16 half = (u16)halves[i];
    _Float16 h;
    memcpy(&h, &half, sizeof h);
    Bits x = {.f = (float)h};
    out[i] = x.u;
  }
}
#endif

int main(void) {
  for (u32 g = 0; g < 3; ++g) {
    u32 halves[MAX_VALUES];
    for (u32 i = 0; i < counts[g]; ++i) {
      Bits x = {.f = values[g][i]};
      halves[i] = float_to_half_fast(values[g][i]);
      print_line("half", x.u, halves[i]);
    }
    for (u32 run = 0; run < 2; ++run) {
      u32 out[MAX_VALUES];
      for (u32 i = 0; i < MAX_VALUES; ++i) out[i] = 0xDEADBEEF;
      load_halves(halves, counts[g], out);
      for (u32 i = 0; i < MAX_VALUES; ++i) print_line("vfim", i < counts[g] ? halves[i] : 0xFFFFFFFFu, out[i]);
    }
  }
  print("halfcode done\n");
  return 0;
}
