#include "core/block_interpreter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/decoder.h"
#include "core/dispatcher.h"
#include "core/guest_memory.h"
#include "core/interpreter.h"
#include "core/runtime.h"
#include "core/vfpu.h"

namespace tandril {

namespace {

using K = InstructionKind;

// Every operation a block can hold; the run loop has one label per entry.
// The value an operation writes to a general register is also kept in a
// host register (the forwarded value) until an operation changes it.
// Operations that read such a value right after have variants taking it
// from there instead of from the register block: "_as" takes the s operand
// forwarded, "_at" the t operand; "_fw" reads HI or LO as the multiply or
// divide before it left them. FPU operations read and write the register
// block: a float kept in the loop's state would cost a store per operation.
// clang-format off
#define TANDRIL_OPERATIONS(X)                                                                               \
  X(nop) X(li) X(move) X(addiu) X(slti) X(sltiu) X(andi) X(ori) X(xori)                                     \
  X(addu) X(subu) X(and_) X(or_) X(xor_) X(nor) X(slt) X(sltu) X(max) X(min) X(movz) X(movn) X(add) X(sub)  \
  X(sll) X(srl) X(sra) X(rotr) X(sllv) X(srlv) X(srav) X(rotrv)                                             \
  X(clz) X(clo) X(ext) X(ins) X(seb) X(seh) X(wsbh) X(wsbw) X(bitrev)                                       \
  X(mfhi) X(mflo) X(mthi) X(mtlo) X(mult) X(multu) X(madd) X(maddu) X(msub) X(msubu) X(div) X(divu)         \
  X(lb) X(lbu) X(lh) X(lhu) X(lw) X(sb) X(sh) X(sw) X(lwc1) X(swc1)                                         \
  X(mfc1) X(mtc1) X(add_s) X(sub_s) X(mul_s) X(div_s) X(sqrt_s) X(abs_s) X(mov_s) X(neg_s)                  \
  X(cvt_s_w) X(trunc_w_s) X(cvt_w_s) X(c_cond_s)                                                            \
  X(cache) X(vfpu) X(generic)                                                                               \
  X(mfv) X(mfvc) X(mtv) X(mtvc) X(lv_s) X(sv_s) X(lv_q) X(sv_q)                                             \
  X(vadd) X(vsub) X(vmul) X(vdiv) X(vdot) X(vscl) X(vmove) X(vfill) X(vmmul) X(vtfm) X(vcrsp)               \
  X(vi2f) X(vf2i) X(vcmp) X(vcmov)                                                                          \
  X(beq) X(bne) X(blez) X(bgtz) X(bltz) X(bgez) X(bltzal) X(bgezal)                                         \
  X(beql) X(bnel) X(blezl) X(bgtzl) X(bltzl) X(bgezl) X(bltzall) X(bgezall)                                 \
  X(bc1f) X(bc1t) X(bc1fl) X(bc1tl) X(bvf) X(bvt) X(bvfl) X(bvtl)                                           \
  X(j) X(jal) X(jr) X(jalr)                                                                                 \
  X(sll_add) X(sll_sub) X(sll_rsub) X(sll_at_add) X(sll_at_sub) X(sll_at_rsub)                               \
  X(sll_add_self) X(sll_sub_self) X(sll_rsub_self) X(sll_at_add_self) X(sll_at_sub_self) X(sll_at_rsub_self)   \
  X(hi_lo) X(lo_hi) X(hi_lo_fw) X(lo_hi_fw) X(product) X(product_at)                                        \
  X(lw_run2) X(lw_run3) X(lw_run4) X(lw_run5) X(lw_run6) X(sw_run2) X(sw_run3) X(sw_run4) X(sw_run5) X(sw_run6) \
  X(lwc1_run2) X(lwc1_run3) X(lwc1_run4) X(lwc1_run5) X(lwc1_run6)                                           \
  X(swc1_run2) X(swc1_run3) X(swc1_run4) X(swc1_run5) X(swc1_run6)                                           \
  X(step) X(budget)
// Operations that end a block, each in kEndingCopies copies: a block takes
// the copy its address picks, so that the indirect jump to the next block is
// made from one of several places and is predicted per place.
#define TANDRIL_ENDING_OPERATIONS(X)                                                               \
  X(end) X(end_jump) X(end_fall) X(beq_end) X(bne_end) X(beqz_end) X(bnez_end) X(blez_end) X(bgtz_end) X(bltz_end) X(bgez_end) \
  X(bc1f_end) X(bc1t_end) X(j_end) X(jr_end) X(ret_end) X(jal_end) X(jalr_end)
// Operations with an "_as" variant.
#define TANDRIL_AS_OPERATIONS(X)                                                  \
  X(move) X(addiu) X(slti) X(sltiu) X(andi) X(ori) X(xori) X(clz) X(clo) X(ext)  \
  X(lb) X(lbu) X(lh) X(lhu) X(lw) X(lwc1) X(swc1) X(mthi) X(mtlo)                 \
  X(blez) X(bgtz) X(bltz) X(bgez) X(blezl) X(bgtzl) X(bltzl) X(bgezl) X(jr)       \
  X(addu) X(subu) X(and_) X(or_) X(xor_) X(nor) X(slt) X(sltu)                    \
  X(sb) X(sh) X(sw) X(mult) X(multu) X(div) X(divu) X(beq) X(bne) X(beql) X(bnel)
// Operations with an "_at" variant.
#define TANDRIL_AT_OPERATIONS(X)                                                  \
  X(addu) X(subu) X(and_) X(or_) X(xor_) X(nor) X(slt) X(sltu)                    \
  X(sb) X(sh) X(sw) X(mult) X(multu) X(div) X(divu) X(beq) X(bne) X(beql) X(bnel) \
  X(sll) X(srl) X(sra) X(rotr) X(seb) X(seh) X(wsbh) X(wsbw) X(bitrev) X(mtc1)
// Operations with an "_fw" variant.
#define TANDRIL_FW_OPERATIONS(X) X(mfhi) X(mflo)
// Pairs: two operations that often follow each other, where the first
// jumps straight to the second's code instead of through its handler (an
// indirect jump is most of what a simple operation costs). The second may
// be any operation; the first is one whose code is written below for a
// given way on (TANDRIL_FIRST_*). The first pairs are ones that more than
// one of the guest test kit's workloads (calls and returns, a bytecode
// machine, sorting and searching, string handling, FPU particles, cpubench)
// runs often: loads and stores in a row, a load or move then an address
// step, an address made then used, a step then the loop's branch. The last
// ones are cpubench's inner loops (a table-driven CRC, divisions, an FPU
// series), which the project's benchmark holds to its own target.
#define TANDRIL_ENDING_PAIRS(X, first, ending) X(first, ending) X(first, ending##_1) X(first, ending##_2) X(first, ending##_3)
#define TANDRIL_PAIRS(X)                                                                                        \
  X(lw, lw) X(lw, addiu) X(lw, sw) X(lw, move) X(sw, sw) X(sw, addiu) X(addiu, sw) X(addiu, addiu)             \
  X(addiu, sltiu) X(addiu, sll) X(addiu, mfhi_fw) X(lb, addiu) X(nop, addiu)                                   \
  X(move, addiu) X(move, move) X(andi, addu) X(andi_as, sll_at_add) X(addu_at, lw_as) X(addu_as, addiu)        \
  X(addu_as, li) X(sll_add, lw_as) X(sll_at_add, lw_as) X(mfhi_fw, addiu_as) X(c_cond_s, nop) X(add_s, div_s)  \
  TANDRIL_ENDING_PAIRS(X, addiu, bne_end) TANDRIL_ENDING_PAIRS(X, addiu, beq_end)                               \
  TANDRIL_ENDING_PAIRS(X, addiu, bc1f_end) TANDRIL_ENDING_PAIRS(X, move, beq_end)                               \
  TANDRIL_ENDING_PAIRS(X, move, bltz_end) TANDRIL_ENDING_PAIRS(X, addu, bne_end)                                \
  TANDRIL_ENDING_PAIRS(X, li, beq_end) TANDRIL_ENDING_PAIRS(X, move, jalr_end)                                 \
  TANDRIL_ENDING_PAIRS(X, addiu, bnez_end) TANDRIL_ENDING_PAIRS(X, addiu, beqz_end)                             \
  TANDRIL_ENDING_PAIRS(X, move, beqz_end) TANDRIL_ENDING_PAIRS(X, addu, bnez_end)                               \
  TANDRIL_ENDING_PAIRS(X, li, beqz_end)                                                                         \
  X(li, addiu) X(lw_as, xor__as) X(lbu, srl) X(addiu, xor_) X(addiu, div_at) X(sll_sub_self, addu_as)          \
  X(divu, product) X(sltiu_as, divu) X(hi_lo_fw, addu_at) X(bnel, mul_s) X(mtc1_at, mul_s) X(cvt_s_w, add_s)   \
  X(div_s, add_s) X(sub_s, andi) TANDRIL_ENDING_PAIRS(X, addu_as, bne_end) TANDRIL_ENDING_PAIRS(X, xor__as, bne_end) \
  TANDRIL_ENDING_PAIRS(X, addu_as, bnez_end) TANDRIL_ENDING_PAIRS(X, xor__as, bnez_end)
// clang-format on

#define TANDRIL_NAME(name) name,
#define TANDRIL_NAME_COPIES(name) name, name##_1, name##_2, name##_3,
#define TANDRIL_NAME_AS(name) name##_as,
#define TANDRIL_NAME_AT(name) name##_at,
#define TANDRIL_NAME_FW(name) name##_fw,
#define TANDRIL_NAME_PAIR(first, second) first##__##second,
enum class OpId : u16 {
  TANDRIL_OPERATIONS(TANDRIL_NAME) TANDRIL_ENDING_OPERATIONS(TANDRIL_NAME_COPIES) TANDRIL_AS_OPERATIONS(TANDRIL_NAME_AS) TANDRIL_AT_OPERATIONS(TANDRIL_NAME_AT)
          TANDRIL_FW_OPERATIONS(TANDRIL_NAME_FW) TANDRIL_PAIRS(TANDRIL_NAME_PAIR) count_
};
#undef TANDRIL_NAME_PAIR
#undef TANDRIL_NAME
#undef TANDRIL_NAME_COPIES
#undef TANDRIL_NAME_AS
#undef TANDRIL_NAME_AT
#undef TANDRIL_NAME_FW

// The variant of id with the given operand forwarded; id itself when there
// is none.
#define TANDRIL_VARIANT_FUNCTION(function, list, suffix)                     \
  constexpr OpId function(OpId id) {                                         \
    switch (id) { list(TANDRIL_VARIANT_CASE_##suffix) default : return id; } \
  }
#define TANDRIL_VARIANT_CASE_as(name) \
  case OpId::name:                    \
    return OpId::name##_as;
#define TANDRIL_VARIANT_CASE_at(name) \
  case OpId::name:                    \
    return OpId::name##_at;
#define TANDRIL_VARIANT_CASE_fw(name) \
  case OpId::name:                    \
    return OpId::name##_fw;
TANDRIL_VARIANT_FUNCTION(forwarded_s, TANDRIL_AS_OPERATIONS, as)
TANDRIL_VARIANT_FUNCTION(forwarded_t, TANDRIL_AT_OPERATIONS, at)
TANDRIL_VARIANT_FUNCTION(forwarded_hilo, TANDRIL_FW_OPERATIONS, fw)
#undef TANDRIL_VARIANT_FUNCTION
#undef TANDRIL_VARIANT_CASE_as
#undef TANDRIL_VARIANT_CASE_at
#undef TANDRIL_VARIANT_CASE_fw

// The pair of first and second, or first itself when there is none.
struct PairOf {
  OpId first, second;
};
#define TANDRIL_PAIR_OF(first, second) PairOf{OpId::first, OpId::second},
constexpr PairOf kPairs[] = {TANDRIL_PAIRS(TANDRIL_PAIR_OF)};
#undef TANDRIL_PAIR_OF
static_assert(std::size(kPairs) < static_cast<u32>(OpId::count_));

// Whether an operation is the first of any pair (most are not, and
// translation asks about every operation a run enters).
constexpr auto kFirstOfPair = [] {
  std::array<bool, static_cast<u32>(OpId::count_)> first{};
  for (const PairOf& pair : kPairs) first[static_cast<u32>(pair.first)] = true;
  return first;
}();

constexpr OpId paired(OpId first, OpId second) {
  if (!kFirstOfPair[static_cast<u32>(first)]) return first;
  for (u32 i = 0; i < std::size(kPairs); ++i) {
    if (kPairs[i].first == first && kPairs[i].second == second) {
      return static_cast<OpId>(static_cast<u32>(OpId::count_) - std::size(kPairs) + i);  // the pairs come last
    }
  }
  return first;
}
static_assert(paired(OpId::lw, OpId::move) == OpId::lw__move && paired(OpId::addiu, OpId::bne_end_3) == OpId::addiu__bne_end_3 &&
              paired(OpId::move, OpId::lw) == OpId::move);

// What an operation does to the forwarded value: it produces it (writes
// general register d and forwards it), leaves it (writes no general
// register), or ends it (anything else).
enum class Forwarding : u8 { produces, leaves, ends };

constexpr Forwarding forwarding(OpId id) {
  switch (id) {
    case OpId::li:
    case OpId::move:
    case OpId::addiu:
    case OpId::slti:
    case OpId::sltiu:
    case OpId::andi:
    case OpId::ori:
    case OpId::xori:
    case OpId::addu:
    case OpId::subu:
    case OpId::and_:
    case OpId::or_:
    case OpId::xor_:
    case OpId::nor:
    case OpId::slt:
    case OpId::sltu:
    case OpId::max:
    case OpId::min:
    case OpId::add:
    case OpId::sub:
    case OpId::sll:
    case OpId::srl:
    case OpId::sra:
    case OpId::rotr:
    case OpId::sllv:
    case OpId::srlv:
    case OpId::srav:
    case OpId::rotrv:
    case OpId::clz:
    case OpId::clo:
    case OpId::ext:
    case OpId::ins:
    case OpId::seb:
    case OpId::seh:
    case OpId::wsbh:
    case OpId::wsbw:
    case OpId::bitrev:
    case OpId::mfhi:
    case OpId::mflo:
    case OpId::lb:
    case OpId::lbu:
    case OpId::lh:
    case OpId::lhu:
    case OpId::lw:
    case OpId::mfc1:
    case OpId::mfv:
    case OpId::mfvc:
      return Forwarding::produces;
    case OpId::mtv:
    case OpId::mtvc:
    case OpId::lv_s:
    case OpId::sv_s:
    case OpId::sv_q:
    case OpId::lv_q:
    case OpId::vadd:
    case OpId::vsub:
    case OpId::vmul:
    case OpId::vdiv:
    case OpId::vdot:
    case OpId::vscl:
    case OpId::vmove:
    case OpId::vfill:
    case OpId::vmmul:
    case OpId::vtfm:
    case OpId::vcrsp:
    case OpId::vi2f:
    case OpId::vf2i:
    case OpId::vcmp:
    case OpId::vcmov:
    case OpId::nop:
    case OpId::lwc1:
    case OpId::swc1:
    case OpId::sb:
    case OpId::sh:
    case OpId::sw:
    case OpId::mthi:
    case OpId::mtlo:
    case OpId::mult:
    case OpId::multu:
    case OpId::madd:
    case OpId::maddu:
    case OpId::msub:
    case OpId::msubu:
    case OpId::div:
    case OpId::divu:
    case OpId::mtc1:
    case OpId::add_s:
    case OpId::sub_s:
    case OpId::mul_s:
    case OpId::div_s:
    case OpId::sqrt_s:
    case OpId::abs_s:
    case OpId::mov_s:
    case OpId::neg_s:
    case OpId::cvt_s_w:
    case OpId::trunc_w_s:
    case OpId::cvt_w_s:
    case OpId::c_cond_s:
    case OpId::beq:
    case OpId::bne:
    case OpId::blez:
    case OpId::bgtz:
    case OpId::bltz:
    case OpId::bgez:
    case OpId::beql:
    case OpId::bnel:
    case OpId::blezl:
    case OpId::bgtzl:
    case OpId::bltzl:
    case OpId::bgezl:
    case OpId::bc1f:
    case OpId::bc1t:
    case OpId::bc1fl:
    case OpId::bc1tl:
    case OpId::bvf:
    case OpId::bvt:
    case OpId::bvfl:
    case OpId::bvtl:
    case OpId::j:
    case OpId::jr:
      return Forwarding::leaves;
    default:
      return Forwarding::ends;
  }
}

// What an operation does to HI and LO: both produced (and forwarded), left
// alone, or changed otherwise.
constexpr Forwarding hilo_forwarding(OpId id) {
  switch (id) {
    case OpId::mult:
    case OpId::multu:
    case OpId::madd:
    case OpId::maddu:
    case OpId::msub:
    case OpId::msubu:
    case OpId::div:
    case OpId::divu:
      return Forwarding::produces;
    case OpId::mthi:
    case OpId::mtlo:
    case OpId::cache:
    case OpId::vfpu:
    case OpId::generic:
      return Forwarding::ends;
    default:
      return Forwarding::leaves;
  }
}

constexpr u32 kMaxBlockInstructions = 64;
constexpr u16 kNoSlot = 0xFFFF;
constexpr u32 kConditionBit = 1u << 23;
constexpr u32 kQuietNan = 0x7FC00000;

}  // namespace

// One pre-decoded operation. The fields' meaning depends on the operation:
// d the register written, s and t the registers read, x a shift amount, bit
// number or condition, imm the extended immediate, branch target, mask or
// instruction word.
struct BlockOp {
  const void* handler;
  u8 d, s, t, x;
  u32 imm;
};
static_assert(sizeof(BlockOp) == 16);

// The operands of a VFPU operation, decoded once: every register lane it
// reads or writes as an index into AllegrexContext::vfpr (a vector's lanes in
// order; a matrix's element j of vector i at 4 i + j), as the reference
// numbers them for the sizes it uses. The operation's BlockOp holds a pointer
// to it in place of its d, s, t, x and imm fields.
struct VfpuOp {
  u8 d[16];
  u8 s[16];
  u8 t[16];
  u32 word;  // the instruction, for the reference
  u32 imm;   // loads and stores: the offset
  u32 k0;    // vmove: the bits kept; vfill: the value; vi2f, vf2i: the scale
  u32 k1;    // vmove: the bits flipped; vf2i: the rounding mode; vcmp: the condition
  InstructionKind kind;
  u8 n;      // lanes (vtfm: of the vector; vmmul: of the matrices)
  u8 last;   // vtfm: the last lane of the result
  u8 base;   // loads and stores: the base register
  u8 which;  // vcmov: the condition bit, 6 for each lane its own, 7 none
  u8 wanted; // vcmov: the value of the condition bit that moves
  u8 plain;  // quad matrices whose 16 indices run on from the first: 1 s, 2 t, 4 d;
             // vdot: 8 when the vs and vt quads run on from their first lanes;
             // 8: vd, vs and vt quads whose lanes run on from the first
};

static_assert(sizeof(const VfpuOp*) <= sizeof(BlockOp) - offsetof(BlockOp, d));

// A run of shifts, additions, subtractions and moves that only ever combine
// one register's value (a multiplication by a constant written out, as
// compilers do): each register it writes ends as that value times a constant
// (modulo 2^32), so the run is worked out as products in one operation. The
// operation's BlockOp holds a pointer to it in place of its d, s, t, x and
// imm fields.
struct ProductOp {
  static constexpr u32 kMaxWrites = 4;
  BlockOp alone;  // the first instruction's own operation, for a run that stops inside
  u8 length;      // instructions covered
  u8 source;      // the register whose value is multiplied
  // The registers written and their factors; the last instruction's
  // destination comes last, and unused places repeat it.
  u8 reg[kMaxWrites];
  u32 factor[kMaxWrites];
};
static_assert(sizeof(const ProductOp*) <= sizeof(BlockOp) - offsetof(BlockOp, d));

// A block header; its operations follow it in memory. Operation i is the
// instruction at start + 4 i (a delay slot holding a nop has no operation),
// and the last operation ends the block.
struct alignas(16) TranslatedBlock {
  u32 start;                 // pc of the first instruction, view bits included
  u32 end;                   // where the code after the block starts (the link value of a branch)
  i64 length;                // instructions counted when the block runs to its end (as wide as
                             // the budget it is taken from, so taking it is one subtraction)
  i64 need;                  // the block runs whole when need is at most what is left of the budget
  // Successors seen: [0] taken, jumped to or fallen into; [1] not taken.
  TranslatedBlock* link[2];
  u32 last_start;            // the last instruction that is not a delay slot
  u16 enterable;             // 1 when no recompiled function is registered at start (fixed for the
                             // registry generation the block was made in)
  u16 late_link;             // the link register of a call that ends the block after its delay slot
                             // ran (0: none)
  u16 op_count;              // operations, the last one included
  u16 slot_index;            // the delay slot's operation, or kNoSlot
};
static_assert(sizeof(TranslatedBlock) % alignof(BlockOp) == 0);

namespace {

inline BlockOp* ops_of(TranslatedBlock* block) { return reinterpret_cast<BlockOp*>(block + 1); }
// A block that ends in a jump to a register keeps the blocks it has jumped
// to just before its header, in a small table with one place per target
// address (a later target with the same place replaces the earlier one).
constexpr u32 kIndirectTargets = 32;
constexpr std::size_t kIndirectBytes = kIndirectTargets * sizeof(TranslatedBlock*);
static_assert(kIndirectBytes % alignof(TranslatedBlock) == 0);
inline TranslatedBlock** targets_of(TranslatedBlock* block) {
  return reinterpret_cast<TranslatedBlock**>(block) - kIndirectTargets;
}
// A target's place, (pc >> 2) & 31, taken as a byte offset straight from
// the address bits (one mask, no shift).
inline TranslatedBlock*& target_place(TranslatedBlock* block, u32 pc) {
  constexpr u32 kPlaceBits = (kIndirectTargets - 1) << 2;
  const std::size_t byte = static_cast<std::size_t>(pc & kPlaceBits) * (sizeof(TranslatedBlock*) / 4);
  return *reinterpret_cast<TranslatedBlock**>(reinterpret_cast<std::byte*>(targets_of(block)) + byte);
}
// Each operation's own form (an OpId; with kProductMark, the operation is a
// product whose record holds it), after the operations.
constexpr u16 kProductMark = 0x8000;
static_assert(static_cast<u32>(OpId::count_) < kProductMark);
inline const u16* alone_ids(TranslatedBlock* block) {
  return reinterpret_cast<const u16*>(ops_of(block) + block->op_count);
}
inline u32 op_index(TranslatedBlock* block, const BlockOp* op) { return static_cast<u32>(op - ops_of(block)); }

// Budgets are taken as at most kBudgetCeiling (far more instructions than any
// run makes), so that a link to kUnlinked, whose need is above it, never
// passes the budget test: an empty link costs no test of its own.
constexpr u64 kBudgetCeiling = u64{1} << 62;
// It also stands for an empty place of a jump's target table: its start
// (1) is no pc a block starts at (a jump to 1 that finds it leaves by the
// slow way, its need being above any budget), and its links lead back to
// itself.
constinit TranslatedBlock kUnlinked{1, 1, 0, static_cast<i64>(kBudgetCeiling + 1), {&kUnlinked, &kUnlinked}, 0, 0, 0, 0, 0};

inline float as_float(u32 bits) { return std::bit_cast<float>(bits); }
inline u32 as_bits(float value) { return std::bit_cast<u32>(value); }
inline u32 mask_bits(u32 width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1; }

inline u32 bit_reverse(u32 v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  return (v >> 16) | (v << 16);
}

inline bool compare_condition(u32 condition, float fs, float ft) {
  if (std::isnan(fs) || std::isnan(ft)) return (condition & 1) != 0;
  return ((condition & 2) && fs == ft) || ((condition & 4) && fs < ft);
}

inline u64 signed_product(u32 a, u32 b) {
  return static_cast<u64>(static_cast<i64>(static_cast<i32>(a)) * static_cast<i64>(static_cast<i32>(b)));
}
inline u64 unsigned_product(u32 a, u32 b) { return static_cast<u64>(a) * static_cast<u64>(b); }

}  // namespace

// ---- The cache ----

struct BlockCache {
  static constexpr std::size_t kChunkBytes = 1u << 20;
  static constexpr std::size_t kMaxBytes = 32u << 20;  // beyond this, start afresh
  static constexpr u32 kPageShift = 12;
  static constexpr u32 kSlotsPerPage = 1u << (kPageShift - 2);

  explicit BlockCache(u32 ram_size) : pages(ram_size >> kPageShift) {}
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // Blocks by RAM word: per 4 KiB page of RAM, one slot per word, made on
  // first use.
  std::vector<std::unique_ptr<TranslatedBlock*[]>> pages;
  std::vector<u32> used_pages;  // the pages made so far
  // The blocks themselves live in chunks that are reused after a flush.
  std::vector<std::unique_ptr<std::byte[]>> chunks;
  std::size_t chunk = 0;  // the chunk in use; chunks.size() before the first
  std::size_t chunk_used = 0;
  std::size_t bytes = 0;
  // The registry generation and the code-change count the blocks were made under.
  u64 seen_generation = 0;
  u64 seen_changes = 0;
  BlockCacheStatistics statistics;
  // The first instructions of a block, run when the budget ends inside it.
  alignas(TranslatedBlock) std::byte partial[sizeof(TranslatedBlock) + (kMaxBlockInstructions + 1) * sizeof(BlockOp)];

  TranslatedBlock* find(u32 pc) const {
    const u32 offset = (pc & kGuestAddressMask) - kRamStart;
    if ((offset >> kPageShift) >= pages.size()) return nullptr;
    const std::unique_ptr<TranslatedBlock*[]>& page = pages[offset >> kPageShift];
    if (!page) return nullptr;
    TranslatedBlock* block = page[(offset >> 2) & (kSlotsPerPage - 1)];
    return block != nullptr && block->start == pc ? block : nullptr;
  }

  void insert(TranslatedBlock* block) {
    const u32 offset = (block->start & kGuestAddressMask) - kRamStart;
    std::unique_ptr<TranslatedBlock*[]>& page = pages[offset >> kPageShift];
    if (!page) {
      page = std::make_unique<TranslatedBlock*[]>(kSlotsPerPage);
      used_pages.push_back(offset >> kPageShift);
    }
    page[(offset >> 2) & (kSlotsPerPage - 1)] = block;
    ++statistics.translated;
    ++statistics.blocks;
  }

  void* allocate(std::size_t size) {
    size = (size + alignof(TranslatedBlock) - 1) & ~(alignof(TranslatedBlock) - 1);
    if (chunk == chunks.size() || chunk_used + size > kChunkBytes) {
      if (chunk < chunks.size()) ++chunk;
      if (chunk == chunks.size()) chunks.emplace_back(new std::byte[kChunkBytes]);
      chunk_used = 0;
    }
    void* p = chunks[chunk].get() + chunk_used;
    chunk_used += size;
    bytes += size;
    return p;
  }

  bool out_of_date(const Runtime& runtime, const GuestMemory& memory) const {
    return runtime.registry_generation() != seen_generation || memory.code_changes() != seen_changes ||
           bytes > kMaxBytes;
  }

  // Drops every block, forgets the translated-word marks and starts afresh.
  void flush(const Runtime& runtime, GuestMemory& memory) {
    for (u32 page : used_pages) std::fill_n(pages[page].get(), kSlotsPerPage, nullptr);
    chunk = 0;
    chunk_used = 0;
    bytes = 0;
    memory.clear_translated();
    seen_generation = runtime.registry_generation();
    seen_changes = memory.code_changes();
    if (statistics.blocks != 0) ++statistics.flushes;
    statistics.blocks = 0;
  }
};

void BlockCacheDeleter::operator()(BlockCache* cache) const { delete cache; }

BlockCache& Runtime::block_cache() {
  if (!block_cache_) {
    block_cache_.reset(new BlockCache(memory_->ram_size()));
    block_cache_->seen_generation = registry_generation_;
    block_cache_->seen_changes = memory_->code_changes();
  }
  return *block_cache_;
}

BlockCacheStatistics block_cache_statistics(Runtime& runtime) { return runtime.block_cache().statistics; }

namespace {

// ---- Translation ----

struct PendingOp {
  OpId id = OpId::nop;
  u8 d = 0, s = 0, t = 0, x = 0;
  u32 imm = 0;
  bool record = false;  // the operation's VfpuOp is the translation's record of the same index
};

PendingOp make(OpId id, u32 d = 0, u32 s = 0, u32 t = 0, u32 x = 0, u32 imm = 0) {
  return PendingOp{id, static_cast<u8>(d), static_cast<u8>(s), static_cast<u8>(t), static_cast<u8>(x), imm, false};
}

PendingOp with_record(OpId id) {
  PendingOp op = make(id);
  op.record = true;
  return op;
}

void fill_vector(u8* lanes, u32 reg, u32 n) {
  for (u32 i = 0; i < n; ++i) lanes[i] = static_cast<u8>(vfpu_vector_index(reg, n, i));
}
// Fills the indices of an n x n matrix; answers whether it is a quad matrix
// whose elements lie in order from the first.
bool fill_matrix(u8* lanes, u32 reg, u32 n) {
  bool plain = n == 4;
  for (u32 i = 0; i < n; ++i) {
    for (u32 j = 0; j < n; ++j) {
      lanes[4 * i + j] = static_cast<u8>(vfpu_matrix_index(reg, n, i, j));
      plain = plain && lanes[4 * i + j] == lanes[0] + 4 * i + j;
    }
  }
  return plain;
}

// The operation of a VFPU instruction (its stores included), with its
// operands decoded into `record` where it has one. Forms without an
// operation of their own run the reference.
PendingOp translate_vfpu(const DecodedInstruction& d, VfpuOp& record) {
  const u32 w = d.word;
  const u32 n = vfpu_size(w);
  const u32 vd = w & 0x7F, vs = (w >> 8) & 0x7F, vt = (w >> 16) & 0x7F;
  record = VfpuOp{};
  record.word = w;
  record.kind = d.kind;
  record.n = static_cast<u8>(n);
  const auto three = [&](OpId id) {
    fill_vector(record.d, vd, n);
    fill_vector(record.s, vs, n);
    fill_vector(record.t, vt, n);
    bool plain = n == 4;
    for (u32 i = 1; i < n; ++i) {
      plain = plain && record.d[i] == record.d[0] + i && record.s[i] == record.s[0] + i &&
              record.t[i] == record.t[0] + i;
    }
    record.plain = plain ? 8 : 0;
    return with_record(id);
  };
  const auto memory = [&](OpId id, u32 reg, u32 lanes) {
    record.base = static_cast<u8>(d.rs);
    record.imm = signed_immediate(w & 0xFFFC);
    fill_vector(id == OpId::lv_s || id == OpId::lv_q ? record.d : record.s, reg, lanes);
    return with_record(id);
  };
  switch (d.kind) {
    case K::mfv: {
      const u32 x = w & 0xFF;
      if (d.rt == 0) return make(OpId::nop);
      if ((x & 0x80) == 0) return make(OpId::mfv, d.rt, vfpu_single_index(x));
      return x - 128 < 16 ? make(OpId::mfvc, d.rt, x - 128) : make(OpId::li, d.rt, 0, 0, 0, 0);
    }
    case K::mtv: {
      const u32 x = w & 0xFF;
      if ((x & 0x80) == 0) return make(OpId::mtv, vfpu_single_index(x), 0, d.rt);
      return x - 128 < 16 ? make(OpId::mtvc, x - 128, 0, d.rt) : make(OpId::nop);
    }
    case K::lv_s:
      return memory(OpId::lv_s, ((w >> 16) & 31) | ((w & 3) << 5), 1);
    case K::sv_s:
      return memory(OpId::sv_s, ((w >> 16) & 31) | ((w & 3) << 5), 1);
    case K::lv_q:
      return memory(OpId::lv_q, ((w >> 16) & 31) | ((w & 1) << 5), 4);
    case K::sv_q:
      return memory(OpId::sv_q, ((w >> 16) & 31) | ((w & 1) << 5), 4);
    case K::vadd:
      return three(OpId::vadd);
    case K::vsub:
      return three(OpId::vsub);
    case K::vmul_vdiv:
      return three((w >> 26) == 24 ? OpId::vdiv : OpId::vmul);
    case K::vdot: {
      fill_vector(record.d, vd, 1);
      fill_vector(record.s, vs, n);
      fill_vector(record.t, vt, n);
      bool plain = n == 4;
      for (u32 i = 1; i < n; ++i) plain = plain && record.s[i] == record.s[0] + i && record.t[i] == record.t[0] + i;
      record.plain = plain ? 8 : 0;
      return with_record(OpId::vdot);
    }
    case K::vscl:
      fill_vector(record.d, vd, n);
      fill_vector(record.s, vs, n);
      record.t[0] = static_cast<u8>(vfpu_single_index(vt));
      return with_record(OpId::vscl);
    case K::vunary: {
      const u32 function = (w >> 16) & 31;
      if (function > 2) break;
      static constexpr u32 kKept[3] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu};
      static constexpr u32 kFlipped[3] = {0, 0, 0x80000000u};
      record.k0 = kKept[function];
      record.k1 = kFlipped[function];
      return three(OpId::vmove);
    }
    case K::vzero_vone:
      record.k0 = ((w >> 16) & 31) == 7 ? 0x3F800000u : 0;
      return three(OpId::vfill);
    case K::vmmul:
      record.plain = static_cast<u8>((fill_matrix(record.s, vs, n) ? 1 : 0) | (fill_matrix(record.t, vt, n) ? 2 : 0) |
                                     (fill_matrix(record.d, vd, n) ? 4 : 0));
      return with_record(OpId::vmmul);
    case K::vtfm: {
      const u32 last = (w >> 23) & 3;
      record.last = static_cast<u8>(last);
      record.plain = fill_matrix(record.s, vs, last + 1) ? 1 : 0;
      fill_vector(record.t, vt, last + 1);
      fill_vector(record.d, vd, last + 1);
      return with_record(OpId::vtfm);
    }
    case K::vcrsp_vqmul:
      if (n != 3) break;
      return three(OpId::vcrsp);
    case K::vi2f:
      record.k0 = std::bit_cast<u32>(std::ldexp(1.0f, -static_cast<int>((w >> 16) & 31)));
      return three(OpId::vi2f);
    case K::vf2i:
      record.k0 = std::bit_cast<u32>(std::ldexp(1.0f, static_cast<int>((w >> 16) & 31)));
      record.k1 = ((w >> 21) & 31) - 16;
      return three(OpId::vf2i);
    case K::vcmp:
      record.k1 = w & 15;
      return three(OpId::vcmp);
    case K::vcmov:
      record.which = static_cast<u8>((w >> 16) & 7);
      record.wanted = ((w >> 19) & 1) != 0 ? 0 : 1;
      return three(OpId::vcmov);
    default:
      break;
  }
  if (d.kind == K::sv_s || d.kind == K::sv_q) return make(OpId::generic, static_cast<u32>(d.kind), 0, 0, 0, w);
  return make(OpId::vfpu, static_cast<u32>(d.kind), 0, 0, 0, w);
}

// A load's or store's offset as its operation keeps it: less kRamStart, so
// that the base register plus it is the RAM offset of a plain RAM address.
constexpr u32 access_offset(u32 offset) { return offset - kRamStart; }
// The RAM offset of an access whose plain address is not in RAM: a mirror's
// (the masked address) when that is in RAM, or else the offset as it was.
inline u32 mirrored_offset(u32 offset, u32 limit) {
  const u32 masked = ((offset + kRamStart) & kGuestAddressMask) - kRamStart;
  return masked <= limit ? masked : offset;
}

// The operation for one instruction that is not a branch or jump. Results
// written to r0 are dropped here; instructions that do more than write a
// register (loads, traps, reports) keep their effect.
PendingOp translate_instruction(const DecodedInstruction& d, VfpuOp& record) {
  const u32 w = d.word;
  const u32 rs = d.rs, rt = d.rt, rd = d.rd, sa = d.sa;
  const u32 simm = signed_immediate(w);
  const u32 uimm = w & 0xFFFF;
  const PendingOp nop = make(OpId::nop);
  switch (d.kind) {
    case K::nop:
      return nop;
    case K::addiu:
      if (rt == 0) return nop;
      return rs == 0 ? make(OpId::li, rt, 0, 0, 0, simm) : make(OpId::addiu, rt, rs, 0, 0, simm);
    case K::slti:
      return rt == 0 ? nop : make(OpId::slti, rt, rs, 0, 0, simm);
    case K::sltiu:
      return rt == 0 ? nop : make(OpId::sltiu, rt, rs, 0, 0, simm);
    case K::andi:
      return rt == 0 ? nop : make(OpId::andi, rt, rs, 0, 0, uimm);
    case K::ori:
      if (rt == 0) return nop;
      return rs == 0 ? make(OpId::li, rt, 0, 0, 0, uimm) : make(OpId::ori, rt, rs, 0, 0, uimm);
    case K::xori:
      if (rt == 0) return nop;
      return rs == 0 ? make(OpId::li, rt, 0, 0, 0, uimm) : make(OpId::xori, rt, rs, 0, 0, uimm);
    case K::lui:
      return rt == 0 ? nop : make(OpId::li, rt, 0, 0, 0, uimm << 16);

    case K::add:
    case K::sub:
      // The overflow trap stays even when the result is dropped.
      if (rd == 0) break;
      return make(d.kind == K::add ? OpId::add : OpId::sub, rd, rs, rt, 0, w);
    case K::addu:
      if (rd == 0) return nop;
      if (rt == 0) return make(OpId::move, rd, rs);
      if (rs == 0) return make(OpId::move, rd, rt);
      return make(OpId::addu, rd, rs, rt);
    case K::or_:
      if (rd == 0) return nop;
      if (rt == 0) return make(OpId::move, rd, rs);
      if (rs == 0) return make(OpId::move, rd, rt);
      return make(OpId::or_, rd, rs, rt);
    case K::subu:
      if (rd == 0) return nop;
      return rt == 0 ? make(OpId::move, rd, rs) : make(OpId::subu, rd, rs, rt);
    case K::and_:
      return rd == 0 ? nop : make(OpId::and_, rd, rs, rt);
    case K::xor_:
      return rd == 0 ? nop : make(OpId::xor_, rd, rs, rt);
    case K::nor:
      return rd == 0 ? nop : make(OpId::nor, rd, rs, rt);
    case K::slt:
      return rd == 0 ? nop : make(OpId::slt, rd, rs, rt);
    case K::sltu:
      return rd == 0 ? nop : make(OpId::sltu, rd, rs, rt);
    case K::max:
      return rd == 0 ? nop : make(OpId::max, rd, rs, rt);
    case K::min:
      return rd == 0 ? nop : make(OpId::min, rd, rs, rt);
    case K::movz:
      return rd == 0 ? nop : make(OpId::movz, rd, rs, rt);
    case K::movn:
      return rd == 0 ? nop : make(OpId::movn, rd, rs, rt);

    case K::sll:
      if (rd == 0) return nop;
      return sa == 0 ? make(OpId::move, rd, rt) : make(OpId::sll, rd, 0, rt, sa);
    case K::srl:
      return rd == 0 ? nop : make(OpId::srl, rd, 0, rt, sa);
    case K::sra:
      return rd == 0 ? nop : make(OpId::sra, rd, 0, rt, sa);
    case K::rotr:
      return rd == 0 ? nop : make(OpId::rotr, rd, 0, rt, sa);
    case K::sllv:
      return rd == 0 ? nop : make(OpId::sllv, rd, rs, rt);
    case K::srlv:
      return rd == 0 ? nop : make(OpId::srlv, rd, rs, rt);
    case K::srav:
      return rd == 0 ? nop : make(OpId::srav, rd, rs, rt);
    case K::rotrv:
      return rd == 0 ? nop : make(OpId::rotrv, rd, rs, rt);
    case K::clz:
      return rd == 0 ? nop : make(OpId::clz, rd, rs);
    case K::clo:
      return rd == 0 ? nop : make(OpId::clo, rd, rs);
    case K::ext:
      return rt == 0 ? nop : make(OpId::ext, rt, rs, 0, sa, mask_bits(rd + 1));
    case K::ins: {
      const u32 m = rd >= sa ? mask_bits(rd - sa + 1) : 0;
      if (rt == 0 || m == 0) return nop;
      return make(OpId::ins, rt, rs, 0, sa, m << sa);
    }
    case K::seb:
      return rd == 0 ? nop : make(OpId::seb, rd, 0, rt);
    case K::seh:
      return rd == 0 ? nop : make(OpId::seh, rd, 0, rt);
    case K::wsbh:
      return rd == 0 ? nop : make(OpId::wsbh, rd, 0, rt);
    case K::wsbw:
      return rd == 0 ? nop : make(OpId::wsbw, rd, 0, rt);
    case K::bitrev:
      return rd == 0 ? nop : make(OpId::bitrev, rd, 0, rt);

    case K::mfhi:
      return rd == 0 ? nop : make(OpId::mfhi, rd);
    case K::mflo:
      return rd == 0 ? nop : make(OpId::mflo, rd);
    case K::mthi:
      return make(OpId::mthi, 0, rs);
    case K::mtlo:
      return make(OpId::mtlo, 0, rs);
    case K::mult:
      return make(OpId::mult, 0, rs, rt);
    case K::multu:
      return make(OpId::multu, 0, rs, rt);
    case K::madd:
      return make(OpId::madd, 0, rs, rt);
    case K::maddu:
      return make(OpId::maddu, 0, rs, rt);
    case K::msub:
      return make(OpId::msub, 0, rs, rt);
    case K::msubu:
      return make(OpId::msubu, 0, rs, rt);
    case K::div:
      return make(OpId::div, 0, rs, rt);
    case K::divu:
      return make(OpId::divu, 0, rs, rt);

    // A load into r0 still reads (and may fail): the reference runs it.
    // Loads and stores keep their offset less kRamStart (access_offset).
    case K::lb:
      if (rt == 0) break;
      return make(OpId::lb, rt, rs, 0, 0, access_offset(simm));
    case K::lbu:
      if (rt == 0) break;
      return make(OpId::lbu, rt, rs, 0, 0, access_offset(simm));
    case K::lh:
      if (rt == 0) break;
      return make(OpId::lh, rt, rs, 0, 0, access_offset(simm));
    case K::lhu:
      if (rt == 0) break;
      return make(OpId::lhu, rt, rs, 0, 0, access_offset(simm));
    case K::lw:
      if (rt == 0) break;
      return make(OpId::lw, rt, rs, 0, 0, access_offset(simm));
    case K::sb:
      return make(OpId::sb, 0, rs, rt, 0, access_offset(simm));
    case K::sh:
      return make(OpId::sh, 0, rs, rt, 0, access_offset(simm));
    case K::sw:
      return make(OpId::sw, 0, rs, rt, 0, access_offset(simm));
    case K::lwc1:
      return make(OpId::lwc1, rt, rs, 0, 0, access_offset(simm));
    case K::swc1:
      return make(OpId::swc1, 0, rs, rt, 0, access_offset(simm));
    case K::cache:
      // Only the instruction-cache operations do anything.
      return ((w >> 16) & 3) == 0 ? make(OpId::cache, 0, rs, 0, 0, simm) : nop;

    // FPU: ft = rt, fs = rd, fd = sa.
    case K::mfc1:
      return rt == 0 ? nop : make(OpId::mfc1, rt, rd);
    case K::mtc1:
      return make(OpId::mtc1, rd, 0, rt);
    case K::add_s:
      return make(OpId::add_s, sa, rd, rt);
    case K::sub_s:
      return make(OpId::sub_s, sa, rd, rt);
    case K::mul_s:
      return make(OpId::mul_s, sa, rd, rt);
    case K::div_s:
      return make(OpId::div_s, sa, rd, rt);
    case K::sqrt_s:
      return make(OpId::sqrt_s, sa, rd);
    case K::abs_s:
      return make(OpId::abs_s, sa, rd);
    case K::mov_s:
      return make(OpId::mov_s, sa, rd);
    case K::neg_s:
      return make(OpId::neg_s, sa, rd);
    case K::cvt_s_w:
      return make(OpId::cvt_s_w, sa, rd);
    case K::trunc_w_s:
      return make(OpId::trunc_w_s, sa, rd);
    case K::cvt_w_s:
      return make(OpId::cvt_w_s, sa, rd);
    case K::c_cond_s:
      return make(OpId::c_cond_s, 0, rd, rt, w & 7);

    default:
      break;
  }
  if (is_vfpu_operation(d.kind) || d.kind == K::sv_s || d.kind == K::sv_q) return translate_vfpu(d, record);
  // Everything else (rare instructions, stores through the reference, the
  // extra instructions and whatever must be reported) runs the reference.
  return make(OpId::generic, static_cast<u32>(d.kind), 0, 0, 0, w);
}

// The operation of a branch or jump at pc.
PendingOp translate_branch(const DecodedInstruction& d, u32 pc) {
  const u32 branch_target = pc + 4 + (signed_immediate(d.word) << 2);
  const u32 jump_target = ((pc + 4) & 0xF0000000u) | (d.target << 2);
  const u32 cc = (d.word >> 18) & 7;
  switch (d.kind) {
    case K::beq:
      return make(OpId::beq, 0, d.rs, d.rt, 0, branch_target);
    case K::bne:
      return make(OpId::bne, 0, d.rs, d.rt, 0, branch_target);
    case K::blez:
      return make(OpId::blez, 0, d.rs, 0, 0, branch_target);
    case K::bgtz:
      return make(OpId::bgtz, 0, d.rs, 0, 0, branch_target);
    case K::bltz:
      return make(OpId::bltz, 0, d.rs, 0, 0, branch_target);
    case K::bgez:
      return make(OpId::bgez, 0, d.rs, 0, 0, branch_target);
    case K::bltzal:
      return make(OpId::bltzal, 0, d.rs, 0, 0, branch_target);
    case K::bgezal:
      return make(OpId::bgezal, 0, d.rs, 0, 0, branch_target);
    case K::beql:
      return make(OpId::beql, 0, d.rs, d.rt, 0, branch_target);
    case K::bnel:
      return make(OpId::bnel, 0, d.rs, d.rt, 0, branch_target);
    case K::blezl:
      return make(OpId::blezl, 0, d.rs, 0, 0, branch_target);
    case K::bgtzl:
      return make(OpId::bgtzl, 0, d.rs, 0, 0, branch_target);
    case K::bltzl:
      return make(OpId::bltzl, 0, d.rs, 0, 0, branch_target);
    case K::bgezl:
      return make(OpId::bgezl, 0, d.rs, 0, 0, branch_target);
    case K::bltzall:
      return make(OpId::bltzall, 0, d.rs, 0, 0, branch_target);
    case K::bgezall:
      return make(OpId::bgezall, 0, d.rs, 0, 0, branch_target);
    case K::bc1f:
      return make(OpId::bc1f, 0, 0, 0, 0, branch_target);
    case K::bc1t:
      return make(OpId::bc1t, 0, 0, 0, 0, branch_target);
    case K::bc1fl:
      return make(OpId::bc1fl, 0, 0, 0, 0, branch_target);
    case K::bc1tl:
      return make(OpId::bc1tl, 0, 0, 0, 0, branch_target);
    case K::bvf:
      return make(OpId::bvf, 0, 0, 0, cc, branch_target);
    case K::bvt:
      return make(OpId::bvt, 0, 0, 0, cc, branch_target);
    case K::bvfl:
      return make(OpId::bvfl, 0, 0, 0, cc, branch_target);
    case K::bvtl:
      return make(OpId::bvtl, 0, 0, 0, cc, branch_target);
    case K::j:
      return make(OpId::j, 0, 0, 0, 0, jump_target);
    case K::jal:
      return make(OpId::jal, reg::ra, 0, 0, 0, jump_target);
    case K::jr:
      return make(OpId::jr, 0, d.rs);
    default:  // jalr
      return make(OpId::jalr, d.rd != 0 ? d.rd : reg::ra, d.rs);
  }
}

// The operation that evaluates a branch and ends its block in one, for the
// branches whose evaluation writes nothing (no link register); id itself
// for the others.
constexpr OpId branch_ending_block(OpId id) {
#define TANDRIL_ENDING_BRANCHES(X) X(beq) X(bne) X(blez) X(bgtz) X(bltz) X(bgez) X(bc1f) X(bc1t) X(j) X(jr)
#define TANDRIL_ENDING_CASE(name) \
  case OpId::name:                \
    return OpId::name##_end;
  switch (id) {
    TANDRIL_ENDING_BRANCHES(TANDRIL_ENDING_CASE)
    default:
      return id;
  }
#undef TANDRIL_ENDING_CASE
#undef TANDRIL_ENDING_BRANCHES
}

constexpr u32 kEndingCopies = 4;

// The copy of an operation ending a block that the block at pc takes.
constexpr OpId ending_copy(OpId id, u32 pc) {
  return static_cast<OpId>(static_cast<u32>(id) + (((pc >> 2) ^ (pc >> 6)) & (kEndingCopies - 1)));
}

// Whether a delay slot's operation may run before its branch is evaluated
// with the same outcome: it changes nothing the branch reads and can only
// finish normally, throw (a load outside the map) or report itself (an
// overflowing ADD or SUB), never change code or hand over to the stepper, so
// that a run stopping in it leaves what the stepper leaves.
bool may_run_before(const PendingOp& slot, const PendingOp& branch) {
  switch (slot.id) {
    case OpId::sb:
    case OpId::sh:
    case OpId::sw:
    case OpId::swc1:
    case OpId::sv_s:
    case OpId::sv_q:
      return false;  // a store may change code and go on by the slow way
    case OpId::c_cond_s:
      return branch.id != OpId::bc1f && branch.id != OpId::bc1t;
    case OpId::movz:
    case OpId::movn:
      break;  // writes d without forwarding it
    default:
      switch (forwarding(slot.id)) {
        case Forwarding::leaves:
          return true;  // no general register written
        case Forwarding::ends:
          return false;
        case Forwarding::produces:
          break;
      }
      break;
  }
  // A general register written: not one the branch reads.
  return slot.d != branch.s && slot.d != branch.t;
}

// Whether a call's delay slot may run before the call reads its target and
// writes its link register: it neither reads nor writes the link, does not
// write the target's register (0 for a call to a fixed address), and it
// cannot fail or, a load, publishes its pc first (then the link is written
// there, see sync_pc), so that nothing can tell the order.
bool may_run_before_call(const PendingOp& slot, u32 link, u32 target) {
  switch (slot.id) {
    case OpId::lb:
    case OpId::lbu:
    case OpId::lh:
    case OpId::lhu:
    case OpId::lw:
    case OpId::lwc1:
    case OpId::nop:
    case OpId::li:
    case OpId::move:
    case OpId::addiu:
    case OpId::slti:
    case OpId::sltiu:
    case OpId::andi:
    case OpId::ori:
    case OpId::xori:
    case OpId::addu:
    case OpId::subu:
    case OpId::and_:
    case OpId::or_:
    case OpId::xor_:
    case OpId::nor:
    case OpId::slt:
    case OpId::sltu:
    case OpId::sll:
    case OpId::srl:
    case OpId::sra:
      return slot.d != link && slot.s != link && slot.t != link && (target == 0 || slot.d != target);
    default:
      return false;
  }
}

// What an operation computes, as far as products (ProductOp) go.
enum class Linear : u8 { none, sll, move, addu, subu };

constexpr Linear linear_kind(OpId id) {
  switch (id) {
    case OpId::sll:
    case OpId::sll_at:
      return Linear::sll;
    case OpId::move:
    case OpId::move_as:
      return Linear::move;
    case OpId::addu:
    case OpId::addu_as:
    case OpId::addu_at:
      return Linear::addu;
    case OpId::subu:
    case OpId::subu_as:
    case OpId::subu_at:
      return Linear::subu;
    default:
      return Linear::none;
  }
}

// Runs of word loads or word stores of one kind through one base register
// (a function's prologue saving registers, its epilogue restoring them, a
// record copied field by field) run as one operation: one test that every
// address lies in RAM, then the accesses one after the other. The
// operations of a run keep their own fields; the first's operation becomes
// the run of its length (two to kMaxRun).
enum class RunKind : u8 { none, lw, sw, lwc1, swc1 };
constexpr u32 kMaxRun = 6;
// Every offset of a run lies within this distance of the first one's.
constexpr i32 kRunReach = 64;

constexpr RunKind run_kind(OpId id) {
  switch (id) {
    case OpId::lw:
    case OpId::lw_as:
      return RunKind::lw;
    case OpId::sw:
    case OpId::sw_as:
    case OpId::sw_at:
      return RunKind::sw;
    case OpId::lwc1:
    case OpId::lwc1_as:
      return RunKind::lwc1;
    case OpId::swc1:
    case OpId::swc1_as:
      return RunKind::swc1;
    default:
      return RunKind::none;
  }
}

constexpr OpId run_of(RunKind kind, u32 length) {
  const u32 first = kind == RunKind::lw     ? static_cast<u32>(OpId::lw_run2)
                    : kind == RunKind::sw   ? static_cast<u32>(OpId::sw_run2)
                    : kind == RunKind::lwc1 ? static_cast<u32>(OpId::lwc1_run2)
                                            : static_cast<u32>(OpId::swc1_run2);
  return static_cast<OpId>(first + length - 2);
}
static_assert(run_of(RunKind::sw, 4) == OpId::sw_run4 && run_of(RunKind::swc1, 3) == OpId::swc1_run3 &&
              run_of(RunKind::lwc1, kMaxRun) == OpId::lwc1_run6);

// The instructions a run covers; 0 for any other operation.
constexpr u32 run_length(OpId id) {
  const u32 v = static_cast<u32>(id);
  if (v < static_cast<u32>(OpId::lw_run2) || v > static_cast<u32>(OpId::swc1_run4)) return 0;
  return (v - static_cast<u32>(OpId::lw_run2)) % (kMaxRun - 1) + 2;
}
static_assert(run_length(OpId::lw_run2) == 2 && run_length(OpId::sw_run6) == 6 && run_length(OpId::swc1_run3) == 3 &&
              run_length(OpId::lw) == 0);

// Translates the block at pc, or answers null when pc is not word-aligned
// RAM (the stepper runs such code).
TranslatedBlock* translate(BlockCache& cache, Runtime& runtime, u32 pc, const void* const* labels) {
  GuestMemory& memory = runtime.memory();
  const u32 first = (pc & kGuestAddressMask) - kRamStart;
  if ((pc & 3) != 0 || first > memory.ram_limit4()) return nullptr;
  const u8* const ram = memory.ram_base();
  const auto word_at = [&](u32 address, u32* word) {
    const u32 offset = (address & kGuestAddressMask) - kRamStart;
    if (offset > memory.ram_limit4()) return false;
    std::memcpy(word, ram + offset, 4);
    return true;
  };

  PendingOp ops[kMaxBlockInstructions + 1];
  VfpuOp records[kMaxBlockInstructions + 1];
  u32 count = 0;         // operations
  u32 instructions = 0;  // instructions the block counts
  u32 need = 0;
  u32 last_start = pc;
  u32 end = pc;
  u16 slot_index = kNoSlot;
  bool indirect = false;  // the block ends in a jump to a register
  u32 late_link = 0;  // the link register of a call that ends the block after its slot
  u32 address = pc;
  for (;;) {
    u32 word = 0;
    // A block stops before code that has a recompiled function (the stepper
    // hands back there), at its size limit and at the end of RAM.
    if (instructions == kMaxBlockInstructions || (instructions > 0 && has_code(runtime, address)) ||
        !word_at(address, &word)) {
      ops[count++] = make(ending_copy(OpId::end_fall, pc));
      need = instructions;
      end = address;
      last_start = address - 4;
      break;
    }
    const DecodedInstruction d = decode_instruction(word);
    if (!is_control_transfer(d.kind)) {
      ops[count] = translate_instruction(d, records[count]);
      ++count;
      ++instructions;
      address += 4;
      continue;
    }
    if (instructions + 2 > kMaxBlockInstructions) {
      ops[count++] = make(ending_copy(OpId::end_fall, pc));
      need = instructions;
      end = address;
      last_start = address - 4;
      break;
    }
    // A branch whose delay slot is unmapped or holds what may not be there
    // is left to the stepper, which reports it.
    u32 slot_word = 0;
    if (!word_at(address + 4, &slot_word) || is_delay_slot_forbidden(decode_instruction(slot_word).kind)) {
      ops[count++] = make(OpId::step);
      need = instructions;
      break;
    }
    PendingOp branch = translate_branch(d, address);
    need = instructions + 1;
    instructions += 2;
    last_start = address;
    end = address + 8;
    VfpuOp slot_record;
    const PendingOp slot = slot_word != 0 ? translate_instruction(decode_instruction(slot_word), slot_record) : PendingOp{};
    // A return (a jump to ra) is a jump to a register like any other: the
    // blocks its site went to are kept by address.
    indirect = d.kind == K::jr || d.kind == K::jalr;
    OpId ending = branch_ending_block(branch.id);
    if (d.kind == K::jal) ending = OpId::jal_end;
    if (d.kind == K::jalr) ending = OpId::jalr_end;
    const bool call = d.kind == K::jal || d.kind == K::jalr;
    const bool slot_first = call ? slot_word == 0 || may_run_before_call(slot, branch.d, d.kind == K::jalr ? branch.s : 0)
                                 : slot_word == 0 || may_run_before(slot, branch);
    // A comparison with $zero (BEQZ, BNEZ) reads one register.
    if (ending == OpId::beq_end && branch.t == 0) ending = OpId::beqz_end;
    if (ending == OpId::bne_end && branch.t == 0) ending = OpId::bnez_end;
    // A return reads ra, a register known here.
    if (ending == OpId::jr_end && branch.s == reg::ra) ending = OpId::ret_end;
    if (ending != branch.id && slot_first) {
      late_link = call && slot_word != 0 ? branch.d : 0;
      // The slot first, then the branch that ends the block in the same
      // operation.
      if (slot_word != 0) {
        slot_index = static_cast<u16>(count);
        records[count] = slot_record;
        ops[count++] = slot;
      }
      branch.id = ending_copy(ending, pc);
      ops[count++] = branch;
      break;
    }
    ops[count++] = branch;
    if (slot_word != 0) {
      slot_index = static_cast<u16>(count);
      records[count] = slot_record;
      ops[count++] = slot;
    }
    // The successor of a jump to a register changes; every other one is
    // fixed by the code.
    ops[count++] = make(ending_copy(indirect ? OpId::end_jump : OpId::end, pc));
    break;
  }

  // Forwarding: an operation right after the producer of a register it
  // reads (with only operations between that write no general register)
  // takes the value forwarded. A block starts with nothing forwarded.
  u32 forwarded = 0;           // the general register forwarded; 0: none
  bool hilo_forwarded = false;
  for (u32 i = 0; i < count; ++i) {
    PendingOp& o = ops[i];
    const OpId id = o.id;
    if (forwarded != 0 && o.s == forwarded && forwarded_s(id) != id) {
      o.id = forwarded_s(id);
    } else if (forwarded != 0 && o.t == forwarded && forwarded_t(id) != id) {
      o.id = forwarded_t(id);
    } else if (hilo_forwarded && forwarded_hilo(id) != id) {
      o.id = forwarded_hilo(id);
    }
    switch (forwarding(id)) {
      case Forwarding::produces:
        forwarded = o.d;
        break;
      case Forwarding::ends:
        forwarded = 0;
        break;
      case Forwarding::leaves:
        break;
    }
    switch (hilo_forwarding(id)) {
      case Forwarding::produces:
        hilo_forwarded = true;
        break;
      case Forwarding::ends:
        hilo_forwarded = false;
        break;
      case Forwarding::leaves:
        break;
    }
  }

  // Each operation's own form, which a run that stops inside the block
  // takes (everything below joins operations).
  u16 alone[kMaxBlockInstructions + 1];
  for (u32 i = 0; i < count; ++i) alone[i] = static_cast<u16>(ops[i].id);

  // Products (see ProductOp): from a shift on, as long as every register
  // written is a multiple of the shifted register's value as it was before
  // the shift, and no more than four registers are written. The covered
  // instructions keep their own operations for a run that stops inside.
  ProductOp products[kMaxBlockInstructions + 1];
  u32 product_count = 0;
  for (u32 i = 0; i + 2 < count; ++i) {
    if (linear_kind(ops[i].id) != Linear::sll || i == slot_index) continue;
    u32 factor[32];
    u32 known = 1u | (1u << ops[i].t);  // the registers known as multiples; $zero is 0 times it
    factor[0] = 0;
    factor[ops[i].t] = 1;
    ProductOp product{};
    u32 writes = 0;
    u32 j = i;
    for (; j < count && j != slot_index; ++j) {
      const PendingOp& o = ops[j];
      const auto known_as = [&](u32 reg) { return ((known >> reg) & 1) != 0; };
      u32 value = 0;
      switch (linear_kind(o.id)) {
        case Linear::sll:
          if (!known_as(o.t)) goto product_ends;
          value = factor[o.t] << o.x;
          break;
        case Linear::move:
          if (!known_as(o.s)) goto product_ends;
          value = factor[o.s];
          break;
        case Linear::addu:
          if (!known_as(o.s) || !known_as(o.t)) goto product_ends;
          value = factor[o.s] + factor[o.t];
          break;
        case Linear::subu:
          if (!known_as(o.s) || !known_as(o.t)) goto product_ends;
          value = factor[o.s] - factor[o.t];
          break;
        case Linear::none:
          goto product_ends;
      }
      {
        // The register written goes to the end of the list.
        u32 k = 0;
        while (k < writes && product.reg[k] != o.d) ++k;
        if (k == writes) {
          if (writes == ProductOp::kMaxWrites) goto product_ends;
          ++writes;
        }
        for (; k + 1 < writes; ++k) product.reg[k] = product.reg[k + 1];
        product.reg[writes - 1] = o.d;
        known |= 1u << o.d;
        factor[o.d] = value;
      }
    }
  product_ends:
    if (j - i < 3) continue;
    product.length = static_cast<u8>(j - i);
    product.source = ops[i].t;
    for (u32 k = 0; k < ProductOp::kMaxWrites; ++k) {
      if (k >= writes) product.reg[k] = product.reg[writes - 1];
      product.factor[k] = factor[product.reg[k]];
    }
    product.alone = BlockOp{labels[static_cast<u32>(ops[i].id)], ops[i].d, ops[i].s, ops[i].t, ops[i].x, ops[i].imm};
    products[i] = product;
    alone[i] |= kProductMark;
    ops[i].id = ops[i].id == OpId::sll_at ? OpId::product_at : OpId::product;
    ++product_count;
    i = j - 1;
  }

  // A shift whose result the next instruction adds or subtracts (the
  // multiplications by constants compilers write as shifts and adds) runs
  // as one operation that does both; the second keeps its own operation for
  // a run that stops between them. The shift's unused s field names the
  // other operand of the second; when that is the shift's own operand (and
  // the shift did not overwrite it), the "_self" form takes it from there.
  for (u32 i = 0; i + 1 < count; ++i) {
    const OpId first = ops[i].id, second = ops[i + 1].id;
    if ((first != OpId::sll && first != OpId::sll_at) || i + 1 == slot_index) continue;
    const bool at = first == OpId::sll_at;
    if (second == OpId::addu_as || second == OpId::addu_at) {
      ops[i].id = at ? OpId::sll_at_add : OpId::sll_add;
      ops[i].s = second == OpId::addu_as ? ops[i + 1].t : ops[i + 1].s;
    } else if (second == OpId::subu_as) {
      ops[i].id = at ? OpId::sll_at_sub : OpId::sll_sub;
      ops[i].s = ops[i + 1].t;
    } else if (second == OpId::subu_at) {
      ops[i].id = at ? OpId::sll_at_rsub : OpId::sll_rsub;
      ops[i].s = ops[i + 1].s;
    }
    if (ops[i].id != first && ops[i].s == ops[i].t && ops[i].t != ops[i].d) {
      static_assert(static_cast<u32>(OpId::sll_add_self) - static_cast<u32>(OpId::sll_add) == 6 &&
                    static_cast<u32>(OpId::sll_at_rsub_self) - static_cast<u32>(OpId::sll_at_rsub) == 6);
      ops[i].id = static_cast<OpId>(static_cast<u32>(ops[i].id) + 6);
    }
  }
  // MFHI and MFLO together (the results of a multiply or divide taken) run
  // as one operation, the second's destination in the first's unused s; the
  // second keeps its own operation for a run that stops between them.
  for (u32 i = 0; i + 1 < count; ++i) {
    if (i + 1 == slot_index) continue;
    const OpId first = ops[i].id, second = ops[i + 1].id;
    OpId pair = first;
    if (first == OpId::mfhi && second == OpId::mflo) pair = OpId::hi_lo;
    if (first == OpId::mflo && second == OpId::mfhi) pair = OpId::lo_hi;
    if (first == OpId::mfhi_fw && second == OpId::mflo_fw) pair = OpId::hi_lo_fw;
    if (first == OpId::mflo_fw && second == OpId::mfhi_fw) pair = OpId::lo_hi_fw;
    if (pair == first) continue;
    ops[i].id = pair;
    ops[i].s = ops[i + 1].d;
    ++i;
  }

  // Runs of loads or stores (see RunKind), never into the delay slot; a
  // load that writes the base register ends its run.
  for (u32 i = 0; i + 1 < count; ++i) {
    const RunKind kind = run_kind(ops[i].id);
    if (kind == RunKind::none || i == slot_index || alone[i] != static_cast<u16>(ops[i].id)) continue;
    const u32 base = ops[i].s;
    const i32 first_offset = static_cast<i32>(ops[i].imm);
    u32 j = i;
    while (j < count && j - i < kMaxRun && j != slot_index && run_kind(ops[j].id) == kind && ops[j].s == base &&
           alone[j] == static_cast<u16>(ops[j].id) && static_cast<i32>(ops[j].imm) - first_offset >= -kRunReach &&
           static_cast<i32>(ops[j].imm) - first_offset < kRunReach) {
      const bool writes_base = kind == RunKind::lw && ops[j].d == base;
      ++j;
      if (writes_base) break;
    }
    if (j - i < 2) continue;
    // Each access's place in the run's window, in its unused x.
    for (u32 k = i; k < j; ++k) ops[k].x = static_cast<u8>(static_cast<i32>(ops[k].imm) - first_offset + kRunReach);
    ops[i].id = run_of(kind, j - i);
    i = j - 1;
  }

  // Pairs: of the operations a whole run enters one after the other (an
  // operation joined with those after it is followed by the one after
  // them), as many as can be made go straight to the next one's code.
  u32 entered[kMaxBlockInstructions + 1];
  u32 entered_count = 0;
  for (u32 i = 0; i < count;) {
    entered[entered_count++] = i;
    if ((alone[i] & kProductMark) != 0) {
      i += products[i].length;
    } else if (run_length(ops[i].id) != 0) {
      i += run_length(ops[i].id);
    } else {
      i += alone[i] != static_cast<u16>(ops[i].id) ? 2 : 1;  // a shift or HI/LO joined with the next
    }
  }
  // most[k]: the most pairs among entered[k] and those after it.
  u32 most[kMaxBlockInstructions + 2] = {};
  for (u32 k = entered_count; k-- > 0;) {
    most[k] = most[k + 1];
    if (k + 1 < entered_count && paired(ops[entered[k]].id, ops[entered[k + 1]].id) != ops[entered[k]].id) {
      most[k] = std::max(most[k], 1 + most[k + 2]);
    }
  }
  for (u32 k = 0; k + 1 < entered_count;) {
    PendingOp& first = ops[entered[k]];
    const OpId pair = paired(first.id, ops[entered[k + 1]].id);
    if (pair != first.id && most[k] == 1 + most[k + 2]) {
      first.id = pair;
      k += 2;
    } else {
      ++k;
    }
  }

  u32 record_count = 0;
  for (u32 i = 0; i < count; ++i) record_count += ops[i].record ? 1 : 0;
  const std::size_t ops_bytes = sizeof(TranslatedBlock) + count * sizeof(BlockOp);
  const std::size_t alone_bytes = (count * sizeof(u16) + alignof(BlockOp) - 1) & ~(alignof(BlockOp) - 1);
  const std::size_t products_bytes = product_count * sizeof(ProductOp);
  const std::size_t prefix_bytes = indirect ? kIndirectBytes : 0;
  std::byte* const memory_start = static_cast<std::byte*>(
      cache.allocate(prefix_bytes + ops_bytes + alone_bytes + products_bytes + record_count * sizeof(VfpuOp)));
  auto* block = reinterpret_cast<TranslatedBlock*>(memory_start + prefix_bytes);
  if (indirect) std::fill_n(targets_of(block), kIndirectTargets, &kUnlinked);
  std::byte* const after_ops = reinterpret_cast<std::byte*>(block) + ops_bytes;
  std::memcpy(after_ops, alone, count * sizeof(u16));
  auto* const kept_products = reinterpret_cast<ProductOp*>(after_ops + alone_bytes);
  auto* const kept_records = reinterpret_cast<VfpuOp*>(after_ops + alone_bytes + products_bytes);
  static_assert(alignof(ProductOp) <= alignof(BlockOp) && sizeof(ProductOp) % alignof(VfpuOp) == 0);
  static_assert(alignof(VfpuOp) <= alignof(BlockOp));
  block->start = pc;
  block->end = end;
  block->length = instructions;
  block->enterable = has_code(runtime, pc) ? 0 : 1;
  block->late_link = static_cast<u16>(late_link);
  block->need = need;
  block->link[0] = &kUnlinked;
  block->link[1] = &kUnlinked;
  block->last_start = last_start;
  block->op_count = static_cast<u16>(count);
  block->slot_index = slot_index;
  BlockOp* out = ops_of(block);
  u32 kept = 0;
  u32 kept_product = 0;
  for (u32 i = 0; i < count; ++i) {
    out[i] = BlockOp{labels[static_cast<u32>(ops[i].id)], ops[i].d, ops[i].s, ops[i].t, ops[i].x, ops[i].imm};
    if (ops[i].record) {
      VfpuOp* const record = new (&kept_records[kept++]) VfpuOp(records[i]);
      std::memcpy(&out[i].d, &record, sizeof record);
    } else if ((alone[i] & kProductMark) != 0) {
      ProductOp* const product = new (&kept_products[kept_product++]) ProductOp(products[i]);
      std::memcpy(&out[i].d, &product, sizeof product);
    }
  }
  memory.mark_translated(pc, 4 * instructions);
  cache.insert(block);
  return block;
}

// The exact pc of an operation, published before anything that may report,
// throw or look at it.
// A delay slot's operation sits after its branch's or, when the branch runs
// after it, in the branch's place; its pc follows the branch's either way.
[[gnu::noinline, gnu::cold]] u32 sync_pc(AllegrexContext& c, TranslatedBlock* block, const BlockOp* op) {
  const u32 index = op_index(block, op);
  if (index == block->slot_index) {
    c.pc = block->last_start + 4;
    set_last_dispatch_pc(block->last_start);
    if (block->late_link != 0) c.gpr[block->late_link] = block->end;  // as the call did before its slot
    return c.pc;
  }
  const u32 pc = block->start + 4 * index;
  c.pc = pc;
  set_last_dispatch_pc(pc);
  return pc;
}

DecodedInstruction decoded_from(InstructionKind kind, u32 word) {
  DecodedInstruction d;
  d.kind = kind;
  d.word = word;
  d.rs = (word >> 21) & 31;
  d.rt = (word >> 16) & 31;
  d.rd = (word >> 11) & 31;
  d.sa = (word >> 6) & 31;
  d.imm = word;
  d.target = word & 0x03FFFFFF;
  return d;
}

using Quad = VfpuQuad;
using QuadMask = VfpuQuadMask;

inline bool has_nan(const Quad& q) {
  const QuadMask nan = q != q;
  u64 halves[2];
  std::memcpy(halves, &nan, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// Gathers the n x n matrix whose element j of vector i is vr[lanes[4 i + j]];
// a plain one in one copy.
template <u32 N>
[[gnu::always_inline]] inline void gather_matrix(const u32* vr, const u8* lanes, bool plain, VfpuMatrix& out) {
  if (N == 4 && plain) {
    std::memcpy(out.data(), vr + lanes[0], sizeof out);
    return;
  }
  for (u32 i = 0; i < N; ++i) {
    for (u32 j = 0; j < N; ++j) out[i][j] = vr[lanes[4 * i + j]];
  }
}

template <u32 N>
[[gnu::always_inline]] inline void matrix_multiply(u32* vr, const VfpuOp& v) {
  VfpuMatrix a, m, out;
  gather_matrix<N>(vr, v.s, (v.plain & 1) != 0, a);
  gather_matrix<N>(vr, v.t, (v.plain & 2) != 0, m);
  vfpu_matrix_product(N, a, m, out);
  if (N == 4 && (v.plain & 4) != 0) {
    std::memcpy(vr + v.d[0], out.data(), sizeof out);
    return;
  }
  for (u32 i = 0; i < N; ++i) {
    for (u32 j = 0; j < N; ++j) vr[v.d[4 * i + j]] = out[i][j];
  }
}

// VTFM and VHTFM with an M x M matrix: the vector's lanes from its size on
// are 0, and its last lane 1 when it is one lane short (the homogeneous
// form); the last lane of the result is VDOT's product.
template <u32 M>
[[gnu::always_inline]] inline void transform(u32* vr, const VfpuOp& v) {
  VfpuLanes vector{};
  for (u32 k = 0; k < M && k < v.n; ++k) vector[k] = vr[v.t[k]];
  if (v.n < M) vector[M - 1] = 0x3F800000u;
  VfpuMatrix rows{};
  gather_matrix<M>(vr, v.s, (v.plain & 1) != 0, rows);
  VfpuLanes out;
  vfpu_transform_rows(M - 1, M, rows, vector, out);
  const VfpuLanes& last = rows[M - 1];
  out[M - 1] = as_bits(vfpu_dot_from_zero(as_float(last[0]), as_float(last[1]), as_float(last[2]), as_float(last[3]),
                                          as_float(vector[0]), as_float(vector[1]), as_float(vector[2]),
                                          as_float(vector[3])));
  for (u32 i = 0; i < M; ++i) vr[v.d[i]] = out[i];
}

}  // namespace

int run_blocks(Runtime& runtime, AllegrexContext& c, u32 pc, u64 limit, u64& count_io) {
  static const void* const kLabels[] = {
#define TANDRIL_LABEL(name) &&op_##name,
#define TANDRIL_LABEL_COPIES(name) &&op_##name, &&op_##name##_1, &&op_##name##_2, &&op_##name##_3,
#define TANDRIL_LABEL_AS(name) &&op_##name##_as,
#define TANDRIL_LABEL_AT(name) &&op_##name##_at,
#define TANDRIL_LABEL_FW(name) &&op_##name##_fw,
#define TANDRIL_LABEL_PAIR(first, second) &&op_##first##__##second,
      TANDRIL_OPERATIONS(TANDRIL_LABEL) TANDRIL_ENDING_OPERATIONS(TANDRIL_LABEL_COPIES) TANDRIL_AS_OPERATIONS(TANDRIL_LABEL_AS) TANDRIL_AT_OPERATIONS(TANDRIL_LABEL_AT)
              TANDRIL_FW_OPERATIONS(TANDRIL_LABEL_FW) TANDRIL_PAIRS(TANDRIL_LABEL_PAIR)
#undef TANDRIL_LABEL
#undef TANDRIL_LABEL_COPIES
#undef TANDRIL_LABEL_AS
#undef TANDRIL_LABEL_AT
#undef TANDRIL_LABEL_FW
#undef TANDRIL_LABEL_PAIR
  };
  static_assert(std::size(kLabels) == static_cast<std::size_t>(OpId::count_));

  BlockCache& cache = runtime.block_cache();
  GuestMemory* const mem = &runtime.memory();
  // Every inline access adds the RAM base: GCC would leave it on the stack
  // in this long function, so it is given a register of its own.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
  register u8* const ram asm("r13") = mem->ram_base();
#else
  u8* const ram = mem->ram_base();
#endif
  // One limit for every width: a byte or half at the last few bytes of RAM
  // goes the slow way, which reads and writes it just the same.
  const u32 lim4 = mem->ram_limit4();
  // The last RAM offset a run's window may start at (see the runs).
  const u32 run_lim = lim4 - 4 * static_cast<u32>(kRunReach);
  const u8* const code_pages = mem->code_pages();
  u32* const r = c.gpr;
  // The FPU and VFPU registers are reached from the context's address (one
  // register for all of them).
  u32(&f)[32] = c.fpr;
  u32(&vr)[128] = c.vfpr;
  u32(&vc)[16] = c.vfpu_ctrl;
  const VfpuOp* vop = nullptr;                    // the operands of the VFPU operation running

  const u64 budget = std::min(limit, kBudgetCeiling);
  // What is left of the budget (the instructions counted so far are
  // budget - left); a block whose need is above it does not run whole.
  i64 left = static_cast<i64>(budget) - static_cast<i64>(count_io);
  int result = kInterpretHandBack;
  TranslatedBlock* block = nullptr;
  const BlockOp* op = nullptr;
  TranslatedBlock* prev = nullptr;  // the block that ended last, to be linked to the next
  u32 next_pc = 0;
  u32 link_index = 0;  // 0 and 1: the link of prev to fill; 2: a new target of prev's jump
  u32 hit_address = 0;
  u32 hit_width = 0;
  u32 forward = 0;     // the general register value forwarded
  // HI and LO as the last multiply or divide left them: read from the
  // context, where they stay in the first-level cache.
  u32& hi_forward = c.hi;
  u32& lo_forward = c.lo;

  const auto changed = [&] { return cache.out_of_date(runtime, *mem); };

// An operation ends by going on to the next one: through its handler, or,
// as the first of a pair, straight to its code (then is the jump).
#define TANDRIL_GO_ON goto * op->handler
#define TANDRIL_NEXT_THEN(then) \
  do {                          \
    ++op;                       \
    then;                       \
  } while (0)
#define TANDRIL_NEXT() TANDRIL_NEXT_THEN(TANDRIL_GO_ON)
#define TANDRIL_SYNC() sync_pc(c, block, op)

  // ---- Between blocks ----
enter:
  // pc is where to go on; count what has run. A block that ended is linked
  // to the next one when nothing in between asks for the slow way.
  if (changed()) {
    cache.flush(runtime, *mem);
    prev = nullptr;
  }
  if (left != static_cast<i64>(budget) && has_code(runtime, pc)) {
    c.pc = pc;
    result = kInterpretHandBack;
    goto done;
  }
  block = cache.find(pc);
  if (block == nullptr) {
    block = translate(cache, runtime, pc, kLabels);
    if (block == nullptr) goto stepper;
  }
  if (block->need > left) {
    // The budget ends inside the block: its first instructions run, up to
    // where the stepper would stop.
    if (left <= 0) {
      c.pc = pc;
      result = kInterpretBudget;
      goto done;
    }
    const u32 part = static_cast<u32>(left);
    auto* partial = reinterpret_cast<TranslatedBlock*>(cache.partial);
    *partial = *block;
    partial->length = part;
    partial->need = part;
    partial->op_count = static_cast<u16>(part + 1);
    partial->slot_index = kNoSlot;
    std::memcpy(ops_of(partial), ops_of(block), part * sizeof(BlockOp));
    ops_of(partial)[part] = BlockOp{kLabels[static_cast<u32>(OpId::budget)], 0, 0, 0, 0, 0};
    // The part runs each instruction in its own form (joined operations
    // may reach past the budget).
    const u16* const alone = alone_ids(block);
    for (u32 i = 0; i < part; ++i) {
      BlockOp& o = ops_of(partial)[i];
      if ((alone[i] & kProductMark) != 0) {
        const ProductOp* product = nullptr;
        std::memcpy(&product, &o.d, sizeof product);
        o = product->alone;
      } else {
        o.handler = kLabels[alone[i]];
      }
    }
    block = partial;
    left -= part;
    op = ops_of(partial);
    goto * op->handler;
  }
  if (prev != nullptr) {
    if (link_index < 2) {
      prev->link[link_index] = block;
    } else {
      // A new target of a jump to a register, in its place.
      target_place(prev, pc) = block;
    }
  }
  left -= block->length;
  op = ops_of(block);
  goto * op->handler;

stepper : {
  u64 stepped = budget - left;
  result = step_instructions(runtime, c, pc, limit, stepped, false);
  left = static_cast<i64>(budget) - static_cast<i64>(stepped);
  goto done;
}

// ---- TranslatedBlock ends ----
#define TANDRIL_END_BLOCK(condition)                              \
  do {                                                            \
    TranslatedBlock* const next = block->link[link_index];        \
    if ((condition) && next->need <= left) [[likely]] { \
      block = next;                                               \
      left -= next->length;                                      \
      op = ops_of(next);                                          \
      goto * op->handler;                                         \
    }                                                             \
    goto exit_block;                                              \
  } while (0)

#define TANDRIL_COPIES(name, ...) \
  op_##name : {__VA_ARGS__}       \
  op_##name##_1 : {__VA_ARGS__}   \
  op_##name##_2 : {__VA_ARGS__}   \
  op_##name##_3 : {__VA_ARGS__}
  static_assert(kEndingCopies == 4);
  TANDRIL_COPIES(end, TANDRIL_END_BLOCK(true);)
  // A jump to a register: the block in the target's place, then any block
  // translated for the target (see indirect_miss). What the slow ways need
  // is written only when they are taken.
#define TANDRIL_INDIRECT(target)                                            \
  do {                                                                      \
    const u32 jump_target = (target);                                       \
    TranslatedBlock* const next = target_place(block, jump_target);           \
    if (next->start != jump_target) [[unlikely]] {                          \
      next_pc = jump_target;                                                \
      goto indirect_miss;                                                   \
    }                                                                       \
    if (next->need <= left) [[likely]] {                          \
      block = next;                                                         \
      left -= next->length;                                                \
      op = ops_of(next);                                                    \
      goto * op->handler;                                                   \
    }                                                                       \
    next_pc = jump_target;                                                  \
    link_index = 2;                                                         \
    goto exit_block;                                                        \
  } while (0)
  TANDRIL_COPIES(end_jump, TANDRIL_INDIRECT(next_pc);)
  TANDRIL_COPIES(end_fall, next_pc = block->end; link_index = 0; TANDRIL_END_BLOCK(true);)
  // A branch after its delay slot: choose the successor and go there.
// What the slow way needs (where to go, which link) is written only when
// the next block cannot run at once. The two ways are two paths, so that
// the next block's operations wait on no comparison.
#define TANDRIL_FOLLOW_LINK(index, target)                \
  do {                                                  \
    TranslatedBlock* const next = block->link[index];   \
    if (next->need <= left) [[likely]] {      \
      block = next;                                     \
      left -= next->length;                            \
      op = ops_of(next);                                \
      goto * op->handler;                               \
    }                                                   \
    next_pc = (target);                                 \
    link_index = (index);                               \
    goto exit_block;                                    \
  } while (0)
#define TANDRIL_BRANCH_END(condition)           \
  do {                                          \
    if (condition) TANDRIL_FOLLOW_LINK(0, op->imm); \
    TANDRIL_FOLLOW_LINK(1, block->end);         \
  } while (0)
  TANDRIL_COPIES(beq_end, TANDRIL_BRANCH_END(r[op->s] == r[op->t]);)
  TANDRIL_COPIES(bne_end, TANDRIL_BRANCH_END(r[op->s] != r[op->t]);)
  TANDRIL_COPIES(beqz_end, TANDRIL_BRANCH_END(r[op->s] == 0);)
  TANDRIL_COPIES(bnez_end, TANDRIL_BRANCH_END(r[op->s] != 0);)
  TANDRIL_COPIES(blez_end, TANDRIL_BRANCH_END(static_cast<i32>(r[op->s]) <= 0);)
  TANDRIL_COPIES(bgtz_end, TANDRIL_BRANCH_END(static_cast<i32>(r[op->s]) > 0);)
  TANDRIL_COPIES(bltz_end, TANDRIL_BRANCH_END(static_cast<i32>(r[op->s]) < 0);)
  TANDRIL_COPIES(bgez_end, TANDRIL_BRANCH_END(static_cast<i32>(r[op->s]) >= 0);)
  TANDRIL_COPIES(bc1f_end, TANDRIL_BRANCH_END((c.fcr31 & kConditionBit) == 0);)
  TANDRIL_COPIES(bc1t_end, TANDRIL_BRANCH_END((c.fcr31 & kConditionBit) != 0);)
  TANDRIL_COPIES(j_end, next_pc = op->imm; link_index = 0; TANDRIL_END_BLOCK(true);)
  // A call after its delay slot.
  TANDRIL_COPIES(jal_end, r[reg::ra] = block->end; TANDRIL_FOLLOW_LINK(0, op->imm);)
  TANDRIL_COPIES(jr_end, TANDRIL_INDIRECT(r[op->s]);)
  TANDRIL_COPIES(ret_end, TANDRIL_INDIRECT(r[reg::ra]);)
  // A call through a register after its delay slot.
  TANDRIL_COPIES(jalr_end, {
    const u32 call_target = r[op->s];  // read before the link is written: d may be s
    r[op->d] = block->end;
    TANDRIL_INDIRECT(call_target);
  })
#undef TANDRIL_BRANCH_END
#undef TANDRIL_FOLLOW_LINK
#undef TANDRIL_COPIES

indirect_miss : {
  // Inside a run every translation is current (anything that changes code
  // or the registry leaves by the slow way), so a block found for the
  // target may run at once when nothing is registered at its start.
  TranslatedBlock* const found = cache.find(next_pc);
  if (found != nullptr && found->enterable != 0 && found->need <= left) {
    target_place(block, next_pc) = found;
    block = found;
    left -= found->length;
    op = ops_of(found);
    goto * op->handler;
  }
  link_index = 2;
  goto exit_block;
}

exit_block:
  set_last_dispatch_pc(block->last_start);
  prev = block;
  pc = next_pc;
  goto enter;

op_budget:
  // The budget is used up after a block's first instructions.
  pc = block->start + 4 * op_index(block, op);
  set_last_dispatch_pc(pc - 4);
  c.pc = pc;
  result = has_code(runtime, pc) ? kInterpretHandBack : kInterpretBudget;
  goto done;

op_step : {
  const u32 index = op_index(block, op);
  pc = block->start + 4 * index;
  left += block->length - index;
  goto stepper;
}

  // After an operation that changed translated code or the registry: go on
  // after it by the slow way.
leave_after : {
  const u32 index = op_index(block, op);
  if (index == block->slot_index) {
    set_last_dispatch_pc(block->last_start);
    pc = next_pc;
  } else {
    set_last_dispatch_pc(block->start + 4 * index);
    pc = block->start + 4 * (index + 1);
    left += block->length - (index + 1);
  }
  prev = nullptr;
  goto enter;
}

  // An operation reported itself (the context pc is set): the call ends.
fail : {
  // Everything up to the operation counts (a delay slot is the block's last
  // instruction wherever its operation sits).
  const u32 index = op_index(block, op);
  if (index != block->slot_index) left += block->length - (index + 1);
  result = runtime.stopped() ? kInterpretStopped : kInterpretHandBack;
  goto done;
}

store_hit:
  mem->note_store(hit_address, hit_width);
  if (changed()) goto leave_after;
  TANDRIL_NEXT();

  // ---- Operations ----
  // Operand a is the s register, b the t register, either possibly taken
  // forwarded; TANDRIL_PRODUCE writes register d and forwards the value.
#define TANDRIL_PRODUCE_THEN(expression, then) \
  do {                                         \
    const u32 produced = (expression);         \
    r[op->d] = produced;                       \
    forward = produced;                        \
    TANDRIL_NEXT_THEN(then);                   \
  } while (0)
#define TANDRIL_PRODUCE(expression) TANDRIL_PRODUCE_THEN(expression, TANDRIL_GO_ON)
#define TANDRIL_FPU_PRODUCE_THEN(expression, then) \
  do {                                             \
    const float produced_value = (expression);     \
    f[op->d] = as_bits(produced_value);            \
    TANDRIL_NEXT_THEN(then);                       \
  } while (0)
#define TANDRIL_FPU_PRODUCE(expression) TANDRIL_FPU_PRODUCE_THEN(expression, TANDRIL_GO_ON)
#define TANDRIL_FPU_PRODUCE_BITS_THEN(expression, then) \
  do {                                                  \
    const u32 produced_bits = (expression);             \
    f[op->d] = produced_bits;                           \
    TANDRIL_NEXT_THEN(then);                            \
  } while (0)
#define TANDRIL_FPU_PRODUCE_BITS(expression) TANDRIL_FPU_PRODUCE_BITS_THEN(expression, TANDRIL_GO_ON)
#define TANDRIL_READ_NONE
#define TANDRIL_READ_S const u32 a = r[op->s];
#define TANDRIL_READ_S_FW const u32 a = forward;
#define TANDRIL_READ_ST \
  const u32 a = r[op->s]; \
  const u32 b = r[op->t];
#define TANDRIL_READ_ST_AS \
  const u32 a = forward;   \
  const u32 b = r[op->t];
#define TANDRIL_READ_ST_AT \
  const u32 a = r[op->s];  \
  const u32 b = forward;
#define TANDRIL_READ_T const u32 b = r[op->t];
#define TANDRIL_READ_T_AT const u32 b = forward;
#define TANDRIL_S_OP(name, ...) \
  op_##name : {                 \
    TANDRIL_READ_S              \
    __VA_ARGS__                 \
  }                             \
  op_##name##_as : {            \
    TANDRIL_READ_S_FW           \
    __VA_ARGS__                 \
  }
#define TANDRIL_ST_OP(name, ...) \
  op_##name : {                  \
    TANDRIL_READ_ST              \
    __VA_ARGS__                  \
  }                              \
  op_##name##_as : {             \
    TANDRIL_READ_ST_AS           \
    __VA_ARGS__                  \
  }                              \
  op_##name##_at : {             \
    TANDRIL_READ_ST_AT           \
    __VA_ARGS__                  \
  }
