/* Display-list pieces the kit's 3D GE programs share. Each put function
 * writes its commands at list[n] and answers the next free index. */
#ifndef FARROW_GUEST_GE_LIST_H
#define FARROW_GUEST_GE_LIST_H

#include "psp.h"

#define GE(command, data) (((u32)(command) << 24) | ((u32)(data) & 0xFFFFFF))

/* A float as a GE command's 24 data bits: its top 24 bits. */
static inline u32 ge_float(float f) {
  union {
    float f;
    u32 u;
  } v;
  v.f = f;
  return v.u >> 8;
}

/* The viewport most PSP games use: 480x272 around the centre of the 4096
 * square, depth reversed (65535 near, 0 far), with the screen offset that
 * puts it on the screen. */
static inline int ge_put_screen_viewport(u32* list, int n) {
  list[n++] = GE(0x42, ge_float(240.0f));
  list[n++] = GE(0x43, ge_float(-136.0f));
  list[n++] = GE(0x44, ge_float(-32767.5f));
  list[n++] = GE(0x45, ge_float(2048.0f));
  list[n++] = GE(0x46, ge_float(2048.0f));
  list[n++] = GE(0x47, ge_float(32767.5f));
  list[n++] = GE(0x4C, (2048 - 240) << 4);
  list[n++] = GE(0x4D, (2048 - 136) << 4);
  return n;
}

/* The projection: 90 degrees high, 480:272, near 0.5, far 100. */
static inline int ge_put_perspective(u32* list, int n) {
  const float f = 1.0f, aspect = 480.0f / 272.0f, near = 0.5f, far = 100.0f;
  const float p[16] = {f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1.0f,
                       0, 0, 2.0f * far * near / (near - far), 0};
  list[n++] = GE(0x3E, 0);
  for (int i = 0; i < 16; ++i) list[n++] = GE(0x3F, ge_float(p[i]));
  return n;
}

/* A 4x3 matrix: the select command, then the twelve values through the data
 * command. */
static inline int ge_put_4x3(u32* list, int n, u32 select, u32 data, const float* m) {
  list[n++] = GE(select, 0);
  for (int i = 0; i < 12; ++i) list[n++] = GE(data, ge_float(m[i]));
  return n;
}

#endif
