#include "core/block_interpreter.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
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

// Every operation a block can hold; the run loop has one label per entry,
// in this order.
#define TANDRIL_BLOCK_OPERATIONS(X)                                                                                    \
  X(nop)                                                                                                               \
  X(li) X(move) X(addiu) X(slti) X(sltiu) X(andi) X(ori) X(xori)                                                       \
  X(addu) X(subu) X(and_) X(or_) X(xor_) X(nor) X(slt) X(sltu) X(max) X(min) X(movz) X(movn) X(add) X(sub)            \
  X(sll) X(srl) X(sra) X(rotr) X(sllv) X(srlv) X(srav) X(rotrv)                                                        \
  X(clz) X(clo) X(ext) X(ins) X(seb) X(seh) X(wsbh) X(wsbw) X(bitrev)                                                  \
  X(mfhi) X(mflo) X(mthi) X(mtlo) X(mult) X(multu) X(madd) X(maddu) X(msub) X(msubu) X(div) X(divu)                    \
  X(lb) X(lbu) X(lh) X(lhu) X(lw) X(sb) X(sh) X(sw) X(lwc1) X(swc1)                                                    \
  X(mfc1) X(mtc1) X(add_s) X(sub_s) X(mul_s) X(div_s) X(sqrt_s) X(abs_s) X(mov_s) X(neg_s)                             \
  X(cvt_s_w) X(trunc_w_s) X(cvt_w_s) X(c_cond_s)                                                                       \
  X(cache) X(vfpu) X(generic)                                                                                          \
  X(beq) X(bne) X(blez) X(bgtz) X(bltz) X(bgez) X(bltzal) X(bgezal)                                                    \
  X(beql) X(bnel) X(blezl) X(bgtzl) X(bltzl) X(bgezl) X(bltzall) X(bgezall)                                            \
  X(bc1f) X(bc1t) X(bc1fl) X(bc1tl) X(bvf) X(bvt) X(bvfl) X(bvtl)                                                      \
  X(j) X(jal) X(jr) X(jalr)                                                                                            \
  X(end) X(end_fall) X(step)

enum class OpId : u8 {
#define TANDRIL_ENUM(name) name,
  TANDRIL_BLOCK_OPERATIONS(TANDRIL_ENUM)
#undef TANDRIL_ENUM
      count_
};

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

// A block header; its operations follow it in memory. Operation i is the
// instruction at start + 4 i (a delay slot holding a nop has no operation),
// and the last operation ends the block.
struct alignas(16) TranslatedBlock {
  u32 start;         // pc of the first instruction, view bits included
  u32 end;           // where the code after the block starts (the link value of a branch)
  u32 length;        // instructions counted when the block runs to its end
  u32 need;          // the block runs whole when count + need is within the budget
  TranslatedBlock* link[2];    // successors seen: [0] taken, jumped to or fallen into; [1] not taken
  u32 last_start;    // the last instruction that is not a delay slot
  u16 op_count;      // operations, the last one included
  u16 slot_index;    // the delay slot's operation, or kNoSlot
};
static_assert(sizeof(TranslatedBlock) % alignof(BlockOp) == 0);

namespace {

inline BlockOp* ops_of(TranslatedBlock* block) { return reinterpret_cast<BlockOp*>(block + 1); }
inline u32 op_index(TranslatedBlock* block, const BlockOp* op) { return static_cast<u32>(op - ops_of(block)); }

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
};

PendingOp make(OpId id, u32 d = 0, u32 s = 0, u32 t = 0, u32 x = 0, u32 imm = 0) {
  return PendingOp{id, static_cast<u8>(d), static_cast<u8>(s), static_cast<u8>(t), static_cast<u8>(x), imm};
}