#define TANDRIL_T_OP(name, ...) \
  op_##name : {                 \
    TANDRIL_READ_T              \
    __VA_ARGS__                 \
  }                             \
  op_##name##_at : {            \
    TANDRIL_READ_T_AT           \
    __VA_ARGS__                 \
  }
// Operations' code written once for a way on (then): the handlers below go
// on through the next operation's handler (TANDRIL_GO_ON), the first of a
// pair jumps straight to the second's code.
#define TANDRIL_BODY_nop(then) TANDRIL_NEXT_THEN(then)
#define TANDRIL_BODY_li(then) TANDRIL_PRODUCE_THEN(op->imm, then)
#define TANDRIL_BODY_move(then) TANDRIL_PRODUCE_THEN(a, then)
#define TANDRIL_BODY_addiu(then) TANDRIL_PRODUCE_THEN(a + op->imm, then)
#define TANDRIL_BODY_andi(then) TANDRIL_PRODUCE_THEN(a & op->imm, then)
#define TANDRIL_BODY_sltiu(then) TANDRIL_PRODUCE_THEN(a < op->imm ? 1u : 0u, then)
#define TANDRIL_BODY_addu(then) TANDRIL_PRODUCE_THEN(a + b, then)
#define TANDRIL_BODY_xor_(then) TANDRIL_PRODUCE_THEN(a ^ b, then)
#define TANDRIL_BODY_slt(then) TANDRIL_PRODUCE_THEN(static_cast<i32>(a) < static_cast<i32>(b) ? 1u : 0u, then)
#define TANDRIL_BODY_sltu(then) TANDRIL_PRODUCE_THEN(a < b ? 1u : 0u, then)
#define TANDRIL_BODY_mfhi_fw(then) TANDRIL_PRODUCE_THEN(hi_forward, then)

