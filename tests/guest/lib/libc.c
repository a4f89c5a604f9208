/* The few freestanding C library functions the guest programs use. The
 * compiler may also emit calls to memcpy and memset for copies and clears. */
#include "psp.h"

void* memcpy(void* destination, const void* source, size_t size) {
  u8* out = destination;
  const u8* in = source;
  while (size--) *out++ = *in++;
  return destination;
}

void* memset(void* destination, int value, size_t size) {
  u8* out = destination;
  while (size--) *out++ = (u8)value;
  return destination;
}

int memcmp(const void* left, const void* right, size_t size) {
  const u8* a = left;
  const u8* b = right;
  for (; size; --size, ++a, ++b) {
    if (*a != *b) return *a < *b ? -1 : 1;
  }
  return 0;
}

size_t strlen(const char* text) {
  size_t length = 0;
  while (text[length]) ++length;
  return length;
}

char* format_hex_u32(char* text, u32 value) {
  static const char digits[] = "0123456789ABCDEF";
  text[0] = '0';
  text[1] = 'x';
  for (int i = 0; i < 8; ++i) text[2 + i] = digits[(value >> (28 - 4 * i)) & 15];
  text[10] = 0;
  return text;
}
