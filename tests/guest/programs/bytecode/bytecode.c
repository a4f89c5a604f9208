/*
 * A switch-dispatched bytecode interpreter: a small stack machine with
 * locals, a memory array, calls and returns, running four programs that it
 * assembles itself (a sieve, Collatz chains, greatest common divisors
 * through a subroutine, a hash loop). It prints one checksum line and exits.
 * The same source builds as a host program (guest_bytecode_native); both
 * print the same line.
 */
#ifdef FARROW_GUEST
#include "psp.h"

/* Assembles four small programs one after another into a shared code array, then interprets each
   from its start index and prints the four results with the total of executed operations. Jump and
   call operands are absolute indexes into that array, so a forward jump is emitted with a
   placeholder and patched once its target is known. Each run has a fresh stack and fresh locals,
   but the memory words persist, which makes the order of the runs part of the result. */
IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }
#else
#include "../../include/host_twin.h"
#endif

/* kMemoryWords exceeds both kSieveLimit and kHashSteps, so the words those programs write do not
   wrap onto each other. The four programs together must fit in kCodeWords. */
enum {
  kSieveLimit = 3000,
  kCollatzLimit = 300,
  kGcdRows = 30,
  kGcdColumns = 30,
  kHashSteps = 8000,
  kCodeWords = 512,
  kMemoryWords = 8192,
};

/* The machine's operations; an operand word follows PUSH, LOAD, STORE and
 * the jumps and calls. */
enum Op {
  OP_HALT, OP_PUSH, OP_LOAD, OP_STORE, OP_ADD, OP_SUB, OP_MUL, OP_MOD, OP_AND, OP_OR, OP_XOR,
  OP_SHL, OP_SHR, OP_LT, OP_EQ, OP_JMP, OP_JZ, OP_JNZ, OP_DUP, OP_DROP, OP_SWAP, OP_OVER,
  OP_INC, OP_DEC, OP_FETCH, OP_PUT, OP_CALL, OP_RET,
};

static u32 code[kCodeWords];
static u32 code_size;
static u32 memory_words[kMemoryWords];

static u32 here(void) { return code_size; }
static void emit(u32 op) { code[code_size++] = op; }
static void emit2(u32 op, u32 operand) {
  code[code_size++] = op;
  code[code_size++] = operand;
}
/* A jump whose target is set later by land(); answers the operand's place. */
static u32 jump_ahead(u32 op) {
  emit2(op, 0);
  return code_size - 1;
}
/* Patches the operand at index at with the place of the next word to be emitted, so it must be
   called just before the target instruction. */
static void land(u32 at) { code[at] = code_size; }

typedef struct Result {
  u32 value;
  u32 steps;
} Result;

/* Interprets from start until OP_HALT or an unknown operation. sp and rp index the next free slot,
   so the top of the stack is stack[sp - 1]. A program must stay within 64 stack words and 16
   nested calls, and pop no more than it pushed. */