op_nop:
  TANDRIL_BODY_nop(TANDRIL_GO_ON);
op_li:
  TANDRIL_BODY_li(TANDRIL_GO_ON);
  TANDRIL_S_OP(move, TANDRIL_BODY_move(TANDRIL_GO_ON);)
  TANDRIL_S_OP(addiu, TANDRIL_BODY_addiu(TANDRIL_GO_ON);)
  TANDRIL_S_OP(slti, TANDRIL_PRODUCE(static_cast<i32>(a) < static_cast<i32>(op->imm) ? 1u : 0u);)
  TANDRIL_S_OP(sltiu, TANDRIL_BODY_sltiu(TANDRIL_GO_ON);)
  TANDRIL_S_OP(andi, TANDRIL_BODY_andi(TANDRIL_GO_ON);)
  TANDRIL_S_OP(ori, TANDRIL_PRODUCE(a | op->imm);)
  TANDRIL_S_OP(xori, TANDRIL_PRODUCE(a ^ op->imm);)

  TANDRIL_ST_OP(addu, TANDRIL_BODY_addu(TANDRIL_GO_ON);)
  TANDRIL_ST_OP(subu, TANDRIL_PRODUCE(a - b);)
  TANDRIL_ST_OP(and_, TANDRIL_PRODUCE(a & b);)
  TANDRIL_ST_OP(or_, TANDRIL_PRODUCE(a | b);)
  TANDRIL_ST_OP(xor_, TANDRIL_BODY_xor_(TANDRIL_GO_ON);)
  TANDRIL_ST_OP(nor, TANDRIL_PRODUCE(~(a | b));)
  TANDRIL_ST_OP(slt, TANDRIL_BODY_slt(TANDRIL_GO_ON);)
  TANDRIL_ST_OP(sltu, TANDRIL_BODY_sltu(TANDRIL_GO_ON);)