// The operation for one instruction that is not a branch or jump. Results
// written to r0 are dropped here; instructions that do more than write a
// register (loads, traps, reports) keep their effect.
PendingOp translate_instruction(const DecodedInstruction& d) {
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
    case K::lb:
      if (rt == 0) break;
      return make(OpId::lb, rt, rs, 0, 0, simm);
    case K::lbu:
      if (rt == 0) break;
      return make(OpId::lbu, rt, rs, 0, 0, simm);
    case K::lh:
      if (rt == 0) break;
      return make(OpId::lh, rt, rs, 0, 0, simm);
    case K::lhu:
      if (rt == 0) break;
      return make(OpId::lhu, rt, rs, 0, 0, simm);
    case K::lw:
      if (rt == 0) break;
      return make(OpId::lw, rt, rs, 0, 0, simm);
    case K::sb:
      return make(OpId::sb, 0, rs, rt, 0, simm);
    case K::sh:
      return make(OpId::sh, 0, rs, rt, 0, simm);
    case K::sw:
      return make(OpId::sw, 0, rs, rt, 0, simm);
    case K::lwc1:
      return make(OpId::lwc1, rt, rs, 0, 0, simm);
    case K::swc1:
      return make(OpId::swc1, 0, rs, rt, 0, simm);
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

    // The VFPU runs in its own implementation; its stores go by the
    // reference, which also tells guest memory about them.
    case K::mfv:
    case K::mtv:
    case K::lv_s:
    case K::lv_q:
    case K::vflush:
    case K::vadd:
    case K::vsub:
    case K::vmul_vdiv:
    case K::vdot:
    case K::vscl:
    case K::vhdp:
    case K::vcrs_t:
    case K::vcmp:
    case K::vmin_vmax:
    case K::vscmp_vsge_vslt:
    case K::vpfx:
    case K::viim_s:
    case K::vfim_s:
    case K::vunary:
    case K::vidt:
    case K::vzero_vone:
    case K::vrnd:
    case K::vf2h:
    case K::vh2f:
    case K::vc2i:
    case K::vi2uc:
    case K::vbfy1:
    case K::vocp:
    case K::vsocp:
    case K::vfad_vavg:
    case K::vsgn:
    case K::vt5650:
    case K::vcst:
    case K::vf2i:
    case K::vi2f:
    case K::vcmov:
    case K::vmmul:
    case K::vtfm:
    case K::vmscl:
    case K::vcrsp_vqmul:
    case K::vmmov:
    case K::vmidt:
    case K::vmzero_vmone:
    case K::vrot:
      return make(OpId::vfpu, static_cast<u32>(d.kind), 0, 0, 0, w);
    default:
      break;
  }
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
  u32 count = 0;         // operations
  u32 instructions = 0;  // instructions the block counts
  u32 need = 0;
  u32 last_start = pc;
  u32 end = pc;
  u16 slot_index = kNoSlot;
  u32 address = pc;
  for (;;) {
    u32 word = 0;
    // A block stops before code that has a recompiled function (the stepper
    // hands back there), at its size limit and at the end of RAM.
    if (instructions == kMaxBlockInstructions || (instructions > 0 && has_code(runtime, address)) ||
        !word_at(address, &word)) {
      ops[count++] = make(OpId::end_fall);
      need = instructions;
      end = address;
      last_start = address - 4;
      break;
    }
    const DecodedInstruction d = decode_instruction(word);
    if (!is_control_transfer(d.kind)) {
      ops[count++] = translate_instruction(d);
      ++instructions;
      address += 4;
      continue;
    }
    if (instructions + 2 > kMaxBlockInstructions) {
      ops[count++] = make(OpId::end_fall);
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
    ops[count++] = translate_branch(d, address);
    need = instructions + 1;
    instructions += 2;
    last_start = address;
    end = address + 8;
    if (slot_word != 0) {
      slot_index = static_cast<u16>(count);
      ops[count++] = translate_instruction(decode_instruction(slot_word));
    }
    ops[count++] = make(OpId::end);
    break;
  }

  auto* block = static_cast<TranslatedBlock*>(cache.allocate(sizeof(TranslatedBlock) + count * sizeof(BlockOp)));
  block->start = pc;
  block->end = end;
  block->length = instructions;
  block->need = need;
  block->link[0] = nullptr;
  block->link[1] = nullptr;
  block->last_start = last_start;
  block->op_count = static_cast<u16>(count);
  block->slot_index = slot_index;
  BlockOp* out = ops_of(block);
  for (u32 i = 0; i < count; ++i) {
    out[i] = BlockOp{labels[static_cast<u32>(ops[i].id)], ops[i].d, ops[i].s, ops[i].t, ops[i].x, ops[i].imm};
  }
  memory.mark_translated(pc, 4 * instructions);
  cache.insert(block);
  return block;
}

