/*
 * Single-precision particles: gravity, drag, pull between neighbours,
 * bounces off the walls of a box and a kinetic-energy sum, all on the FPU
 * (no VFPU). It prints one checksum line and exits. The same source builds
 * as a host program (guest_particles_native); both print the same line,
 * since every operation is a single IEEE operation on both (no double
 * precision, no fused multiply-add, no library functions).
 */
#ifdef FARROW_GUEST
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }
#else
#include "../../include/host_twin.h"
#endif

enum { kParticles = 256, kSteps = 300, kNeighbours = 3 };

typedef struct Particle {
  float x, y, vx, vy;
  float inverse_mass;
} Particle;

static Particle particles[kParticles];
static u32 random_state = 2024;

static u32 next_random(void) {
  random_state = random_state * 1103515245u + 12345u;
  return random_state >> 9;
}

/* A float in [0, 1) with 12 bits. */
static float unit_random(void) { return (float)(s32)(next_random() & 4095) * (1.0f / 4096.0f); }

static u32 float_bits(float value) {
  u32 bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

static const float kWidth = 320.0f;
static const float kHeight = 240.0f;
static const float kStep = 1.0f / 60.0f;

static void place(void) {
  for (u32 i = 0; i < kParticles; ++i) {
    Particle* p = &particles[i];
    p->x = unit_random() * kWidth;
    p->y = unit_random() * kHeight;
    p->vx = unit_random() * 40.0f - 20.0f;
    p->vy = unit_random() * 40.0f - 20.0f;
    p->inverse_mass = 1.0f / (0.5f + unit_random() * 2.0f);
  }
}

/* Pulls each particle towards its next neighbours in the list, weaker with
 * distance. */
static void pull(void) {
  for (u32 i = 0; i < kParticles; ++i) {
    Particle* a = &particles[i];
    for (u32 k = 1; k <= kNeighbours; ++k) {
      Particle* b = &particles[(i + k * 7) % kParticles];
      float dx = b->x - a->x;
      float dy = b->y - a->y;
      float distance2 = dx * dx + dy * dy + 4.0f;
      float force = 60.0f / distance2;
      if (force > 2.0f) force = 2.0f;
      a->vx += dx * force * a->inverse_mass * kStep;
      a->vy += dy * force * a->inverse_mass * kStep;
      b->vx -= dx * force * b->inverse_mass * kStep;
      b->vy -= dy * force * b->inverse_mass * kStep;
    }
  }
}

/* Moves every particle; answers the number of bounces. */
static u32 move(void) {
  u32 bounces = 0;
  for (u32 i = 0; i < kParticles; ++i) {
    Particle* p = &particles[i];
    p->vy += 9.75f * kStep;
    p->vx *= 0.998f;
    p->vy *= 0.998f;
    p->x += p->vx * kStep;
    p->y += p->vy * kStep;
    if (p->x < 0.0f) {
      p->x = -p->x;
      p->vx = -p->vx * 0.85f;
      ++bounces;
    } else if (p->x > kWidth) {
      p->x = kWidth - (p->x - kWidth);
      p->vx = -p->vx * 0.85f;
      ++bounces;
    }
    if (p->y < 0.0f) {
      p->y = -p->y;
      p->vy = -p->vy * 0.85f;
      ++bounces;
    } else if (p->y > kHeight) {
      p->y = kHeight - (p->y - kHeight);
      p->vy = -p->vy * 0.85f;
      ++bounces;
    }
  }
  return bounces;
}

static float energy(void) {
  float sum = 0.0f;
  for (u32 i = 0; i < kParticles; ++i) {
    const Particle* p = &particles[i];
    sum += (p->vx * p->vx + p->vy * p->vy) * 0.5f / p->inverse_mass;
  }
  return sum;
}

int main(void) {
  place();
  u32 bounces = 0, energies = 0;
  for (u32 step = 0; step < kSteps; ++step) {
    pull();
    bounces += move();
    energies = energies * 31u + float_bits(energy());
  }
  u32 positions = 0, cells = 0;
  for (u32 i = 0; i < kParticles; ++i) {
    positions = positions * 17u + (float_bits(particles[i].x) ^ float_bits(particles[i].y));
    cells += (u32)(s32)(particles[i].x * 0.1f) * 32u + (u32)(s32)(particles[i].y * 0.1f);
  }
  char text[11];
  print("particles energy ");
  print(format_hex_u32(text, energies));
  print(" positions ");
  print(format_hex_u32(text, positions));
  print(" cells ");
  print(format_hex_u32(text, cells));
  print(" bounces ");
  print(format_hex_u32(text, bounces));
  print("\n");
  return 0;
}
