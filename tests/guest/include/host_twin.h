/*
 * The host side of a guest-kit program that also builds as its host twin:
 * the kit's integer types, print() to standard output and the kit's hex
 * formatter. No include guard: the interpreter benchmark includes several
 * programs into one file, each in a namespace of its own, and each needs its
 * own print().
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
typedef uint32_t u32;
typedef int32_t s32;
typedef uint8_t u8;
static void print(const char* text) { fputs(text, stdout); }
static char* format_hex_u32(char* text, u32 value) {
  snprintf(text, 11, "0x%08X", (unsigned)value);
  return text;
}
