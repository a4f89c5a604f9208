/*
 * Translates a module name and a 32-bit NID into a function name. A table is filled with the
 * built-in rows on construction, and the generated rows can be laid over them afterwards; both go
 * through the same add, where the latest row for a pair wins. Storing and looking up build their
 * key with the same function, so a name is found only under the exact module spelling it was added
 * with. Listings are sorted copies, detached from the table.
 */
#include "core/nid_names.h"

#include <algorithm>

#include "base/hex.h"

namespace tandril {

namespace {

// The names the runtime knows without the generated list, module by module.
constexpr NidListRow kBuiltinRows[] = {
    {"IoFileMgrForUser", 0x109F50BC, "sceIoOpen"},
    {"IoFileMgrForUser", 0x810C4BC3, "sceIoClose"},
    {"IoFileMgrForUser", 0x6A638D83, "sceIoRead"},
    {"IoFileMgrForUser", 0x42EC03AC, "sceIoWrite"},
    {"IoFileMgrForUser", 0x27EB27B8, "sceIoLseek"},
    {"IoFileMgrForUser", 0x68963324, "sceIoLseek32"},
    {"IoFileMgrForUser", 0xACE946E8, "sceIoGetstat"},
    {"IoFileMgrForUser", 0x54F5FB11, "sceIoDevctl"},
    {"IoFileMgrForUser", 0xB293727F, "sceIoChangeAsyncPriority"},
    {"IoFileMgrForUser", 0xB29DDF9C, "sceIoDopen"},
    {"IoFileMgrForUser", 0xE3EB004C, "sceIoDread"},
    {"IoFileMgrForUser", 0xEB092469, "sceIoDclose"},
    {"SysMemUserForUser", 0xA291F107, "sceKernelMaxFreeMemSize"},
    {"SysMemUserForUser", 0x7591C7DB, "sceKernelSetCompiledSdkVersion"},
    {"SysMemUserForUser", 0xF77D77CB, "sceKernelSetCompilerVersion"},
    {"SysMemUserForUser", 0x237DBD4F, "sceKernelAllocPartitionMemory"},
    {"SysMemUserForUser", 0xB6D61D02, "sceKernelFreePartitionMemory"},
    {"SysMemUserForUser", 0x9D9A5BA1, "sceKernelGetBlockHeadAddr"},
    {"SysMemUserForUser", 0x13A5ABEF, "sceKernelPrintf"},
    {"ThreadManForUser", 0x446D8DE6, "sceKernelCreateThread"},
    {"ThreadManForUser", 0xF475845D, "sceKernelStartThread"},
    {"ThreadManForUser", 0x809CE29B, "sceKernelExitDeleteThread"},
    {"ThreadManForUser", 0x293B45B8, "sceKernelGetThreadId"},
    {"ThreadManForUser", 0xCEADEB47, "sceKernelDelayThread"},
    {"ThreadManForUser", 0x278C0DF5, "sceKernelWaitThreadEnd"},
    {"ThreadManForUser", 0x68DA9E36, "sceKernelDelayThreadCB"},
    {"ThreadManForUser", 0xE81CAF8F, "sceKernelCreateCallback"},
    {"ThreadManForUser", 0xEDBA5844, "sceKernelDeleteCallback"},
    {"ThreadManForUser", 0xD6DA4BA1, "sceKernelCreateSema"},
    {"ThreadManForUser", 0x28B6489C, "sceKernelDeleteSema"},
    {"ThreadManForUser", 0x3F53E640, "sceKernelSignalSema"},
    {"ThreadManForUser", 0x4E3A1105, "sceKernelWaitSema"},
    {"ThreadManForUser", 0x110DEC9A, "sceKernelUSec2SysClock"},
    {"ThreadManForUser", 0xC8CD158C, "sceKernelUSec2SysClockWide"},
    {"ThreadManForUser", 0xBA6B92E2, "sceKernelSysClock2USec"},
    {"ThreadManForUser", 0xE1619D7C, "sceKernelSysClock2USecWide"},
    {"ThreadManForUser", 0xDB738F35, "sceKernelGetSystemTime"},
    {"ThreadManForUser", 0x82BC5777, "sceKernelGetSystemTimeWide"},
    {"ThreadManForUser", 0x369ED59D, "sceKernelGetSystemTimeLow"},
    {"ThreadManForUser", 0xEA748E31, "sceKernelChangeCurrentThreadAttr"},
    {"ThreadManForUser", 0x55C20A00, "sceKernelCreateEventFlag"},
    {"ThreadManForUser", 0xEF9E4C70, "sceKernelDeleteEventFlag"},
    {"ThreadManForUser", 0x1FB15A32, "sceKernelSetEventFlag"},
    {"ThreadManForUser", 0x812346E4, "sceKernelClearEventFlag"},
    {"ThreadManForUser", 0x402FCF22, "sceKernelWaitEventFlag"},
    {"ThreadManForUser", 0x328C546A, "sceKernelWaitEventFlagCB"},
    {"ThreadManForUser", 0x30FD48F0, "sceKernelPollEventFlag"},
    {"ThreadManForUser", 0xC07BB470, "sceKernelCreateFpl"},
    {"ThreadManForUser", 0xD979E9BF, "sceKernelAllocateFpl"},
    {"sceSuspendForUser", 0xEADB1BD7, "sceKernelPowerLock"},
    {"sceSuspendForUser", 0x3AEE7261, "sceKernelPowerUnlock"},
    {"sceSuspendForUser", 0x090CCB3F, "sceKernelPowerTick"},
    {"sceSuspendForUser", 0x3E0271D3, "sceKernelVolatileMemLock"},
    {"sceSuspendForUser", 0xA14F40B2, "sceKernelVolatileMemTryLock"},
    {"sceSuspendForUser", 0xA569E425, "sceKernelVolatileMemUnlock"},
    {"UtilsForUser", 0x37FB5C42, "sceKernelGetGPI"},
    {"UtilsForUser", 0x6AD345D7, "sceKernelSetGPO"},
    {"UtilsForUser", 0xBFA98062, "sceKernelDcacheInvalidateRange"},
    {"UtilsForUser", 0x79D1C3FA, "sceKernelDcacheWritebackAll"},
    {"UtilsForUser", 0xB435DEC5, "sceKernelDcacheWritebackInvalidateAll"},
    {"UtilsForUser", 0x3EE30821, "sceKernelDcacheWritebackRange"},
    {"UtilsForUser", 0x34B9FA9E, "sceKernelDcacheWritebackInvalidateRange"},
    {"UtilsForUser", 0x80001C4C, "sceKernelDcacheProbe"},
    {"UtilsForUser", 0x16641D70, "sceKernelDcacheReadTag"},
    {"UtilsForUser", 0x4FD31C9D, "sceKernelIcacheProbe"},
    {"UtilsForUser", 0xFB05FAD0, "sceKernelIcacheReadTag"},
    {"UtilsForUser", 0x920F104A, "sceKernelIcacheInvalidateAll"},
    {"UtilsForUser", 0xC2DF770E, "sceKernelIcacheInvalidateRange"},
    {"sceCtrl", 0x6A2774F3, "sceCtrlSetSamplingCycle"},
    {"sceCtrl", 0x02BAAD91, "sceCtrlGetSamplingCycle"},
    {"sceCtrl", 0x1F4011E6, "sceCtrlSetSamplingMode"},
    {"sceCtrl", 0xDA6B76A1, "sceCtrlGetSamplingMode"},
    {"sceCtrl", 0x3A622550, "sceCtrlPeekBufferPositive"},
    {"sceCtrl", 0xC152080A, "sceCtrlPeekBufferNegative"},
    {"sceCtrl", 0x1F803938, "sceCtrlReadBufferPositive"},
    {"sceCtrl", 0x60B81F86, "sceCtrlReadBufferNegative"},
    {"sceCtrl", 0xB1D0E5CD, "sceCtrlPeekLatch"},
    {"sceCtrl", 0x0B588501, "sceCtrlReadLatch"},
    {"sceGe_user", 0xE47E40E4, "sceGeEdramGetAddr"},
    {"sceGe_user", 0x1F6752AD, "sceGeEdramGetSize"},
    {"sceGe_user", 0xB77905EA, "sceGeEdramSetAddrTranslation"},
    {"sceUmdUser", 0x46EBB729, "sceUmdCheckMedium"},
    {"sceUmdUser", 0x6B4A146C, "sceUmdGetDriveStat"},
    {"sceUmdUser", 0x8EF08FCE, "sceUmdWaitDriveStat"},
    {"sceUmdUser", 0xAEE7404D, "sceUmdRegisterUMDCallBack"},
    {"sceUmdUser", 0xBD2BDE07, "sceUmdUnRegisterUMDCallBack"},
    {"sceUmdUser", 0xC6183D47, "sceUmdActivate"},
    {"LoadExecForUser", 0x4AC57943, "sceKernelRegisterExitCallback"},
};

}  // namespace

// Joins module and NID into one string, because a NID is looked up within its module and not by
// itself. The rows for sceCtrl and sceUmdUser therefore stay apart whatever their numbers are. Any
// change to this format must serve add and find alike, which both depend on it.
std::string nid_key(std::string_view module, std::uint32_t nid) {
  std::string key;
  // Room for the module, the colon and ten characters of number, so 18 for the seven letters of
  // sceCtrl. This only saves reallocations; a longer key would still be built correctly.
  key.reserve(module.size() + 11);
  key.append(module);
  key.push_back(':');
  key.append(velmora::hex_u32(nid));
  return key;
}

// A new table already answers for the built-in rows; rows added later can extend or replace them.
NidNameTable::NidNameTable() {
  // Sets aside space well beyond the built-in rows, so that adding more seldom has to rehash.
  rows_.reserve(1024);
  for (const NidListRow& row : kBuiltinRows) add(row.module, row.nid, row.name);
}

// Adding a pair that is already present replaces its name without an error. A second row for
// IoFileMgrForUser and 0x109F50BC, for example, would take the place of sceIoOpen.
void NidNameTable::add(std::string_view module, std::uint32_t nid, std::string_view name) {
  // The row owns copies of both texts, so the caller's views need to live only until this call
  // returns.
  rows_.insert_or_assign(nid_key(module, nid), NidRow{std::string(module), nid, std::string(name)});
}

// Returns a copy of the name, which stays usable when the row is replaced later. An unknown pair
// gives nullopt, leaving the fallback to the caller.
std::optional<std::string> NidNameTable::find(std::string_view module, std::uint32_t nid) const {
  const auto it = rows_.find(nid_key(module, nid));
  if (it == rows_.end()) return std::nullopt;
  return it->second.name;
}

std::vector<NidRow> NidNameTable::entries() const {
  std::vector<NidRow> list;
  list.reserve(rows_.size());
  for (const auto& [key, row] : rows_) list.push_back(row);
  // Makes the listing independent of the table's internal order. Modules compare by character
  // code, so UtilsForUser comes before sceCtrl; within sceCtrl, 0x02BAAD91 comes before
  // 0x0B588501, although the built-in list starts that module with 0x6A2774F3.
  std::sort(list.begin(), list.end(), [](const NidRow& a, const NidRow& b) {
    if (a.module != b.module) return a.module < b.module;
    return a.nid < b.nid;
  });
  return list;
}

// The span refers to the constant array itself, so it stays valid for the whole run and shows none
// of the rows added to a table.
std::span<const NidListRow> builtin_nid_rows() { return kBuiltinRows; }

// Call this after construction, on the table to be extended: where a generated row and an existing
// one share module and NID, the generated name replaces the other. Rows without a generated
// counterpart stay as they were, and an empty generated list changes nothing.
void add_generated_nid_rows(NidNameTable& table) {
  for (const NidListRow& row : generated_nid_rows()) table.add(row.module, row.nid, row.name);
}

}  // namespace tandril
