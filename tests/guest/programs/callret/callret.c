/*
 * A call-heavy guest program: recursion, small accessors called from several
 * places, callbacks and a table of function pointers, so that most of its
 * time goes into calls and returns. It prints one checksum line and exits.
 * The same source builds as a host program (guest_callret_native); both
 * print the same line.
 */
#ifdef FARROW_GUEST
#include "psp.h"

/* Runs three call-heavy workloads after a plain recursion check and prints one checksum for each
   of the four. The tree and the moving bodies draw their data from one shared random sequence, so
   running them in another order changes both results. The last part is driven by its own state,
   which selects the functions it calls. Sums and hashes use u32, whose wraparound is defined, so
   they come out alike on both builds. */
IMPORT_MODULE("IoFileMgrForUser");
IMPORT_FUNC("IoFileMgrForUser", sceIoWrite);

static void print(const char* text) { sceIoWrite(1, text, strlen(text)); }
#else
#include "../../include/host_twin.h"
#endif

/* Calls stay calls on both builds: no inlining, no cloning. */
#if defined(__clang__)
#define CALLED __attribute__((noinline))
#else
/* noipa is a GCC attribute that also prevents cloning and other optimisation across calls; clang
   gets noinline alone. */
#define CALLED __attribute__((noinline, noipa))
#endif

enum { kFibonacci = 21, kNodes = 2047, kTreeRounds = 12, kBodies = 64, kBodySteps = 300, kOpSteps = 60000 };

static u32 random_state = 1;
/* A linear congruential generator modulo 2^32. The low bits of such a state repeat after short
   periods, so the lowest eight are dropped. From state 1 the first answer is 4310654. */
CALLED static u32 next_random(void) {
  random_state = random_state * 1103515245u + 12345u;
  return random_state >> 8;
}

/* ---- Plain recursion ---- */

CALLED static u32 fibonacci(u32 n) { return n < 2 ? n : fibonacci(n - 1) + fibonacci(n - 2); }

/* The inner call supplies the second argument of the outer one, so it must finish first. For m = 2
   the result is 2n + 3, and for m = 3 it is 2^(n + 3) - 3, so main() gets 603 and 253. */