op_max : {
  const u32 a = r[op->s], b = r[op->t];
  TANDRIL_PRODUCE(static_cast<i32>(a) > static_cast<i32>(b) ? a : b);
}
op_min : {
  const u32 a = r[op->s], b = r[op->t];
  TANDRIL_PRODUCE(static_cast<i32>(a) < static_cast<i32>(b) ? a : b);
}
op_movz:
  if (r[op->t] == 0) r[op->d] = r[op->s];
  TANDRIL_NEXT();
op_movn:
  if (r[op->t] != 0) r[op->d] = r[op->s];
  TANDRIL_NEXT();
op_add : {
  const i64 sum = static_cast<i64>(static_cast<i32>(r[op->s])) + static_cast<i32>(r[op->t]);
  if (sum != static_cast<i32>(sum)) [[unlikely]]
    goto overflow;
  TANDRIL_PRODUCE(static_cast<u32>(sum));
}
op_sub : {
  const i64 difference = static_cast<i64>(static_cast<i32>(r[op->s])) - static_cast<i32>(r[op->t]);
  if (difference != static_cast<i32>(difference)) [[unlikely]]
    goto overflow;
  TANDRIL_PRODUCE(static_cast<u32>(difference));
}
overflow:
  arithmetic_overflow(&runtime, TANDRIL_SYNC(), op->imm);
  goto fail;

  TANDRIL_T_OP(sll, TANDRIL_PRODUCE(b << op->x);)
  // The shift, then its partner (the next operation) on the shifted value.