// The exact pc of an operation, published before anything that may report,
// throw or look at it.
[[gnu::noinline, gnu::cold]] u32 sync_pc(AllegrexContext& c, TranslatedBlock* block, const BlockOp* op) {
  const u32 index = op_index(block, op);
  const u32 pc = block->start + 4 * index;
  c.pc = pc;
  set_last_dispatch_pc(index == block->slot_index ? pc - 4 : pc);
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

}  // namespace

int run_blocks(Runtime& runtime, AllegrexContext& c, u32 pc, u64 budget, u64& count_io) {
  static const void* const kLabels[] = {
#define TANDRIL_LABEL(name) &&op_##name,
      TANDRIL_BLOCK_OPERATIONS(TANDRIL_LABEL)
#undef TANDRIL_LABEL
  };
  static_assert(std::size(kLabels) == static_cast<std::size_t>(OpId::count_));

  BlockCache& cache = runtime.block_cache();
  GuestMemory* const mem = &runtime.memory();
  u8* const ram = mem->ram_base();
  const u32 lim1 = mem->ram_limit1();
  const u32 lim2 = mem->ram_limit2();
  const u32 lim4 = mem->ram_limit4();
  const u8* const code_pages = mem->code_pages();
  u32* const r = c.gpr;
  u32* const f = c.fpr;

  u64 count = count_io;
  int result = kInterpretHandBack;
  TranslatedBlock* block = nullptr;
  const BlockOp* op = nullptr;
  TranslatedBlock* prev = nullptr;  // the block that ended last, to be linked to the next
  u32 next_pc = 0;
  u32 link_index = 0;
  u32 hit_address = 0;
  u32 hit_width = 0;

  const auto changed = [&] { return cache.out_of_date(runtime, *mem); };

#define TANDRIL_NEXT()     \
  do {                     \
    ++op;                  \
    goto* op->handler;     \
  } while (0)
#define TANDRIL_SYNC() sync_pc(c, block, op)

  // ---- Between blocks ----
enter:
  // pc is where to go on; count what has run. A block that ended is linked
  // to the next one when nothing in between asks for the slow way.
  if (changed()) {
    cache.flush(runtime, *mem);
    prev = nullptr;
  }
  if (count > 0 && has_code(runtime, pc)) {
    c.pc = pc;
    result = kInterpretHandBack;
    goto done;
  }
  block = cache.find(pc);
  if (block == nullptr) {
    block = translate(cache, runtime, pc, kLabels);
    if (block == nullptr) goto stepper;
  }
  // When the budget would end inside the block, the stepper runs the rest.
  if (count + block->need > budget) goto stepper;
  if (prev != nullptr) prev->link[link_index] = block;
  count += block->length;
  op = ops_of(block);
  goto* op->handler;

stepper: {
  u64 stepped = count;
  result = step_instructions(runtime, c, pc, budget, stepped, false);
  count = stepped;
  goto done;
}

  // ---- TranslatedBlock ends ----
#define TANDRIL_END_BLOCK()                                                                 \
  do {                                                                                      \
    TranslatedBlock* const next = block->link[link_index];                                            \
    if (next != nullptr && next->start == next_pc && count + next->need <= budget) [[likely]] { \
      block = next;                                                                         \
      count += next->length;                                                                \
      op = ops_of(next);                                                                    \
      goto* op->handler;                                                                    \
    }                                                                                       \
    goto exit_block;                                                                        \
  } while (0)

op_end:
  TANDRIL_END_BLOCK();
op_end_fall:
  next_pc = block->end;
  link_index = 0;
  TANDRIL_END_BLOCK();

exit_block:
  set_last_dispatch_pc(block->last_start);
  prev = block;
  pc = next_pc;
  goto enter;

op_step: {
  const u32 index = op_index(block, op);
  pc = block->start + 4 * index;
  count -= block->length - index;
  goto stepper;
}

  // After an operation that changed translated code or the registry: go on
  // after it by the slow way.
leave_after: {
  const u32 index = op_index(block, op);
  if (index == block->slot_index) {
    set_last_dispatch_pc(block->start + 4 * index - 4);
    pc = next_pc;
  } else {
    set_last_dispatch_pc(block->start + 4 * index);
    pc = block->start + 4 * (index + 1);
    count -= block->length - (index + 1);
  }
  prev = nullptr;
  goto enter;
}

  // An operation reported itself (the context pc is set): the call ends.
fail: {
  const u32 index = op_index(block, op);
  count -= block->length - (index + 1);
  result = runtime.stopped() ? kInterpretStopped : kInterpretHandBack;
  goto done;
}

store_hit:
  mem->note_store(hit_address, hit_width);
  if (changed()) goto leave_after;
  TANDRIL_NEXT();

  // ---- Operations ----
op_nop:
  TANDRIL_NEXT();
op_li:
  r[op->d] = op->imm;
  TANDRIL_NEXT();
op_move:
  r[op->d] = r[op->s];
  TANDRIL_NEXT();
op_addiu:
  r[op->d] = r[op->s] + op->imm;
  TANDRIL_NEXT();
op_slti:
  r[op->d] = static_cast<i32>(r[op->s]) < static_cast<i32>(op->imm) ? 1 : 0;
  TANDRIL_NEXT();
op_sltiu:
  r[op->d] = r[op->s] < op->imm ? 1 : 0;
  TANDRIL_NEXT();
op_andi:
  r[op->d] = r[op->s] & op->imm;
  TANDRIL_NEXT();
op_ori:
  r[op->d] = r[op->s] | op->imm;
  TANDRIL_NEXT();
op_xori:
  r[op->d] = r[op->s] ^ op->imm;
  TANDRIL_NEXT();

op_addu:
  r[op->d] = r[op->s] + r[op->t];
  TANDRIL_NEXT();
op_subu:
  r[op->d] = r[op->s] - r[op->t];
  TANDRIL_NEXT();
op_and_:
  r[op->d] = r[op->s] & r[op->t];
  TANDRIL_NEXT();
op_or_:
  r[op->d] = r[op->s] | r[op->t];
  TANDRIL_NEXT();
op_xor_:
  r[op->d] = r[op->s] ^ r[op->t];
  TANDRIL_NEXT();
op_nor:
  r[op->d] = ~(r[op->s] | r[op->t]);
  TANDRIL_NEXT();
op_slt:
  r[op->d] = static_cast<i32>(r[op->s]) < static_cast<i32>(r[op->t]) ? 1 : 0;
  TANDRIL_NEXT();
op_sltu:
  r[op->d] = r[op->s] < r[op->t] ? 1 : 0;
  TANDRIL_NEXT();
op_max: {
  const u32 a = r[op->s], b = r[op->t];
  r[op->d] = static_cast<i32>(a) > static_cast<i32>(b) ? a : b;
  TANDRIL_NEXT();
}
op_min: {
  const u32 a = r[op->s], b = r[op->t];
  r[op->d] = static_cast<i32>(a) < static_cast<i32>(b) ? a : b;
  TANDRIL_NEXT();
}
op_movz:
  if (r[op->t] == 0) r[op->d] = r[op->s];
  TANDRIL_NEXT();
op_movn:
  if (r[op->t] != 0) r[op->d] = r[op->s];
  TANDRIL_NEXT();
op_add: {
  const i64 sum = static_cast<i64>(static_cast<i32>(r[op->s])) + static_cast<i32>(r[op->t]);
  if (sum != static_cast<i32>(sum)) [[unlikely]] goto overflow;
  r[op->d] = static_cast<u32>(sum);
  TANDRIL_NEXT();
}
op_sub: {
  const i64 difference = static_cast<i64>(static_cast<i32>(r[op->s])) - static_cast<i32>(r[op->t]);
  if (difference != static_cast<i32>(difference)) [[unlikely]] goto overflow;
  r[op->d] = static_cast<u32>(difference);
  TANDRIL_NEXT();
}
overflow:
  arithmetic_overflow(&runtime, TANDRIL_SYNC(), op->imm);
  goto fail;

op_sll:
  r[op->d] = r[op->t] << op->x;
  TANDRIL_NEXT();
op_srl:
  r[op->d] = r[op->t] >> op->x;
  TANDRIL_NEXT();
op_sra:
  r[op->d] = static_cast<u32>(static_cast<i32>(r[op->t]) >> op->x);
  TANDRIL_NEXT();
op_rotr:
  r[op->d] = std::rotr(r[op->t], op->x);
  TANDRIL_NEXT();
op_sllv:
  r[op->d] = r[op->t] << (r[op->s] & 31);
  TANDRIL_NEXT();
op_srlv:
  r[op->d] = r[op->t] >> (r[op->s] & 31);
  TANDRIL_NEXT();
op_srav:
  r[op->d] = static_cast<u32>(static_cast<i32>(r[op->t]) >> (r[op->s] & 31));
  TANDRIL_NEXT();
op_rotrv:
  r[op->d] = std::rotr(r[op->t], static_cast<int>(r[op->s] & 31));
  TANDRIL_NEXT();
op_clz:
  r[op->d] = static_cast<u32>(std::countl_zero(r[op->s]));
  TANDRIL_NEXT();
op_clo:
  r[op->d] = static_cast<u32>(std::countl_one(r[op->s]));
  TANDRIL_NEXT();
op_ext:
  r[op->d] = (r[op->s] >> op->x) & op->imm;
  TANDRIL_NEXT();
op_ins:
  r[op->d] = (r[op->d] & ~op->imm) | ((r[op->s] << op->x) & op->imm);
  TANDRIL_NEXT();
op_seb:
  r[op->d] = static_cast<u32>(static_cast<i32>(static_cast<i8>(r[op->t])));
  TANDRIL_NEXT();
op_seh:
  r[op->d] = static_cast<u32>(static_cast<i32>(static_cast<i16>(r[op->t])));
  TANDRIL_NEXT();
op_wsbh: {
  const u32 v = r[op->t];
  r[op->d] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
  TANDRIL_NEXT();
}
op_wsbw:
  r[op->d] = __builtin_bswap32(r[op->t]);
  TANDRIL_NEXT();
op_bitrev:
  r[op->d] = bit_reverse(r[op->t]);
  TANDRIL_NEXT();

op_mfhi:
  r[op->d] = c.hi;
  TANDRIL_NEXT();
op_mflo:
  r[op->d] = c.lo;
  TANDRIL_NEXT();
op_mthi:
  c.hi = r[op->s];
  TANDRIL_NEXT();
op_mtlo:
  c.lo = r[op->s];
  TANDRIL_NEXT();
op_mult: {
  const u64 p = signed_product(r[op->s], r[op->t]);
  c.lo = static_cast<u32>(p);
  c.hi = static_cast<u32>(p >> 32);
  TANDRIL_NEXT();
}
op_multu: {
  const u64 p = unsigned_product(r[op->s], r[op->t]);
  c.lo = static_cast<u32>(p);
  c.hi = static_cast<u32>(p >> 32);
  TANDRIL_NEXT();
}
op_madd: {
  const u64 v = ((static_cast<u64>(c.hi) << 32) | c.lo) + signed_product(r[op->s], r[op->t]);
  c.lo = static_cast<u32>(v);
  c.hi = static_cast<u32>(v >> 32);
  TANDRIL_NEXT();
}
op_maddu: {
  const u64 v = ((static_cast<u64>(c.hi) << 32) | c.lo) + unsigned_product(r[op->s], r[op->t]);
  c.lo = static_cast<u32>(v);
  c.hi = static_cast<u32>(v >> 32);
  TANDRIL_NEXT();
}
op_msub: {
  const u64 v = ((static_cast<u64>(c.hi) << 32) | c.lo) - signed_product(r[op->s], r[op->t]);
  c.lo = static_cast<u32>(v);
  c.hi = static_cast<u32>(v >> 32);
  TANDRIL_NEXT();
}
op_msubu: {
  const u64 v = ((static_cast<u64>(c.hi) << 32) | c.lo) - unsigned_product(r[op->s], r[op->t]);
  c.lo = static_cast<u32>(v);
  c.hi = static_cast<u32>(v >> 32);
  TANDRIL_NEXT();
}
op_div: {
  const u32 a = r[op->s];
  const i32 n = static_cast<i32>(a);
  const i32 m = static_cast<i32>(r[op->t]);
  if (m == 0) [[unlikely]] {
    c.lo = n < 0 ? 1u : 0xFFFFFFFFu;
    c.hi = a;
  } else if (a == 0x80000000u && m == -1) [[unlikely]] {
    c.lo = 0x80000000u;
    c.hi = 0;
  } else {
    c.lo = static_cast<u32>(n / m);
    c.hi = static_cast<u32>(n % m);
  }
  TANDRIL_NEXT();
}
op_divu: {
  const u32 a = r[op->s];
  const u32 b = r[op->t];
  if (b == 0) [[unlikely]] {
    c.lo = 0xFFFFFFFFu;
    c.hi = a;
  } else {
    c.lo = a / b;
    c.hi = a % b;
  }
  TANDRIL_NEXT();
}

  // ---- Loads and stores: RAM inline, everything else out of line ----
#define TANDRIL_LOAD(type, limit, slow, destination, convert)     \
  do {                                                            \
    const u32 address = r[op->s] + op->imm;                       \
    const u32 offset = (address & kGuestAddressMask) - kRamStart; \
    type value;                                                   \
    if (offset <= (limit)) [[likely]] {                           \
      std::memcpy(&value, ram + offset, sizeof value);            \
    } else {                                                      \
      TANDRIL_SYNC();                                             \
      value = slow(mem, address);                                 \
    }                                                             \
    destination[op->d] = convert(value);                          \
    TANDRIL_NEXT();                                               \
  } while (0)
#define TANDRIL_STORE(type, limit, slow, source)                                         \
  do {                                                                                   \
    const u32 address = r[op->s] + op->imm;                                              \
    const u32 offset = (address & kGuestAddressMask) - kRamStart;                        \
    const type value = static_cast<type>(source[op->t]);                                 \
    if (offset <= (limit)) [[likely]] {                                                  \
      std::memcpy(ram + offset, &value, sizeof value);                                   \
      if (code_pages[offset >> GuestMemory::kCodePageShift] != 0) [[unlikely]] {         \
        hit_address = address;                                                           \
        hit_width = sizeof value;                                                        \
        goto store_hit;                                                                  \
      }                                                                                  \
      TANDRIL_NEXT();                                                                    \
    }                                                                                    \
    TANDRIL_SYNC();                                                                      \
    slow(mem, address, value);                                                           \
    if (changed()) goto leave_after;                                                     \
    TANDRIL_NEXT();                                                                      \
  } while (0)
#define TANDRIL_SIGNED8(v) static_cast<u32>(static_cast<i32>(static_cast<i8>(v)))
#define TANDRIL_SIGNED16(v) static_cast<u32>(static_cast<i32>(static_cast<i16>(v)))
#define TANDRIL_PLAIN(v) static_cast<u32>(v)

op_lb:
  TANDRIL_LOAD(u8, lim1, memory_op_read8_slow, r, TANDRIL_SIGNED8);
op_lbu:
  TANDRIL_LOAD(u8, lim1, memory_op_read8_slow, r, TANDRIL_PLAIN);
op_lh:
  TANDRIL_LOAD(u16, lim2, memory_op_read16_slow, r, TANDRIL_SIGNED16);
op_lhu:
  TANDRIL_LOAD(u16, lim2, memory_op_read16_slow, r, TANDRIL_PLAIN);
op_lw:
  TANDRIL_LOAD(u32, lim4, memory_op_read32_slow, r, TANDRIL_PLAIN);
op_lwc1:
  TANDRIL_LOAD(u32, lim4, memory_op_read32_slow, f, TANDRIL_PLAIN);
op_sb:
  TANDRIL_STORE(u8, lim1, memory_op_store8_slow, r);
op_sh:
  TANDRIL_STORE(u16, lim2, memory_op_store16_slow, r);
op_sw:
  TANDRIL_STORE(u32, lim4, memory_op_store32_slow, r);
op_swc1:
  TANDRIL_STORE(u32, lim4, memory_op_store32_slow, f);

  // ---- FPU: d = fd, s = fs, t = ft ----
op_mfc1:
  r[op->d] = f[op->s];
  TANDRIL_NEXT();
op_mtc1:
  f[op->d] = r[op->t];
  TANDRIL_NEXT();
op_add_s:
  f[op->d] = as_bits(as_float(f[op->s]) + as_float(f[op->t]));
  TANDRIL_NEXT();
op_sub_s:
  f[op->d] = as_bits(as_float(f[op->s]) - as_float(f[op->t]));
  TANDRIL_NEXT();
op_mul_s: {
  const float a = as_float(f[op->s]);
  const float b = as_float(f[op->t]);
  if ((std::isinf(a) && b == 0.0f) || (a == 0.0f && std::isinf(b))) [[unlikely]] {
    f[op->d] = kQuietNan;
  } else {
    f[op->d] = as_bits(a * b);
  }
  TANDRIL_NEXT();
}
op_div_s:
  f[op->d] = as_bits(as_float(f[op->s]) / as_float(f[op->t]));
  TANDRIL_NEXT();
op_sqrt_s:
  f[op->d] = as_bits(std::sqrt(as_float(f[op->s])));
  TANDRIL_NEXT();
op_abs_s:
  f[op->d] = f[op->s] & 0x7FFFFFFFu;
  TANDRIL_NEXT();
op_mov_s:
  f[op->d] = f[op->s];
  TANDRIL_NEXT();
op_neg_s:
  f[op->d] = f[op->s] ^ 0x80000000u;
  TANDRIL_NEXT();
op_cvt_s_w:
  f[op->d] = as_bits(static_cast<float>(static_cast<i32>(f[op->s])));
  TANDRIL_NEXT();
op_trunc_w_s:
  f[op->d] = float_to_int_saturated(as_float(f[op->s]), 1);
  TANDRIL_NEXT();
op_cvt_w_s:
  f[op->d] = float_to_int_saturated(as_float(f[op->s]), c.fcr31 & 3);
  TANDRIL_NEXT();
op_c_cond_s:
  if (compare_condition(op->x, as_float(f[op->s]), as_float(f[op->t]))) {
    c.fcr31 |= kConditionBit;
  } else {
    c.fcr31 &= ~kConditionBit;
  }
  TANDRIL_NEXT();

  // ---- Out of line ----
op_cache:
  TANDRIL_SYNC();
  invalidate_icache_line(runtime, r[op->s] + op->imm);
  if (changed()) goto leave_after;
  TANDRIL_NEXT();
op_vfpu:
  if (!execute_vfpu(runtime, c, static_cast<InstructionKind>(op->d), op->imm, TANDRIL_SYNC())) goto fail;
  TANDRIL_NEXT();
op_generic: {
  const u32 at = TANDRIL_SYNC();
  if (!execute_instruction(runtime, c, decoded_from(static_cast<InstructionKind>(op->d), op->imm), at)) goto fail;
  if (changed()) goto leave_after;
  TANDRIL_NEXT();
}

  // ---- Branches and jumps: choose where the block goes, then the slot runs ----
#define TANDRIL_BRANCH(condition)                 \
  do {                                            \
    const bool branch_taken = (condition);        \
    next_pc = branch_taken ? op->imm : block->end; \
    link_index = branch_taken ? 0 : 1;            \
    TANDRIL_NEXT();                               \
  } while (0)
  // A likely branch not taken skips its slot, which then does not count.
#define TANDRIL_BRANCH_LIKELY(condition)           \
  do {                                             \
    if (condition) {                               \
      next_pc = op->imm;                           \
      link_index = 0;                              \
      TANDRIL_NEXT();                              \
    }                                              \
    next_pc = block->end;                          \
    link_index = 1;                                \
    --count;                                       \
    op = ops_of(block) + block->op_count - 1;      \
    goto* op->handler;                             \
  } while (0)
#define TANDRIL_S static_cast<i32>(r[op->s])

op_beq:
  TANDRIL_BRANCH(r[op->s] == r[op->t]);
op_bne:
  TANDRIL_BRANCH(r[op->s] != r[op->t]);
op_blez:
  TANDRIL_BRANCH(TANDRIL_S <= 0);
op_bgtz:
  TANDRIL_BRANCH(TANDRIL_S > 0);
op_bltz:
  TANDRIL_BRANCH(TANDRIL_S < 0);
op_bgez:
  TANDRIL_BRANCH(TANDRIL_S >= 0);
op_bltzal: {
  const bool taken = TANDRIL_S < 0;
  r[reg::ra] = block->end;
  TANDRIL_BRANCH(taken);
}
op_bgezal: {
  const bool taken = TANDRIL_S >= 0;
  r[reg::ra] = block->end;
  TANDRIL_BRANCH(taken);
}
op_beql:
  TANDRIL_BRANCH_LIKELY(r[op->s] == r[op->t]);
op_bnel:
  TANDRIL_BRANCH_LIKELY(r[op->s] != r[op->t]);
op_blezl:
  TANDRIL_BRANCH_LIKELY(TANDRIL_S <= 0);
op_bgtzl:
  TANDRIL_BRANCH_LIKELY(TANDRIL_S > 0);
op_bltzl:
  TANDRIL_BRANCH_LIKELY(TANDRIL_S < 0);
op_bgezl:
  TANDRIL_BRANCH_LIKELY(TANDRIL_S >= 0);
op_bltzall: {
  const bool taken = TANDRIL_S < 0;
  r[reg::ra] = block->end;
  TANDRIL_BRANCH_LIKELY(taken);
}
op_bgezall: {
  const bool taken = TANDRIL_S >= 0;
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
op_jr:
  next_pc = r[op->s];
  link_index = 0;
  TANDRIL_NEXT();
op_jalr: {
  const u32 target = r[op->s];  // read before the link is written: rd may be rs
  r[op->d] = block->end;
  next_pc = target;
  link_index = 0;
  TANDRIL_NEXT();
}

done:
  count_io = count;
  return result;

#undef TANDRIL_S
#undef TANDRIL_BRANCH_LIKELY
#undef TANDRIL_BRANCH
#undef TANDRIL_PLAIN
#undef TANDRIL_SIGNED16
#undef TANDRIL_SIGNED8
#undef TANDRIL_STORE
#undef TANDRIL_LOAD
#undef TANDRIL_END_BLOCK
#undef TANDRIL_SYNC
#undef TANDRIL_NEXT
}

}  // namespace tandril
