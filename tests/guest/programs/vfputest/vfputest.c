/* Runs the hand-encoded VFPU routines on fixed operands and prints each
 * result as a hex word. */
#include "psp.h"

IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);

u32 vfpu_add(const float* data);
u32 vfpu_dot(const float* data);
u32 vfpu_hdp(const float* data);
u32 vfpu_avg(const float* data);
u32 vfpu_cmp(const float* data);
u32 vfpu_branch(const float* data);
u32 vfpu_f2in(const float* data);
u32 vfpu_f2h(const float* data);
u32 vfpu_cst(void);
void vfpu_mmul(const float* data, u32* out);
u32 vfpu_i2c(const u32* data);
u32 vfpu_prefix(void);
u32 vfpu_t5551(const u32* data);

/* Quad-word VFPU loads need addresses that are multiples of 16. */
#define ALIGNED __attribute__((aligned(16)))

static const float add_data[8] ALIGNED = {1, 2, 3, 4, 10, 20, 30, 40};
/* As two rows of four, the products 2, 6, 12 and 20 add up to 40, or 0x42200000 as a float. */
static const float dot_data[8] ALIGNED = {1, 2, 3, 4, 2, 3, 4, 5};
/* A homogeneous dot product takes the first row's last element as 1, giving 1 + 2 + 3 + 5 = 11.
   The 1000 makes it plain if that element is used after all: the sum would be 5006. */
static const float hdp_data[8] ALIGNED = {1, 2, 3, 1000, 1, 1, 1, 5};
static const float avg_data[4] ALIGNED = {1, 2, 3, 4};
/* Not const, because main stores a NaN at index 2 before use. */
static float cmp_data[8] ALIGNED = {1, 2, 0, 4, 2, 2, 1, 5};
/* A tie between 2 and 3, so the result shows the rounding rule; the other elements are zero. */
static const float f2in_data[4] ALIGNED = {2.5f};
/* 65504 is the largest finite half float; 65520 lies halfway to 65536, where rounding to nearest
   gives infinity. */
static const float f2h_data[4] ALIGNED = {65520.0f, 65504.0f};
static const float matrix_data[16] ALIGNED = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
/* Each word differs in its top byte, the one vi2c keeps, so the packed order shows. */
static const u32 i2c_data[4] ALIGNED = {0x11000000, 0x22000000, 0x33000000, 0x44000000};
/* The channels, from the low byte up, are 0x20, 0x40, 0x10 and 0x80. Cut to 5, 5, 5 and 1 bits
   they are 4, 8, 2 and 1, which pack to 0x8904. */
static const u32 t5551_data[4] ALIGNED = {0x80104020};

static void print_line(const char* text) { sceIoWrite(1, text, strlen(text)); }

static void print_result(const char* name, u32 value) {
  char line[48];
  u32 n = strlen(name);
  memcpy(line, name, n);
  line[n++] = ' ';
  format_hex_u32(line + n, value);
  n += 10;
  line[n++] = '\n';
  sceIoWrite(1, line, n);
}

int main(u32 args_length, const void* args) {
  (void)args_length;
  (void)args;
  /* Must precede both the compare and the branch routine, which read this array. */
  cmp_data[2] = __builtin_nanf("");
  print_result("vadd", vfpu_add(add_data));
  print_result("vdot", vfpu_dot(dot_data));
  print_result("vhdp", vfpu_hdp(hdp_data));
  print_result("vavg", vfpu_avg(avg_data));
  print_result("vcmp", vfpu_cmp(cmp_data));
  print_line(vfpu_branch(cmp_data) ? "bvt taken\n" : "bvt not taken\n");
  print_result("vf2in", vfpu_f2in(f2in_data));
  print_result("vf2h", vfpu_f2h(f2h_data));
  print_result("vcst", vfpu_cst());
  u32 products[2];
  vfpu_mmul(matrix_data, products);
  print_result("vmmul", products[0]);
  print_result("vmmul-transposed", products[1]);
  print_result("vi2c", vfpu_i2c(i2c_data));
  print_result("vpfx", vfpu_prefix());
  print_result("vt5551", vfpu_t5551(t5551_data));
  return 0;
}