static Result run(u32 start) {
  u32 stack[64];
  u32 returns[16];
  u32 locals[16];
  u32 sp = 0, rp = 0, pc = start, steps = 0;
  /* The programs rely on this: their counters and sums are loaded before anything is stored in
     them. */
  memset(locals, 0, sizeof locals);
  for (;;) {
    /* From here pc is at the operand, if the operation has one; its case must step over it or
       replace pc. */
    u32 op = code[pc++];
    u32 a, b;
    ++steps;
    switch (op) {
      case OP_HALT: {
        /* An empty stack answers 0, and the halt itself is counted in steps. */
        Result result = {sp ? stack[sp - 1] : 0, steps};
        return result;
      }
      case OP_PUSH: stack[sp++] = code[pc++]; break;
      case OP_LOAD: stack[sp++] = locals[code[pc++] & 15]; break;
      case OP_STORE: locals[code[pc++] & 15] = stack[--sp]; break;
      case OP_ADD: b = stack[--sp]; stack[sp - 1] += b; break;
      case OP_SUB: b = stack[--sp]; stack[sp - 1] -= b; break;
      case OP_MUL: b = stack[--sp]; stack[sp - 1] *= b; break;
      /* A zero divisor gives 0 instead of a division fault. */
      case OP_MOD: b = stack[--sp]; stack[sp - 1] = b ? stack[sp - 1] % b : 0; break;
      case OP_AND: b = stack[--sp]; stack[sp - 1] &= b; break;
      case OP_OR: b = stack[--sp]; stack[sp - 1] |= b; break;
      case OP_XOR: b = stack[--sp]; stack[sp - 1] ^= b; break;
      /* C leaves shifts of 32 or more undefined for a 32-bit value, so the count is masked: 33
         shifts by 1. */
      case OP_SHL: b = stack[--sp]; stack[sp - 1] <<= b & 31; break;
      case OP_SHR: b = stack[--sp]; stack[sp - 1] >>= b & 31; break;
      case OP_LT: b = stack[--sp]; stack[sp - 1] = stack[sp - 1] < b; break;
      case OP_EQ: b = stack[--sp]; stack[sp - 1] = stack[sp - 1] == b; break;
      case OP_JMP: pc = code[pc]; break;
      /* The condition is popped either way; when the jump is not taken, pc + 1 skips the target
         operand. */
      case OP_JZ: a = stack[--sp]; pc = a == 0 ? code[pc] : pc + 1; break;
      case OP_JNZ: a = stack[--sp]; pc = a != 0 ? code[pc] : pc + 1; break;
      case OP_DUP: stack[sp] = stack[sp - 1]; ++sp; break;
      case OP_DROP: --sp; break;
      case OP_SWAP: a = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = a; break;
      case OP_OVER: stack[sp] = stack[sp - 2]; ++sp; break;
      case OP_INC: ++stack[sp - 1]; break;
      case OP_DEC: --stack[sp - 1]; break;
      case OP_FETCH: stack[sp - 1] = memory_words[stack[sp - 1] % kMemoryWords]; break;
      /* The address is on top and the value below it, so programs push the value first. */
      case OP_PUT: a = stack[--sp]; b = stack[--sp]; memory_words[a % kMemoryWords] = b; break;
      /* pc is at the target operand here, so the return address is the word after it. */
      case OP_CALL: returns[rp++] = pc + 1; pc = code[pc]; break;
      case OP_RET: pc = returns[--rp]; break;
      default: {
        Result result = {0xDEADu, steps};
        return result;
      }
    }
  }
}

/* Counts the primes below kSieveLimit; memory word i marks i composite. */
static u32 assemble_sieve(void) {
  /* Local 0 is the candidate i, local 1 the multiple j and local 2 the count of primes. */
  u32 start = here();
  emit2(OP_PUSH, 2);
  emit2(OP_STORE, 0);
  u32 loop_i = here();
  emit2(OP_LOAD, 0);
  emit2(OP_PUSH, kSieveLimit);
  emit(OP_LT);
  u32 end_i = jump_ahead(OP_JZ);
  emit2(OP_LOAD, 0);
  emit(OP_FETCH);
  u32 composite = jump_ahead(OP_JNZ);
  emit2(OP_LOAD, 2);
  emit(OP_INC);
  emit2(OP_STORE, 2);
  /* The first multiple is i + i: for i = 3 the inner loop marks 6, 9, 12 and so on. From i = 1500
     the double reaches the limit and the inner loop ends at its first test. */
  emit2(OP_LOAD, 0);
  emit(OP_DUP);
  emit(OP_ADD);
  emit2(OP_STORE, 1);
  u32 loop_j = here();
  emit2(OP_LOAD, 1);
  emit2(OP_PUSH, kSieveLimit);
  emit(OP_LT);
  u32 end_j = jump_ahead(OP_JZ);
  emit2(OP_PUSH, 1);
  emit2(OP_LOAD, 1);
  emit(OP_PUT);
  emit2(OP_LOAD, 1);
  emit2(OP_LOAD, 0);
  emit(OP_ADD);
  emit2(OP_STORE, 1);
  emit2(OP_JMP, loop_j);
  /* A finished inner loop and a candidate already marked composite both continue at the increment
     of i. */
  land(end_j);
  land(composite);
  emit2(OP_LOAD, 0);
  emit(OP_INC);
  emit2(OP_STORE, 0);
  emit2(OP_JMP, loop_i);
  land(end_i);
  emit2(OP_LOAD, 2);
  emit(OP_HALT);
  return start;
}