// u is the shifted operand, w the other one.
#define TANDRIL_SHIFT_PAIR_THEN(source, other, expression, then) \
  do {                                                           \
    const u32 u = (source);                                      \
    const u32 v = u << op->x;                                    \
    r[op->d] = v;                                                \
    const u32 w = (other);                                       \
    const u32 produced = (expression);                           \
    r[op[1].d] = produced;                                       \
    forward = produced;                                          \
    op += 2;                                                     \
    then;                                                        \
  } while (0)
#define TANDRIL_SHIFT_PAIR(name, source, other, expression) \
  op_##name : TANDRIL_SHIFT_PAIR_THEN(source, other, expression, TANDRIL_GO_ON);
#define TANDRIL_BODY_sll_add(then) TANDRIL_SHIFT_PAIR_THEN(r[op->t], r[op->s], v + w, then)
#define TANDRIL_BODY_sll_at_add(then) TANDRIL_SHIFT_PAIR_THEN(forward, r[op->s], v + w, then)
#define TANDRIL_BODY_sll_sub_self(then) TANDRIL_SHIFT_PAIR_THEN(r[op->t], u, v - w, then)
op_sll_add:
  TANDRIL_BODY_sll_add(TANDRIL_GO_ON);
  TANDRIL_SHIFT_PAIR(sll_sub, r[op->t], r[op->s], v - w)
  TANDRIL_SHIFT_PAIR(sll_rsub, r[op->t], r[op->s], w - v)
