/* A user module for the module manager: three exported functions in one
 * library, an import that nothing serves, and a start function (main, through
 * _module_start) whose result the starter can collect. */
#include "psp.h"

IMPORT_MODULE("ModTestMissing");
IMPORT_FUNC("ModTestMissing", modtest_missing_function);

EXPORT_FUNC("ModTestLib", modtest_add);
EXPORT_FUNC("ModTestLib", modtest_mix);
EXPORT_FUNC("ModTestLib", modtest_call_missing);

int modtest_missing_function(int value);

static volatile u32 start_argument;

int modtest_add(int a, int b) { return a + b; }

/* Uses all four argument registers. */
u32 modtest_mix(u32 a, u32 b, u32 c, u32 d) { return a ^ (b << 1) ^ (c << 2) ^ (d << 3) ^ start_argument; }

/* The import answers 0 through its logging stub. */
int modtest_call_missing(int value) { return modtest_missing_function(value) + 0x100; }

int main(u32 args_length, const void* args) {
  (void)args;
  start_argument = args_length;
  return 0x4D00 + (int)args_length;
}