/* Sums the Collatz chain lengths of 1 to kCollatzLimit - 1. */
static u32 assemble_collatz(void) {
  /* Local 0 is n, local 1 the running x and local 2 the total of steps taken until x is 1. n = 1
     adds 0; n = 3 adds 7, through 10, 5, 16, 8, 4, 2, 1. */
  u32 start = here();
  emit2(OP_PUSH, 1);
  emit2(OP_STORE, 0);
  u32 loop_n = here();
  emit2(OP_LOAD, 0);
  emit2(OP_PUSH, kCollatzLimit);
  emit(OP_LT);
  u32 end = jump_ahead(OP_JZ);
  emit2(OP_LOAD, 0);
  emit2(OP_STORE, 1);
  u32 loop_x = here();
  emit2(OP_LOAD, 1);
  emit2(OP_PUSH, 1);
  emit(OP_EQ);
  u32 next_n = jump_ahead(OP_JNZ);
  emit2(OP_LOAD, 1);
  emit2(OP_PUSH, 1);
  emit(OP_AND);
  u32 even = jump_ahead(OP_JZ);
  emit2(OP_LOAD, 1);
  /* Two copies and two additions make 3x, and the increment makes 3x + 1. */
  emit(OP_DUP);
  emit(OP_DUP);
  emit(OP_ADD);
  emit(OP_ADD);
  emit(OP_INC);
  emit2(OP_STORE, 1);
  u32 counted = jump_ahead(OP_JMP);
  land(even);
  emit2(OP_LOAD, 1);
  emit2(OP_PUSH, 1);
  emit(OP_SHR);
  emit2(OP_STORE, 1);
  land(counted);
  emit2(OP_LOAD, 2);
  emit(OP_INC);
  emit2(OP_STORE, 2);
  emit2(OP_JMP, loop_x);
  land(next_n);
  emit2(OP_LOAD, 0);
  emit(OP_INC);
  emit2(OP_STORE, 0);
  emit2(OP_JMP, loop_n);
  land(end);
  emit2(OP_LOAD, 2);
  emit(OP_HALT);
  return start;
}

/* Adds up gcd(37a + 11, 13b + 5) over a grid, the gcd in a subroutine. */
static u32 assemble_gcd(void) {
  /* The subroutine comes first in the code, so the program opens with a jump over it. */
  u32 over_subroutine = jump_ahead(OP_JMP);
  u32 gcd = here();
  u32 gcd_loop = here();
  /* Expects u below v on the stack and leaves one value. OP_JZ consumes the copy, so v survives
     the test. Each pass turns (u, v) into (v, u % v): 48, 18 becomes 18, 12, then 12, 6, then 6,
     0. */
  emit(OP_DUP);
  u32 gcd_done = jump_ahead(OP_JZ);
  /* Locals 6 and 7 are scratch for the subroutine; the caller keeps its sum and indexes in 3, 4
     and 5. */
  emit2(OP_STORE, 7);
  emit2(OP_STORE, 6);
  emit2(OP_LOAD, 7);
  emit2(OP_LOAD, 6);
  emit2(OP_LOAD, 7);
  emit(OP_MOD);
  emit2(OP_JMP, gcd_loop);
  land(gcd_done);
  /* v is 0 here; dropping it leaves u, the answer. */
  emit(OP_DROP);
  emit(OP_RET);
  land(over_subroutine);
  /* jump_ahead() answered the operand's place, so the opening jump itself is one word earlier. */
  u32 start = over_subroutine - 1;
  emit2(OP_PUSH, 1);
  emit2(OP_STORE, 4);
  u32 loop_a = here();
  emit2(OP_LOAD, 4);
  emit2(OP_PUSH, kGcdRows);
  emit(OP_LT);
  u32 end = jump_ahead(OP_JZ);
  emit2(OP_PUSH, 1);
  emit2(OP_STORE, 5);
  u32 loop_b = here();
  emit2(OP_LOAD, 5);
  emit2(OP_PUSH, kGcdColumns);
  emit(OP_LT);
  u32 next_a = jump_ahead(OP_JZ);
  emit2(OP_LOAD, 4);
  emit2(OP_PUSH, 37);
  emit(OP_MUL);
  emit2(OP_PUSH, 11);
  emit(OP_ADD);
  emit2(OP_LOAD, 5);
  emit2(OP_PUSH, 13);
  emit(OP_MUL);
  emit2(OP_PUSH, 5);
  emit(OP_ADD);
  emit2(OP_CALL, gcd);
  emit2(OP_LOAD, 3);
  emit(OP_ADD);
  emit2(OP_STORE, 3);
  emit2(OP_LOAD, 5);
  emit(OP_INC);
  emit2(OP_STORE, 5);
  emit2(OP_JMP, loop_b);
  land(next_a);
  emit2(OP_LOAD, 4);
  emit(OP_INC);
  emit2(OP_STORE, 4);
  emit2(OP_JMP, loop_a);
  land(end);
  emit2(OP_LOAD, 3);
  emit(OP_HALT);
  return start;
}