op_sll_at_add:
  TANDRIL_BODY_sll_at_add(TANDRIL_GO_ON);
  TANDRIL_SHIFT_PAIR(sll_at_sub, forward, r[op->s], v - w)
  TANDRIL_SHIFT_PAIR(sll_at_rsub, forward, r[op->s], w - v)
  TANDRIL_SHIFT_PAIR(sll_add_self, r[op->t], u, v + w)
op_sll_sub_self:
  TANDRIL_BODY_sll_sub_self(TANDRIL_GO_ON);
  TANDRIL_SHIFT_PAIR(sll_rsub_self, r[op->t], u, w - v)
  TANDRIL_SHIFT_PAIR(sll_at_add_self, forward, u, v + w)
  TANDRIL_SHIFT_PAIR(sll_at_sub_self, forward, u, v - w)
  TANDRIL_SHIFT_PAIR(sll_at_rsub_self, forward, u, w - v)
#undef TANDRIL_SHIFT_PAIR
  TANDRIL_T_OP(srl, TANDRIL_PRODUCE(b >> op->x);)
  TANDRIL_T_OP(sra, TANDRIL_PRODUCE(static_cast<u32>(static_cast<i32>(b) >> op->x));)
  TANDRIL_T_OP(rotr, TANDRIL_PRODUCE(std::rotr(b, op->x));)
op_sllv:
  TANDRIL_PRODUCE(r[op->t] << (r[op->s] & 31));
op_srlv:
  TANDRIL_PRODUCE(r[op->t] >> (r[op->s] & 31));
op_srav:
  TANDRIL_PRODUCE(static_cast<u32>(static_cast<i32>(r[op->t]) >> (r[op->s] & 31)));
op_rotrv:
  TANDRIL_PRODUCE(std::rotr(r[op->t], static_cast<int>(r[op->s] & 31)));
  TANDRIL_S_OP(clz, TANDRIL_PRODUCE(static_cast<u32>(std::countl_zero(a)));)
  TANDRIL_S_OP(clo, TANDRIL_PRODUCE(static_cast<u32>(std::countl_one(a)));)
  TANDRIL_S_OP(ext, TANDRIL_PRODUCE((a >> op->x) & op->imm);)
op_ins:
  TANDRIL_PRODUCE((r[op->d] & ~op->imm) | ((r[op->s] << op->x) & op->imm));
  TANDRIL_T_OP(seb, TANDRIL_PRODUCE(static_cast<u32>(static_cast<i32>(static_cast<i8>(b))));)
  TANDRIL_T_OP(seh, TANDRIL_PRODUCE(static_cast<u32>(static_cast<i32>(static_cast<i16>(b))));)
  TANDRIL_T_OP(wsbh, TANDRIL_PRODUCE(((b & 0x00FF00FFu) << 8) | ((b >> 8) & 0x00FF00FFu));)
  TANDRIL_T_OP(wsbw, TANDRIL_PRODUCE(__builtin_bswap32(b));)
  TANDRIL_T_OP(bitrev, TANDRIL_PRODUCE(bit_reverse(b));)

op_mfhi:
  TANDRIL_PRODUCE(c.hi);
op_mflo:
  TANDRIL_PRODUCE(c.lo);
op_mfhi_fw:
  TANDRIL_BODY_mfhi_fw(TANDRIL_GO_ON);
op_mflo_fw:
  TANDRIL_PRODUCE(lo_forward);
  // Both, in the guest's order; the second's destination is in s.
#define TANDRIL_HILO_PAIR_THEN(first, second, then) \
  do {                                              \
    r[op->d] = (first);                             \
    const u32 produced = (second);                  \
    r[op->s] = produced;                            \
    forward = produced;                             \
    op += 2;                                        \
    then;                                           \
  } while (0)
#define TANDRIL_BODY_hi_lo_fw(then) TANDRIL_HILO_PAIR_THEN(hi_forward, lo_forward, then)
op_hi_lo:
  TANDRIL_HILO_PAIR_THEN(c.hi, c.lo, TANDRIL_GO_ON);
op_lo_hi:
  TANDRIL_HILO_PAIR_THEN(c.lo, c.hi, TANDRIL_GO_ON);
op_hi_lo_fw:
  TANDRIL_BODY_hi_lo_fw(TANDRIL_GO_ON);
op_lo_hi_fw:
  TANDRIL_HILO_PAIR_THEN(lo_forward, hi_forward, TANDRIL_GO_ON);
  // A product: every register written is the source value times its factor.
#define TANDRIL_PRODUCT(name, source)                \
  op_##name : {                                      \
    const ProductOp* product;                        \
    std::memcpy(&product, &op->d, sizeof product);   \
    const u32 v = (source);                          \
    r[product->reg[0]] = v * product->factor[0];     \
    r[product->reg[1]] = v * product->factor[1];     \
    r[product->reg[2]] = v * product->factor[2];     \
    forward = v * product->factor[3];                \
    r[product->reg[3]] = forward;                    \
    op += product->length;                           \
    goto * op->handler;                              \
  }
  TANDRIL_PRODUCT(product, r[product->source])
  TANDRIL_PRODUCT(product_at, forward)
#undef TANDRIL_PRODUCT
  TANDRIL_S_OP(mthi, c.hi = a; TANDRIL_NEXT();)
  TANDRIL_S_OP(mtlo, c.lo = a; TANDRIL_NEXT();)
#define TANDRIL_SET_HILO_THEN(high, low, then) \
  do {                                         \
    const u32 new_lo = (low);                  \
    const u32 new_hi = (high);                 \
    c.lo = new_lo;                             \
    c.hi = new_hi;                             \
    TANDRIL_NEXT_THEN(then);                   \
  } while (0)
#define TANDRIL_SET_HILO(high, low) TANDRIL_SET_HILO_THEN(high, low, TANDRIL_GO_ON)
#define TANDRIL_SET_HILO64_THEN(value, then)                                           \
  do {                                                                                 \
    const u64 hilo = (value);                                                          \
    TANDRIL_SET_HILO_THEN(static_cast<u32>(hilo >> 32), static_cast<u32>(hilo), then); \
  } while (0)
#define TANDRIL_SET_HILO64(value) TANDRIL_SET_HILO64_THEN(value, TANDRIL_GO_ON)
#define TANDRIL_HILO ((static_cast<u64>(c.hi) << 32) | c.lo)
#define TANDRIL_BODY_mult(then) TANDRIL_SET_HILO64_THEN(signed_product(a, b), then)
#define TANDRIL_BODY_multu(then) TANDRIL_SET_HILO64_THEN(unsigned_product(a, b), then)
  TANDRIL_ST_OP(mult, TANDRIL_BODY_mult(TANDRIL_GO_ON);)
  TANDRIL_ST_OP(multu, TANDRIL_BODY_multu(TANDRIL_GO_ON);)
op_madd:
  TANDRIL_SET_HILO64(TANDRIL_HILO + signed_product(r[op->s], r[op->t]));
op_maddu:
  TANDRIL_SET_HILO64(TANDRIL_HILO + unsigned_product(r[op->s], r[op->t]));
op_msub:
  TANDRIL_SET_HILO64(TANDRIL_HILO - signed_product(r[op->s], r[op->t]));
op_msubu:
  TANDRIL_SET_HILO64(TANDRIL_HILO - unsigned_product(r[op->s], r[op->t]));
  // A divisor of 0 or -1 is one test: the PSP's result for 0, and for -1
  // the negation (INT_MIN stays INT_MIN) with no remainder.
#define TANDRIL_BODY_divu(then)                          \
  do {                                                   \
    if (b == 0) [[unlikely]]                             \
      TANDRIL_SET_HILO_THEN(a, 0xFFFFFFFFu, then);       \
    TANDRIL_SET_HILO_THEN(a % b, a / b, then);           \
  } while (0)
  TANDRIL_ST_OP(div, {
    const i32 n = static_cast<i32>(a);
    const i32 m = static_cast<i32>(b);
    if (b + 1u <= 1u) [[unlikely]] {
      if (m == 0) TANDRIL_SET_HILO(a, n < 0 ? 1u : 0xFFFFFFFFu);
      TANDRIL_SET_HILO(0u, 0u - a);
    }
    TANDRIL_SET_HILO(static_cast<u32>(n % m), static_cast<u32>(n / m));
  })
  TANDRIL_ST_OP(divu, TANDRIL_BODY_divu(TANDRIL_GO_ON);)

  // ---- Loads and stores: RAM inline, everything else out of line ----
// A load's or store's offset is kept less kRamStart (see access_offset), so
// base plus offset is the RAM offset of a plain RAM address. The mirrors'
// (the masked address) are tried only when that is not in RAM; an access
// that is in neither keeps its offset, and takes the slow way with the
// guest address offset + kRamStart. Nothing but the offset stays live.
#define TANDRIL_RAM_OFFSET(limit) \
  u32 offset = a + op->imm;      \
  if (offset > (limit)) [[unlikely]] offset = mirrored_offset(offset, limit);
#define TANDRIL_LOAD_VALUE(type, limit, slow)             \
  TANDRIL_RAM_OFFSET(limit)                               \
  type value;                                             \
  if (offset <= (limit)) [[likely]] {                     \
    std::memcpy(&value, ram + offset, sizeof value);      \
  } else {                                                \
    TANDRIL_SYNC();                                       \
    value = slow(mem, offset + kRamStart);                \
  }
#define TANDRIL_STORE_VALUE_THEN(type, limit, slow, stored, then)             \
  TANDRIL_RAM_OFFSET(limit)                                                    \
  const type value = static_cast<type>(stored);                                \
  if (offset <= (limit)) [[likely]] {                                          \
    std::memcpy(ram + offset, &value, sizeof value);                           \
    if (code_pages[offset >> GuestMemory::kCodePageShift] != 0) [[unlikely]] { \
      hit_address = offset + kRamStart;                                        \
      hit_width = sizeof value;                                                \
      goto store_hit;                                                          \
    }                                                                          \
    TANDRIL_NEXT_THEN(then);                                                   \
  }                                                                            \
  TANDRIL_SYNC();                                                              \
  slow(mem, offset + kRamStart, value);                                        \
  if (changed()) goto leave_after;                                             \
  TANDRIL_NEXT_THEN(then);
#define TANDRIL_STORE_VALUE(type, limit, slow, stored) \
  TANDRIL_STORE_VALUE_THEN(type, limit, slow, stored, TANDRIL_GO_ON)
#define TANDRIL_BODY_lw(then) \
  TANDRIL_LOAD_VALUE(u32, lim4, memory_op_read32_slow) TANDRIL_PRODUCE_THEN(value, then)
#define TANDRIL_BODY_lb(then)                                 \
  TANDRIL_LOAD_VALUE(u8, lim4, memory_op_read8_slow)          \
  TANDRIL_PRODUCE_THEN(static_cast<u32>(static_cast<i32>(static_cast<i8>(value))), then)
#define TANDRIL_BODY_lbu(then) \
  TANDRIL_LOAD_VALUE(u8, lim4, memory_op_read8_slow) TANDRIL_PRODUCE_THEN(value, then)
#define TANDRIL_BODY_lwc1(then) \
  TANDRIL_LOAD_VALUE(u32, lim4, memory_op_read32_slow) TANDRIL_FPU_PRODUCE_BITS_THEN(value, then)
#define TANDRIL_BODY_sw(then) TANDRIL_STORE_VALUE_THEN(u32, lim4, memory_op_store32_slow, b, then)

  TANDRIL_S_OP(lb, TANDRIL_BODY_lb(TANDRIL_GO_ON);)
  TANDRIL_S_OP(lbu, TANDRIL_BODY_lbu(TANDRIL_GO_ON);)
  TANDRIL_S_OP(lh, TANDRIL_LOAD_VALUE(u16, lim4, memory_op_read16_slow)
                       TANDRIL_PRODUCE(static_cast<u32>(static_cast<i32>(static_cast<i16>(value))));)
  TANDRIL_S_OP(lhu, TANDRIL_LOAD_VALUE(u16, lim4, memory_op_read16_slow) TANDRIL_PRODUCE(value);)
  TANDRIL_S_OP(lw, TANDRIL_BODY_lw(TANDRIL_GO_ON);)
  TANDRIL_S_OP(lwc1, TANDRIL_BODY_lwc1(TANDRIL_GO_ON);)
  TANDRIL_ST_OP(sb, TANDRIL_STORE_VALUE(u8, lim4, memory_op_store8_slow, b))
  TANDRIL_ST_OP(sh, TANDRIL_STORE_VALUE(u16, lim4, memory_op_store16_slow, b))
  TANDRIL_ST_OP(sw, TANDRIL_BODY_sw(TANDRIL_GO_ON);)
  TANDRIL_S_OP(swc1, TANDRIL_STORE_VALUE(u32, lim4, memory_op_store32_slow, f[op->t]))

// ---- Runs of loads or stores through one base register ----
// One test that the window of kRunReach bytes either side of the first
// access lies in RAM (the plain addresses; anything else takes the first
// access alone and goes on one at a time); a store run also tests that no
// translated code lies in the window. Each access is then at its place in
// the window (x).
#define TANDRIL_RUN_WINDOW(alone)                                                         \
  const u32 window_offset = r[op->s] + op->imm - static_cast<u32>(kRunReach);              \
  if (window_offset > run_lim) [[unlikely]]                                               \
    goto op_##alone;                                                                      \
  u8* const window = ram + window_offset;
#define TANDRIL_RUN_LOADS(alone) TANDRIL_RUN_WINDOW(alone)
#define TANDRIL_RUN_STORES(alone)                                                                   \
  TANDRIL_RUN_WINDOW(alone)                                                                         \
  {                                                                                                 \
    /* The window lies in one page and the next: both tested at once. */                           \
    static_assert(2 * kRunReach + 4 <= 1 << GuestMemory::kCodePageShift);                           \
    u16 pages;                                                                                      \
    std::memcpy(&pages, code_pages + (window_offset >> GuestMemory::kCodePageShift), sizeof pages); \
    if (pages != 0) [[unlikely]]                                                                    \
      goto op_##alone;                                                                              \
  }
#define TANDRIL_RUN_LW(k)                                   \
  do {                                                      \
    u32 value;                                              \
    std::memcpy(&value, window + op[k].x, sizeof value);    \
    r[op[k].d] = value;                                     \
    forward = value;                                        \
  } while (0)
#define TANDRIL_RUN_LWC1(k)                                 \
  do {                                                      \
    u32 value;                                              \
    std::memcpy(&value, window + op[k].x, sizeof value);    \
    f[op[k].d] = value;                                     \
  } while (0)