CALLED static u32 ackermann(u32 m, u32 n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

/* ---- A binary search tree in a pool, walked recursively ---- */

typedef struct Node {
  u32 key;
  s32 left;
  s32 right;
} Node;

static Node nodes[kNodes];
static u32 node_count;

/* Answers the root of the subtree after the insertion, which the caller stores back in its link;
   that is how a link of -1 comes to hold the new node. Equal keys go right. The pool must have a
   free node, so node_count has to be below kNodes. */
CALLED static s32 tree_insert(s32 at, u32 key) {
  if (at < 0) {
    nodes[node_count].key = key;
    nodes[node_count].left = -1;
    nodes[node_count].right = -1;
    return (s32)node_count++;
  }
  if (key < nodes[at].key) {
    nodes[at].left = tree_insert(nodes[at].left, key);
  } else {
    nodes[at].right = tree_insert(nodes[at].right, key);
  }
  return at;
}

typedef u32 (*Visitor)(u32 key, u32 depth, u32 sum);

/* Visits the keys in ascending order, handing sum from each visit to the next; visit_mix depends
   on that order. The root has depth 0, and an empty subtree returns sum unchanged. */
CALLED static u32 tree_walk(s32 at, u32 depth, Visitor visit, u32 sum) {
  if (at < 0) return sum;
  sum = tree_walk(nodes[at].left, depth + 1, visit, sum);
  sum = visit(nodes[at].key, depth, sum);
  return tree_walk(nodes[at].right, depth + 1, visit, sum);
}

CALLED static u32 visit_sum(u32 key, u32 depth, u32 sum) { return sum + key + depth; }
CALLED static u32 visit_mix(u32 key, u32 depth, u32 sum) { return (sum ^ key) * 33u + depth; }
CALLED static u32 visit_deepest(u32 key, u32 depth, u32 sum) {
  (void)key;
  return depth > sum ? depth : sum;
}

/* Counts nodes, not links: an empty tree is 0 and a single node 1, one more than the depth
   tree_walk() gives it. */
CALLED static u32 tree_height(s32 at) {
  if (at < 0) return 0;
  u32 left = tree_height(nodes[at].left);
  u32 right = tree_height(nodes[at].right);
  return 1 + (left > right ? left : right);
}

CALLED static u32 tree_count_below(s32 at, u32 limit) {
  if (at < 0) return 0;
  /* Keys in the right subtree are no smaller than this one, so that whole side can be skipped. */
  if (nodes[at].key >= limit) return tree_count_below(nodes[at].left, limit);
  return 1 + tree_count_below(nodes[at].left, limit) + tree_count_below(nodes[at].right, limit);
}

static u32 tree_part(void) {
  static const Visitor visitors[] = {visit_sum, visit_mix, visit_deepest};
  u32 result = 0;
  for (u32 round = 0; round < kTreeRounds; ++round) {
    /* Resetting the count reuses the whole pool; the kNodes insertions below then fill it exactly. */
    node_count = 0;
    s32 root = -1;
    for (u32 i = 0; i < kNodes; ++i) root = tree_insert(root, next_random() & 0xFFFFF);
    /* Each walk starts from round, so visit_deepest answers the larger of round and the greatest
       depth. */
    for (u32 v = 0; v < 3; ++v) result = result * 31u + tree_walk(root, 0, visitors[v], round);
    result ^= tree_height(root);
    /* Keys lie in 0 to 0xFFFFF, so the limit is the middle of their range. */
    result += tree_count_below(root, 0x80000u);
  }
  return result;
}

/* ---- Small accessors called from several places ---- */

typedef struct Body {
  s32 x, y, vx, vy;
  u32 hits;
} Body;

static Body bodies[kBodies];

CALLED static s32 body_x(const Body* b) { return b->x; }
CALLED static s32 body_y(const Body* b) { return b->y; }
CALLED static void body_move_to(Body* b, s32 x, s32 y) {
  b->x = x;
  b->y = y;
}
/* Valid coordinates are 0 to size - 1. Each comparison makes its own accessor call, and the first
   that fails skips the rest. */
CALLED static int body_inside(const Body* b, s32 size) {
  return body_x(b) >= 0 && body_x(b) < size && body_y(b) >= 0 && body_y(b) < size;
}

static void move_bodies(void) {
  for (u32 i = 0; i < kBodies; ++i) {
    Body* b = &bodies[i];
    body_move_to(b, body_x(b) + b->vx, body_y(b) + b->vy);
    if (!body_inside(b, 4096)) {
      /* Both axes turn round even if just one left the field. Twice the new velocity undoes the
         step and takes one back: x = 4090 with vx = 10 reaches 4100, then 4080. */
      b->vx = -b->vx;
      b->vy = -b->vy;
      body_move_to(b, body_x(b) + 2 * b->vx, body_y(b) + 2 * b->vy);
    }
  }
}

static u32 collide_bodies(void) {
  u32 hits = 0;
  for (u32 i = 0; i < kBodies; ++i) {
    const Body* a = &bodies[i];
    /* The modulo closes the ring, so body 63 is paired with body 0. */
    const Body* b = &bodies[(i + 1) % kBodies];
    s32 dx = body_x(a) - body_x(b);
    s32 dy = body_y(a) - body_y(b);
    if (dx < 0) dx = -dx;
    if (dy < 0) dy = -dy;
    /* The distance is the sum of both axes' differences, and only the first body of the pair
       records the hit. */
    if (dx + dy < 512) {
      ++hits;
      ++bodies[i].hits;
    }
  }
  return hits;
}

static u32 score_bodies(void) {
  u32 score = 0;
  for (u32 i = 0; i < kBodies; ++i) {
    /* Multiplying the earlier score by 17 makes the order of the bodies count. The casts let a
       negative coordinate wrap modulo 2^32. */
    score = score * 17u + (u32)body_x(&bodies[i]) * 3u + (u32)body_y(&bodies[i]) + bodies[i].hits;
  }
  return score;
}

static u32 body_part(void) {
  for (u32 i = 0; i < kBodies; ++i) {
    bodies[i].x = (s32)(next_random() & 4095);
    bodies[i].y = (s32)(next_random() & 4095);
    /* The cast comes before the subtraction, so the velocity is a signed value from -32 to 31. */
    bodies[i].vx = (s32)(next_random() & 63) - 32;
    bodies[i].vy = (s32)(next_random() & 63) - 32;
    bodies[i].hits = 0;
  }
  u32 result = 0;
  for (u32 step = 0; step < kBodySteps; ++step) {
    move_bodies();
    result += collide_bodies();
  }
  return result ^ score_bodies();
}

/* ---- A table of function pointers ---- */

typedef u32 (*Operation)(u32 state, u32 value);

CALLED static u32 op_add(u32 state, u32 value) { return state + value; }
CALLED static u32 op_sub(u32 state, u32 value) { return state - value * 3u; }
CALLED static u32 op_xor(u32 state, u32 value) { return state ^ (value << 7); }
/* The second mask handles a rotation by 0: the right shift becomes 0 instead of 32, which C leaves
   undefined, and state comes back unchanged. */
CALLED static u32 op_rotate(u32 state, u32 value) { return (state << (value & 31)) | (state >> ((32 - (value & 31)) & 31)); }
/* Setting the lowest bit makes the factor odd, so a nonzero state cannot become 0 modulo 2^32. */
CALLED static u32 op_multiply(u32 state, u32 value) { return state * (value | 1u); }
CALLED static u32 op_mix(u32 state, u32 value) { return op_xor(op_add(state, value), value >> 3); }
CALLED static u32 op_fold(u32 state, u32 value) { return (state >> 16) ^ (state << 16) ^ value; }
CALLED static u32 op_twice(u32 state, u32 value) { return op_rotate(op_multiply(state, value), value + 1); }

/* The index is masked with 7, so the table must keep eight entries; their order affects the
   checksum. */
static const Operation operations[8] = {op_add, op_sub, op_xor, op_rotate, op_multiply, op_mix, op_fold, op_twice};

CALLED static u32 apply(Operation op, u32 state, u32 value) { return op(state, value); }

static u32 operation_part(void) {
  u32 state = 0x9E3779B9u;
  for (u32 i = 0; i < kOpSteps; ++i) {
    /* Bits 5 to 7 of the state choose the first function. The initial state gives 5, op_mix, which
       with i = 0 changes nothing. */
    u32 which = (state >> 5) & 7;
    state = apply(operations[which], state, i);
    /* which still comes from the state before the first call. At i = 0 this is op_mix again, now
       with 0x55, and state becomes 0x9E377F0E. */
    state = operations[(which + i) & 7](state, i ^ 0x55u);
  }
  return state;
}

int main(void) {
  /* This is 10946 * 7 + 603 + 253 = 77478, or 0x12EA6. */
  u32 recursion = fibonacci(kFibonacci) * 7u + ackermann(2, 300) + ackermann(3, 5);
  u32 tree = tree_part();
  u32 body = body_part();
  u32 operation = operation_part();
  char text[11];
  print("callret recursion ");
  print(format_hex_u32(text, recursion));
  print(" tree ");
  print(format_hex_u32(text, tree));
  print(" bodies ");
  print(format_hex_u32(text, body));
  print(" ops ");
  print(format_hex_u32(text, operation));
  print("\n");
  return 0;
}