/* A multiply-xor-shift hash over kHashSteps values, kept in memory words. */
static u32 assemble_hash(void) {
  /* Local 0 is the index i and local 1 the hash state. */
  u32 start = here();
  emit2(OP_PUSH, 0x811C9DC5u);
  emit2(OP_STORE, 1);
  u32 loop = here();
  emit2(OP_LOAD, 0);
  emit2(OP_PUSH, kHashSteps);
  emit(OP_LT);
  u32 end = jump_ahead(OP_JZ);
  emit2(OP_LOAD, 1);
  emit2(OP_LOAD, 0);
  emit(OP_XOR);
  emit2(OP_PUSH, 16777619u);
  emit(OP_MUL);
  emit(OP_DUP);
  emit2(OP_PUSH, 13);
  emit(OP_SHR);
  emit(OP_XOR);
  /* The copy is stored in word i, while the other stays on the stack for the OR below. */
  emit(OP_DUP);
  emit2(OP_LOAD, 0);
  emit(OP_PUT);
  /* Reads word 8i modulo kMemoryWords. Step 1 reads word 8, still holding the sieve's mark, while
     step 1024 wraps to word 0, written by step 0. The hash therefore depends on the sieve having
     run before it. */
  emit2(OP_LOAD, 0);
  emit2(OP_PUSH, 3);
  emit(OP_SHL);
  emit(OP_FETCH);
  emit(OP_OR);
  emit2(OP_STORE, 1);
  emit2(OP_LOAD, 0);
  emit(OP_INC);
  emit2(OP_STORE, 0);
  emit2(OP_JMP, loop);
  land(end);
  emit2(OP_LOAD, 1);
  emit(OP_HALT);
  return start;
}

int main(void) {
  code_size = 0;
  u32 sieve = assemble_sieve();
  u32 collatz = assemble_collatz();
  u32 gcd = assemble_gcd();
  u32 hash = assemble_hash();
  /* The sieve needs unmarked words. Clearing again between the runs would change the hash. */
  memset(memory_words, 0, sizeof memory_words);
  Result primes = run(sieve);
  Result chains = run(collatz);
  Result divisors = run(gcd);
  Result mixed = run(hash);
  u32 steps = primes.steps + chains.steps + divisors.steps + mixed.steps;
  char text[11];
  print("bytecode primes ");
  print(format_hex_u32(text, primes.value));
  print(" collatz ");
  print(format_hex_u32(text, chains.value));
  print(" gcd ");
  print(format_hex_u32(text, divisors.value));
  print(" hash ");
  print(format_hex_u32(text, mixed.value));
  print(" steps ");
  print(format_hex_u32(text, steps));
  print("\n");
  return 0;
}