#define TANDRIL_RUN_SW(k) std::memcpy(window + op[k].x, &r[op[k].t], 4)
#define TANDRIL_RUN_SWC1(k) std::memcpy(window + op[k].x, &f[op[k].t], 4)
#define TANDRIL_RUNS(name, start, access) \
  op_##name##_run2 : {                    \
    start(name)                           \
    access(0);                            \
    access(1);                            \
    op += 2;                              \
    TANDRIL_GO_ON;                        \
  }                                       \
  op_##name##_run3 : {                    \
    start(name)                           \
    access(0);                            \
    access(1);                            \
    access(2);                            \
    op += 3;                              \
    TANDRIL_GO_ON;                        \
  }                                       \
  op_##name##_run4 : {                    \
    start(name)                           \
    access(0);                            \
    access(1);                            \
    access(2);                            \
    access(3);                            \
    op += 4;                              \
    TANDRIL_GO_ON;                        \
  }                                       \
  op_##name##_run5 : {                    \
    start(name)                           \
    access(0);                            \
    access(1);                            \
    access(2);                            \
    access(3);                            \
    access(4);                            \
    op += 5;                              \
    TANDRIL_GO_ON;                        \
  }                                       \
  op_##name##_run6 : {                    \
    start(name)                           \
    access(0);                            \
    access(1);                            \
    access(2);                            \
    access(3);                            \
    access(4);                            \
    access(5);                            \
    op += 6;                              \
    TANDRIL_GO_ON;                        \
  }
  static_assert(kMaxRun == 6);
  TANDRIL_RUNS(lw, TANDRIL_RUN_LOADS, TANDRIL_RUN_LW)
  TANDRIL_RUNS(sw, TANDRIL_RUN_STORES, TANDRIL_RUN_SW)
  TANDRIL_RUNS(lwc1, TANDRIL_RUN_LOADS, TANDRIL_RUN_LWC1)
  TANDRIL_RUNS(swc1, TANDRIL_RUN_STORES, TANDRIL_RUN_SWC1)
#undef TANDRIL_RUNS
#undef TANDRIL_RUN_SW
#undef TANDRIL_RUN_SWC1
#undef TANDRIL_RUN_LW
#undef TANDRIL_RUN_LWC1
#undef TANDRIL_RUN_LOADS
#undef TANDRIL_RUN_STORES
#undef TANDRIL_RUN_WINDOW

// ---- FPU: d = fd, s = fs, t = ft; x and y are the fs and ft values ----
#define TANDRIL_READ_FST            \
  const float x = as_float(f[op->s]); \
  const float y = as_float(f[op->t]);
#define TANDRIL_READ_FS const float x = as_float(f[op->s]);
#define TANDRIL_FST_OP(name, ...) \
  op_##name : {                   \
    TANDRIL_READ_FST              \
    __VA_ARGS__                   \
  }
#define TANDRIL_FS_OP(name, ...) \
  op_##name : {                  \
    TANDRIL_READ_FS              \
    __VA_ARGS__                  \
  }
#define TANDRIL_BODY_mtc1(then) TANDRIL_FPU_PRODUCE_BITS_THEN(b, then)
#define TANDRIL_BODY_add_s(then) TANDRIL_FPU_PRODUCE_THEN(x + y, then)
#define TANDRIL_BODY_sub_s(then) TANDRIL_FPU_PRODUCE_THEN(x - y, then)
#define TANDRIL_BODY_div_s(then) TANDRIL_FPU_PRODUCE_THEN(x / y, then)
#define TANDRIL_BODY_cvt_s_w(then) TANDRIL_FPU_PRODUCE_THEN(static_cast<float>(static_cast<i32>(as_bits(x))), then)
  // Infinity times zero gives the PSP's NaN; it is looked for only when the
  // product is a NaN.
// The operands are read again there (the result is not yet written; the
// empty asm tells the compiler they may have changed, so it keeps nothing
// but the product on the common way).
#define TANDRIL_BODY_mul_s(then)                                                         \
  do {                                                                                   \
    const float product = x * y;                                                         \
    if (product != product) [[unlikely]] {                                               \
      asm volatile("" ::: "memory");                                                     \
      const float fs = as_float(f[op->s]), ft = as_float(f[op->t]);                      \
      if ((std::isinf(fs) && ft == 0.0f) || (fs == 0.0f && std::isinf(ft))) {            \
        TANDRIL_FPU_PRODUCE_BITS_THEN(kQuietNan, then);                                  \
      }                                                                                  \
    }                                                                                    \
    TANDRIL_FPU_PRODUCE_THEN(product, then);                                             \
  } while (0)
#define TANDRIL_BODY_c_cond_s(then)             \
  do {                                          \
    if (compare_condition(op->x, x, y)) {       \
      c.fcr31 |= kConditionBit;                 \
    } else {                                    \
      c.fcr31 &= ~kConditionBit;                \
    }                                           \
    TANDRIL_NEXT_THEN(then);                    \
  } while (0)

  TANDRIL_FS_OP(mfc1, TANDRIL_PRODUCE(as_bits(x));)
  TANDRIL_T_OP(mtc1, TANDRIL_BODY_mtc1(TANDRIL_GO_ON);)
  TANDRIL_FST_OP(add_s, TANDRIL_BODY_add_s(TANDRIL_GO_ON);)
  TANDRIL_FST_OP(sub_s, TANDRIL_BODY_sub_s(TANDRIL_GO_ON);)
  TANDRIL_FST_OP(mul_s, TANDRIL_BODY_mul_s(TANDRIL_GO_ON);)
  TANDRIL_FST_OP(div_s, TANDRIL_BODY_div_s(TANDRIL_GO_ON);)
  TANDRIL_FS_OP(sqrt_s, TANDRIL_FPU_PRODUCE(std::sqrt(x));)
  TANDRIL_FS_OP(abs_s, TANDRIL_FPU_PRODUCE_BITS(as_bits(x) & 0x7FFFFFFFu);)
  TANDRIL_FS_OP(mov_s, TANDRIL_FPU_PRODUCE_BITS(as_bits(x));)
  TANDRIL_FS_OP(neg_s, TANDRIL_FPU_PRODUCE_BITS(as_bits(x) ^ 0x80000000u);)
  TANDRIL_FS_OP(cvt_s_w, TANDRIL_BODY_cvt_s_w(TANDRIL_GO_ON);)
  TANDRIL_FS_OP(trunc_w_s, TANDRIL_FPU_PRODUCE_BITS(float_to_int_saturated(x, 1));)
  TANDRIL_FS_OP(cvt_w_s, TANDRIL_FPU_PRODUCE_BITS(float_to_int_saturated(x, c.fcr31 & 3));)
  TANDRIL_FST_OP(c_cond_s, TANDRIL_BODY_c_cond_s(TANDRIL_GO_ON);)

  // ---- Out of line ----
op_cache:
  TANDRIL_SYNC();
  invalidate_icache_line(runtime, r[op->s] + op->imm);
  if (changed()) goto leave_after;
  TANDRIL_NEXT();
op_vfpu:
  if (!execute_vfpu(runtime, c, static_cast<InstructionKind>(op->d), op->imm, TANDRIL_SYNC())) goto fail;
  TANDRIL_NEXT();
op_generic : {
  const u32 at = TANDRIL_SYNC();
  if (!execute_instruction(runtime, c, decoded_from(static_cast<InstructionKind>(op->d), op->imm), at)) goto fail;
  if (changed()) goto leave_after;
  TANDRIL_NEXT();
}

// ---- VFPU ----
// The operations run here when the S and T prefixes take every lane as it is
// and the D prefix neither saturates nor masks (the state every VFPU
// operation leaves), and the reference runs them otherwise. Every lane is
// read before any is written: vd may share lanes with vs or vt.
#define TANDRIL_VFPU_RECORD() std::memcpy(&vop, &op->d, sizeof vop)
#define TANDRIL_VFPU_NEUTRAL()                                                                         \
  do {                                                                                                 \
    TANDRIL_VFPU_RECORD();                                                                             \
    if (((vc[kVfpuPrefixS] ^ kVfpuNeutralPrefix) | (vc[kVfpuPrefixT] ^ kVfpuNeutralPrefix) |           \
         vc[kVfpuPrefixD]) != 0) [[unlikely]]                                                          \
      goto vfpu_reference;                                                                             \
  } while (0)
// Lane-wise: out[i] from s and t, the lanes of vs and vt.
#define TANDRIL_VFPU_LANE(i, ...)                \
  [&] {                                          \
    [[maybe_unused]] const u32 s = vr[vop->s[i]]; \
    [[maybe_unused]] const u32 t = vr[vop->t[i]]; \
    return static_cast<u32>(__VA_ARGS__);        \
  }()
#define TANDRIL_VFPU_LANES(...)                                                                    \
  do {                                                                                             \
    if (vop->n == 4) [[likely]] {                                                                  \
      const u32 out0 = TANDRIL_VFPU_LANE(0, __VA_ARGS__), out1 = TANDRIL_VFPU_LANE(1, __VA_ARGS__); \
      const u32 out2 = TANDRIL_VFPU_LANE(2, __VA_ARGS__), out3 = TANDRIL_VFPU_LANE(3, __VA_ARGS__); \
      vr[vop->d[0]] = out0;                                                                        \
      vr[vop->d[1]] = out1;                                                                        \
      vr[vop->d[2]] = out2;                                                                        \
      vr[vop->d[3]] = out3;                                                                        \
      TANDRIL_NEXT();                                                                              \
    }                                                                                              \
    const u32 n = vop->n;                                                                          \
    u32 out[4];                                                                                    \
    for (u32 i = 0; i < n; ++i) out[i] = TANDRIL_VFPU_LANE(i, __VA_ARGS__);                        \
    for (u32 i = 0; i < n; ++i) vr[vop->d[i]] = out[i];                                            \
    TANDRIL_NEXT();                                                                                \
  } while (0)

op_mfv:
  TANDRIL_PRODUCE(vr[op->s]);
op_mfvc:
  TANDRIL_PRODUCE(vc[op->s]);
op_mtv:
  vr[op->d] = r[op->t];
  TANDRIL_NEXT();
op_mtvc:
  vc[op->d] = r[op->t];
  TANDRIL_NEXT();
op_lv_s : {
  TANDRIL_VFPU_RECORD();
  const u32 offset = ((r[vop->base] + vop->imm) & kGuestAddressMask) - kRamStart;
  if (offset > lim4) [[unlikely]]
    goto vfpu_reference;
  std::memcpy(&vr[vop->d[0]], ram + offset, 4);
  TANDRIL_NEXT();
}
op_lv_q : {
  TANDRIL_VFPU_RECORD();
  const u32 offset = ((r[vop->base] + vop->imm) & kGuestAddressMask) - kRamStart;
  if (offset > lim4 - 12) [[unlikely]]  // a quad in RAM starts at most there
    goto vfpu_reference;
  u32 lanes[4];
  std::memcpy(lanes, ram + offset, 16);
  vr[vop->d[0]] = lanes[0];
  vr[vop->d[1]] = lanes[1];
  vr[vop->d[2]] = lanes[2];
  vr[vop->d[3]] = lanes[3];
  TANDRIL_NEXT();
}
// The reference tells guest memory of the 16 bytes from the address after
// either store; so do these.
op_sv_s : {
  TANDRIL_VFPU_RECORD();
  const u32 offset = ((r[vop->base] + vop->imm) & kGuestAddressMask) - kRamStart;
  if (offset > lim4 - 12) [[unlikely]]  // a quad in RAM starts at most there
    goto vfpu_store_reference;
  std::memcpy(ram + offset, &vr[vop->s[0]], 4);
  if ((code_pages[offset >> GuestMemory::kCodePageShift] | code_pages[(offset + 15) >> GuestMemory::kCodePageShift]) !=
      0) [[unlikely]]
    goto vfpu_store_hit;
  TANDRIL_NEXT();
}
op_sv_q : {
  TANDRIL_VFPU_RECORD();
  const u32 offset = ((r[vop->base] + vop->imm) & kGuestAddressMask) - kRamStart;
  if (offset > lim4 - 12) [[unlikely]]  // a quad in RAM starts at most there
    goto vfpu_store_reference;
  const u32 lanes[4] = {vr[vop->s[0]], vr[vop->s[1]], vr[vop->s[2]], vr[vop->s[3]]};
  std::memcpy(ram + offset, lanes, 16);
  if ((code_pages[offset >> GuestMemory::kCodePageShift] | code_pages[(offset + 15) >> GuestMemory::kCodePageShift]) !=
      0) [[unlikely]]
    goto vfpu_store_hit;
  TANDRIL_NEXT();
}
vfpu_store_hit:
  TANDRIL_SYNC();
  mem->note_write(r[vop->base] + vop->imm, 16);
  if (changed()) goto leave_after;
  TANDRIL_NEXT();
vfpu_store_reference : {
  const u32 address = r[vop->base] + vop->imm;
  if (!execute_vfpu(runtime, c, vop->kind, vop->word, TANDRIL_SYNC())) goto fail;
  mem->note_write(address, 16);
  if (changed()) goto leave_after;
  TANDRIL_NEXT();
}
vfpu_reference:
  if (!execute_vfpu(runtime, c, vop->kind, vop->word, TANDRIL_SYNC())) goto fail;
  TANDRIL_NEXT();

// Quads of lanes in order, four at once; a result with a NaN lane is worked
// out again lane by lane, where the rule for a pair of NaNs holds.
#define TANDRIL_VFPU_QUADS(operation)                                            \
  if (vop->plain == 8) {                                                         \
    Quad x, y;                                                                   \
    std::memcpy(&x, vr + vop->s[0], sizeof x);                                   \
    std::memcpy(&y, vr + vop->t[0], sizeof y);                                   \
    const Quad result = x operation y;                                           \
    if (!has_nan(result)) [[likely]] {                                           \
      std::memcpy(vr + vop->d[0], &result, sizeof result);                       \
      TANDRIL_NEXT();                                                            \
    }                                                                            \
  }
op_vadd:
  TANDRIL_VFPU_NEUTRAL();
  TANDRIL_VFPU_QUADS(+)
  TANDRIL_VFPU_LANES(as_bits(vfpu_add(as_float(s), as_float(t))));
op_vsub:
  TANDRIL_VFPU_NEUTRAL();
  TANDRIL_VFPU_QUADS(-)
  TANDRIL_VFPU_LANES(as_bits(as_float(s) - as_float(t)));
op_vmul:
  TANDRIL_VFPU_NEUTRAL();
  TANDRIL_VFPU_QUADS(*)
  TANDRIL_VFPU_LANES(as_bits(vfpu_multiply(as_float(s), as_float(t))));
op_vdiv:
  TANDRIL_VFPU_NEUTRAL();
  TANDRIL_VFPU_QUADS(/)
  TANDRIL_VFPU_LANES(as_bits(as_float(s) / as_float(t)));
op_vmove:
  TANDRIL_VFPU_NEUTRAL();
  TANDRIL_VFPU_LANES((s & vop->k0) ^ vop->k1);
op_vfill:
  TANDRIL_VFPU_NEUTRAL();
  for (u32 i = 0; i < vop->n; ++i) vr[vop->d[i]] = vop->k0;
  TANDRIL_NEXT();
op_vi2f:
  TANDRIL_VFPU_NEUTRAL();
  TANDRIL_VFPU_LANES(as_bits(static_cast<float>(static_cast<i32>(s)) * as_float(vop->k0)));
op_vf2i:
  TANDRIL_VFPU_NEUTRAL();
  TANDRIL_VFPU_LANES(vfpu_float_to_int(s, as_float(vop->k0), vop->k1));
op_vscl : {
  TANDRIL_VFPU_NEUTRAL();
  const float scale = as_float(vr[vop->t[0]]);
  const u32 n = vop->n;
  u32 out[4];
  for (u32 i = 0; i < n; ++i) out[i] = as_bits(vfpu_multiply(as_float(vr[vop->s[i]]), scale));
  for (u32 i = 0; i < n; ++i) vr[vop->d[i]] = out[i];
  TANDRIL_NEXT();
}
op_vdot : {
  TANDRIL_VFPU_NEUTRAL();
  if (vop->plain == 8) [[likely]] {
    // The products four at once, summed in the reference's order; a NaN
    // result is worked out again by the reference, where the rule for a pair
    // of NaNs holds.
    Quad x, y;
    std::memcpy(&x, vr + vop->s[0], sizeof x);
    std::memcpy(&y, vr + vop->t[0], sizeof y);
    const Quad products = x * y;
    const float dot = ((products[0] + 0.0f) + products[1]) + products[2] + products[3];
    if (dot == dot) [[likely]] {
      vr[vop->d[0]] = as_bits(dot);
      TANDRIL_NEXT();
    }
  }
  if (vop->n == 4) {
    const float dot = vfpu_dot_from_zero(as_float(vr[vop->s[0]]), as_float(vr[vop->s[1]]), as_float(vr[vop->s[2]]),
                                         as_float(vr[vop->s[3]]), as_float(vr[vop->t[0]]), as_float(vr[vop->t[1]]),
                                         as_float(vr[vop->t[2]]), as_float(vr[vop->t[3]]));
    vr[vop->d[0]] = as_bits(dot);
    TANDRIL_NEXT();
  }
  VfpuLanes s{}, t{};
  for (u32 i = 0; i < vop->n; ++i) {
    s[i] = vr[vop->s[i]];
    t[i] = vr[vop->t[i]];
  }
  vr[vop->d[0]] = as_bits(vfpu_dot_from_zero(s, t));
  TANDRIL_NEXT();
}
op_vcrsp : {
  TANDRIL_VFPU_NEUTRAL();
  const VfpuLanes s{vr[vop->s[0]], vr[vop->s[1]], vr[vop->s[2]], 0};
  const VfpuLanes t{vr[vop->t[0]], vr[vop->t[1]], vr[vop->t[2]], 0};
  VfpuLanes out;
  vfpu_cross_first(s, t, out);
  // The third lane takes t as [y, -x, 0, z].
  out[2] = as_bits(vfpu_cross_last(s, VfpuLanes{t[1], t[0] ^ 0x80000000u, 0, t[2]}));
  vr[vop->d[0]] = out[0];
  vr[vop->d[1]] = out[1];
  vr[vop->d[2]] = out[2];
  TANDRIL_NEXT();
}
op_vcmp : {
  TANDRIL_VFPU_NEUTRAL();
  const u32 n = vop->n;
  u32 bits = 0, any = 0, all = 1;
  for (u32 i = 0; i < n; ++i) {
    const u32 result = vfpu_compare(vop->k1, vr[vop->s[i]], vr[vop->t[i]]) ? 1 : 0;
    bits |= result << i;
    any |= result;
    all &= result;
  }
  const u32 mask = ((1u << n) - 1) | 0x30u;
  vc[kVfpuCondition] = (vc[kVfpuCondition] & ~mask) | bits | (any << 4) | (all << 5);
  TANDRIL_NEXT();
}
op_vcmov : {
  TANDRIL_VFPU_NEUTRAL();
  const u32 n = vop->n;
  const u32 condition = vc[kVfpuCondition];
  u32 lanes[4];
  for (u32 i = 0; i < n; ++i) lanes[i] = vr[vop->s[i]];
  if (vop->which < 6) {
    if (((condition >> vop->which) & 1) == vop->wanted) {
      for (u32 i = 0; i < n; ++i) vr[vop->d[i]] = lanes[i];
    }
  } else if (vop->which == 6) {
    for (u32 i = 0; i < n; ++i) {
      if (((condition >> i) & 1) == vop->wanted) vr[vop->d[i]] = lanes[i];
    }
  }
  TANDRIL_NEXT();
}
op_vmmul:
  // The prefixes take no part; they are reset all the same.
  TANDRIL_VFPU_RECORD();
  if ((vop->plain & 3) == 3) [[likely]] {
    // Quad matrices in order: each vector of the result from the columns of
    // vs, summed from +0 in the reference's order; a result with a NaN is
    // worked out again by the reference.
    Quad columns[4];
    vfpu_columns(vr + vop->s[0], columns);
    Quad out[4];
    QuadMask nan{};
    for (u32 i = 0; i < 4; ++i) {
      Quad m;
      std::memcpy(&m, vr + vop->t[0] + 4 * i, sizeof m);
      Quad sum = Quad{0.0f, 0.0f, 0.0f, 0.0f} + columns[0] * __builtin_shufflevector(m, m, 0, 0, 0, 0);
      sum = sum + columns[1] * __builtin_shufflevector(m, m, 1, 1, 1, 1);
      sum = sum + columns[2] * __builtin_shufflevector(m, m, 2, 2, 2, 2);
      out[i] = sum + columns[3] * __builtin_shufflevector(m, m, 3, 3, 3, 3);
      nan |= out[i] != out[i];
    }
    u64 halves[2];
    std::memcpy(halves, &nan, sizeof halves);
    if ((halves[0] | halves[1]) == 0) [[likely]] {
      if ((vop->plain & 4) != 0) {
        std::memcpy(vr + vop->d[0], out, sizeof out);
      } else {
        u32 lanes[16];
        std::memcpy(lanes, out, sizeof lanes);
        for (u32 k = 0; k < 16; ++k) vr[vop->d[k]] = lanes[k];
      }
      vc[kVfpuPrefixS] = kVfpuNeutralPrefix;
      vc[kVfpuPrefixT] = kVfpuNeutralPrefix;
      vc[kVfpuPrefixD] = 0;
      TANDRIL_NEXT();
    }
  }
  switch (vop->n) {
    case 4:
      matrix_multiply<4>(vr, *vop);
      break;
    case 3:
      matrix_multiply<3>(vr, *vop);
      break;
    case 2:
      matrix_multiply<2>(vr, *vop);
      break;
    default:
      matrix_multiply<1>(vr, *vop);
      break;
  }
  vc[kVfpuPrefixS] = kVfpuNeutralPrefix;
  vc[kVfpuPrefixT] = kVfpuNeutralPrefix;
  vc[kVfpuPrefixD] = 0;
  TANDRIL_NEXT();
op_vtfm:
  TANDRIL_VFPU_NEUTRAL();
  if (vop->last == 3 && vop->n >= 3 && (vop->plain & 1) != 0) [[likely]] {
    // A quad matrix in order: the four sums at once from its columns, in the
    // reference's order (the homogeneous form's last lane is 1); a result
    // with a NaN is worked out again by the reference.
    Quad columns[4];
    vfpu_columns(vr + vop->s[0], columns);
    const float x3 = vop->n == 4 ? as_float(vr[vop->t[3]]) : 1.0f;
    Quad sum = Quad{0.0f, 0.0f, 0.0f, 0.0f} + columns[0] * as_float(vr[vop->t[0]]);
    sum = sum + columns[1] * as_float(vr[vop->t[1]]);
    sum = sum + columns[2] * as_float(vr[vop->t[2]]);
    sum = sum + columns[3] * x3;
    if (!has_nan(sum)) [[likely]] {
      u32 lanes[4];
      std::memcpy(lanes, &sum, sizeof lanes);
      vr[vop->d[0]] = lanes[0];
      vr[vop->d[1]] = lanes[1];
      vr[vop->d[2]] = lanes[2];
      vr[vop->d[3]] = lanes[3];
      TANDRIL_NEXT();
    }
  }
  switch (vop->last) {
    case 3:
      transform<4>(vr, *vop);
      break;
    case 2:
      transform<3>(vr, *vop);
      break;
    case 1:
      transform<2>(vr, *vop);
      break;
    default:
      transform<1>(vr, *vop);
      break;
  }
  TANDRIL_NEXT();

// ---- Branches and jumps: choose where the block goes, then the slot runs ----
#define TANDRIL_BRANCH_THEN(condition, then)       \
  do {                                             \
    const bool branch_taken = (condition);         \
    next_pc = branch_taken ? op->imm : block->end; \
    link_index = branch_taken ? 0 : 1;             \
    TANDRIL_NEXT_THEN(then);                       \
  } while (0)
#define TANDRIL_BRANCH(condition) TANDRIL_BRANCH_THEN(condition, TANDRIL_GO_ON)
#define TANDRIL_BODY_beq(then) TANDRIL_BRANCH_THEN(a == b, then)
#define TANDRIL_BODY_bne(then) TANDRIL_BRANCH_THEN(a != b, then)
// A likely branch not taken skips its slot, which then does not count;
// taken, it goes on to the slot (then).
#define TANDRIL_BRANCH_LIKELY_THEN(condition, then) \
  do {                                        \
    if (condition) {                          \
      next_pc = op->imm;                      \
      link_index = 0;                         \
      TANDRIL_NEXT_THEN(then);                \
    }                                         \
    next_pc = block->end;                     \
    link_index = 1;                           \
    ++left;                                   \
    op = ops_of(block) + block->op_count - 1; \
    goto * op->handler;                       \
  } while (0)
#define TANDRIL_BRANCH_LIKELY(condition) TANDRIL_BRANCH_LIKELY_THEN(condition, TANDRIL_GO_ON)
#define TANDRIL_BODY_bnel(then) TANDRIL_BRANCH_LIKELY_THEN(a != b, then)

  TANDRIL_ST_OP(beq, TANDRIL_BODY_beq(TANDRIL_GO_ON);)
  TANDRIL_ST_OP(bne, TANDRIL_BODY_bne(TANDRIL_GO_ON);)
  TANDRIL_S_OP(blez, TANDRIL_BRANCH(static_cast<i32>(a) <= 0);)
  TANDRIL_S_OP(bgtz, TANDRIL_BRANCH(static_cast<i32>(a) > 0);)
  TANDRIL_S_OP(bltz, TANDRIL_BRANCH(static_cast<i32>(a) < 0);)
  TANDRIL_S_OP(bgez, TANDRIL_BRANCH(static_cast<i32>(a) >= 0);)
op_bltzal : {
  const bool taken = static_cast<i32>(r[op->s]) < 0;
  r[reg::ra] = block->end;
  TANDRIL_BRANCH(taken);
}
op_bgezal : {
  const bool taken = static_cast<i32>(r[op->s]) >= 0;
  r[reg::ra] = block->end;
  TANDRIL_BRANCH(taken);
}
  TANDRIL_ST_OP(beql, TANDRIL_BRANCH_LIKELY(a == b);)
  TANDRIL_ST_OP(bnel, TANDRIL_BODY_bnel(TANDRIL_GO_ON);)
  TANDRIL_S_OP(blezl, TANDRIL_BRANCH_LIKELY(static_cast<i32>(a) <= 0);)
  TANDRIL_S_OP(bgtzl, TANDRIL_BRANCH_LIKELY(static_cast<i32>(a) > 0);)
  TANDRIL_S_OP(bltzl, TANDRIL_BRANCH_LIKELY(static_cast<i32>(a) < 0);)
  TANDRIL_S_OP(bgezl, TANDRIL_BRANCH_LIKELY(static_cast<i32>(a) >= 0);)
op_bltzall : {
  const bool taken = static_cast<i32>(r[op->s]) < 0;
  r[reg::ra] = block->end;
  TANDRIL_BRANCH_LIKELY(taken);
}
op_bgezall : {
  const bool taken = static_cast<i32>(r[op->s]) >= 0;
  r[reg::ra] = block->end;
  TANDRIL_BRANCH_LIKELY(taken);
}
op_bc1f:
  TANDRIL_BRANCH((c.fcr31 & kConditionBit) == 0);
op_bc1t:
  TANDRIL_BRANCH((c.fcr31 & kConditionBit) != 0);
op_bc1fl:
  TANDRIL_BRANCH_LIKELY((c.fcr31 & kConditionBit) == 0);
op_bc1tl:
  TANDRIL_BRANCH_LIKELY((c.fcr31 & kConditionBit) != 0);
op_bvf:
  TANDRIL_BRANCH(((c.vfpu_ctrl[kVfpuCondition] >> op->x) & 1) == 0);
op_bvt:
  TANDRIL_BRANCH(((c.vfpu_ctrl[kVfpuCondition] >> op->x) & 1) != 0);
op_bvfl:
  TANDRIL_BRANCH_LIKELY(((c.vfpu_ctrl[kVfpuCondition] >> op->x) & 1) == 0);
op_bvtl:
  TANDRIL_BRANCH_LIKELY(((c.vfpu_ctrl[kVfpuCondition] >> op->x) & 1) != 0);
op_j:
  next_pc = op->imm;
  link_index = 0;
  TANDRIL_NEXT();
op_jal:
  r[reg::ra] = block->end;
  next_pc = op->imm;
  link_index = 0;
  TANDRIL_NEXT();
  TANDRIL_S_OP(jr, next_pc = a; TANDRIL_NEXT();)
op_jalr : {
  const u32 target = r[op->s];  // read before the link is written: rd may be rs
  r[op->d] = block->end;
  next_pc = target;
  TANDRIL_NEXT();
}

  // ---- Pairs: the first operation, then straight to the second's code ----
#define TANDRIL_FIRST(reads, body, then) \
  TANDRIL_READ_##reads                    \
  TANDRIL_BODY_##body(then)
#define TANDRIL_FIRST_move(then) TANDRIL_FIRST(S, move, then)
#define TANDRIL_FIRST_lw_as(then) TANDRIL_FIRST(S_FW, lw, then)
#define TANDRIL_FIRST_lbu(then) TANDRIL_FIRST(S, lbu, then)
#define TANDRIL_FIRST_divu(then) TANDRIL_FIRST(ST, divu, then)
#define TANDRIL_FIRST_sltiu_as(then) TANDRIL_FIRST(S_FW, sltiu, then)
#define TANDRIL_FIRST_hi_lo_fw(then) TANDRIL_FIRST(NONE, hi_lo_fw, then)
#define TANDRIL_FIRST_bnel(then) TANDRIL_FIRST(ST, bnel, then)
#define TANDRIL_FIRST_mtc1_at(then) TANDRIL_FIRST(T_AT, mtc1, then)
#define TANDRIL_FIRST_cvt_s_w(then) TANDRIL_FIRST(FS, cvt_s_w, then)
#define TANDRIL_FIRST_div_s(then) TANDRIL_FIRST(FST, div_s, then)
#define TANDRIL_FIRST_sub_s(then) TANDRIL_FIRST(FST, sub_s, then)
#define TANDRIL_FIRST_sll_sub_self(then) TANDRIL_FIRST(NONE, sll_sub_self, then)
#define TANDRIL_FIRST_xor__as(then) TANDRIL_FIRST(ST_AS, xor_, then)
#define TANDRIL_FIRST_li(then) TANDRIL_FIRST(NONE, li, then)
#define TANDRIL_FIRST_nop(then) TANDRIL_FIRST(NONE, nop, then)
#define TANDRIL_FIRST_lb(then) TANDRIL_FIRST(S, lb, then)
#define TANDRIL_FIRST_addu(then) TANDRIL_FIRST(ST, addu, then)
#define TANDRIL_FIRST_add_s(then) TANDRIL_FIRST(FST, add_s, then)
#define TANDRIL_FIRST_lw(then) TANDRIL_FIRST(S, lw, then)
#define TANDRIL_FIRST_sw(then) TANDRIL_FIRST(ST, sw, then)
#define TANDRIL_FIRST_addiu(then) TANDRIL_FIRST(S, addiu, then)
#define TANDRIL_FIRST_andi(then) TANDRIL_FIRST(S, andi, then)
#define TANDRIL_FIRST_andi_as(then) TANDRIL_FIRST(S_FW, andi, then)
#define TANDRIL_FIRST_addu_as(then) TANDRIL_FIRST(ST_AS, addu, then)
#define TANDRIL_FIRST_addu_at(then) TANDRIL_FIRST(ST_AT, addu, then)
#define TANDRIL_FIRST_sll_add(then) TANDRIL_FIRST(NONE, sll_add, then)
#define TANDRIL_FIRST_sll_at_add(then) TANDRIL_FIRST(NONE, sll_at_add, then)
#define TANDRIL_FIRST_mfhi_fw(then) TANDRIL_FIRST(NONE, mfhi_fw, then)
#define TANDRIL_FIRST_c_cond_s(then) TANDRIL_FIRST(FST, c_cond_s, then)
#define TANDRIL_PAIR_HANDLER(first, second) \
  op_##first##__##second : {                \
    TANDRIL_FIRST_##first(goto op_##second); \
  }
  TANDRIL_PAIRS(TANDRIL_PAIR_HANDLER)
#undef TANDRIL_PAIR_HANDLER

done:
  count_io = budget - static_cast<u64>(left);
  return result;

#undef TANDRIL_VFPU_RECORD
#undef TANDRIL_VFPU_NEUTRAL
#undef TANDRIL_VFPU_LANES
#undef TANDRIL_VFPU_QUADS
#undef TANDRIL_VFPU_LANE
#undef TANDRIL_T_OP
#undef TANDRIL_ST_OP
#undef TANDRIL_S_OP
#undef TANDRIL_PRODUCE
#undef TANDRIL_SET_HILO
#undef TANDRIL_SET_HILO64
#undef TANDRIL_FPU_PRODUCE
#undef TANDRIL_FPU_PRODUCE_BITS
#undef TANDRIL_FST_OP
#undef TANDRIL_FS_OP
#undef TANDRIL_HILO
#undef TANDRIL_PRODUCE_THEN
#undef TANDRIL_SET_HILO_THEN
#undef TANDRIL_SET_HILO64_THEN
#undef TANDRIL_SHIFT_PAIR_THEN
#undef TANDRIL_HILO_PAIR_THEN
#undef TANDRIL_STORE_VALUE_THEN
#undef TANDRIL_READ_NONE
#undef TANDRIL_READ_S
#undef TANDRIL_READ_S_FW
#undef TANDRIL_READ_ST
#undef TANDRIL_READ_ST_AS
#undef TANDRIL_READ_ST_AT
#undef TANDRIL_READ_T
#undef TANDRIL_READ_T_AT
#undef TANDRIL_LOAD_VALUE
#undef TANDRIL_RAM_OFFSET
#undef TANDRIL_STORE_VALUE
#undef TANDRIL_BRANCH_LIKELY
#undef TANDRIL_BRANCH
#undef TANDRIL_END_BLOCK
#undef TANDRIL_INDIRECT
#undef TANDRIL_SYNC
#undef TANDRIL_NEXT
#undef TANDRIL_NEXT_THEN
#undef TANDRIL_GO_ON
#undef TANDRIL_BODY_add_s
#undef TANDRIL_BODY_addiu
#undef TANDRIL_BODY_addu
#undef TANDRIL_BODY_andi
#undef TANDRIL_BODY_beq
#undef TANDRIL_BODY_bne
#undef TANDRIL_BODY_bnel
#undef TANDRIL_BODY_c_cond_s
#undef TANDRIL_BODY_cvt_s_w
#undef TANDRIL_BODY_div_s
#undef TANDRIL_BODY_divu
#undef TANDRIL_BODY_hi_lo_fw
#undef TANDRIL_BODY_lbu
#undef TANDRIL_BODY_lb
#undef TANDRIL_BODY_li
#undef TANDRIL_BODY_lw
#undef TANDRIL_BODY_lwc1
#undef TANDRIL_BODY_mfhi_fw
#undef TANDRIL_BODY_move
#undef TANDRIL_BODY_mtc1
#undef TANDRIL_BODY_mul_s
#undef TANDRIL_BODY_mult
#undef TANDRIL_BODY_multu
#undef TANDRIL_BODY_nop
#undef TANDRIL_BODY_sll_add
#undef TANDRIL_BODY_sll_at_add
#undef TANDRIL_BODY_sll_sub_self
#undef TANDRIL_BODY_slt
#undef TANDRIL_BODY_sltiu
#undef TANDRIL_BODY_sltu
#undef TANDRIL_BODY_sub_s
#undef TANDRIL_BODY_sw
#undef TANDRIL_BODY_xor_
#undef TANDRIL_BRANCH_LIKELY_THEN
#undef TANDRIL_BRANCH_THEN
#undef TANDRIL_FIRST
#undef TANDRIL_FIRST_addiu
#undef TANDRIL_FIRST_addu_as
#undef TANDRIL_FIRST_addu_at
#undef TANDRIL_FIRST_andi
#undef TANDRIL_FIRST_andi_as
#undef TANDRIL_FIRST_c_cond_s
#undef TANDRIL_FIRST_lw
#undef TANDRIL_FIRST_mfhi_fw
#undef TANDRIL_FIRST_move
#undef TANDRIL_FIRST_lw_as
#undef TANDRIL_FIRST_lbu
#undef TANDRIL_FIRST_divu
#undef TANDRIL_FIRST_sltiu_as
#undef TANDRIL_FIRST_hi_lo_fw
#undef TANDRIL_FIRST_bnel
#undef TANDRIL_FIRST_mtc1_at
#undef TANDRIL_FIRST_cvt_s_w
#undef TANDRIL_FIRST_div_s
#undef TANDRIL_FIRST_sub_s
#undef TANDRIL_FIRST_sll_sub_self
#undef TANDRIL_FIRST_xor__as
#undef TANDRIL_FIRST_li
#undef TANDRIL_FIRST_nop
#undef TANDRIL_FIRST_lb
#undef TANDRIL_FIRST_addu
#undef TANDRIL_FIRST_add_s
#undef TANDRIL_FIRST_sll_add
#undef TANDRIL_FIRST_sll_at_add
#undef TANDRIL_FIRST_sw
#undef TANDRIL_FPU_PRODUCE_BITS_THEN
#undef TANDRIL_FPU_PRODUCE_THEN
#undef TANDRIL_READ_FS
#undef TANDRIL_READ_FST
}

}  // namespace tandril
