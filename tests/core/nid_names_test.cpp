/*
 * Checks the table that maps a module name and a 32-bit NID to a function name. A local SHA-1 lets
 * nid_of recompute a NID from its name, so rows are held against the rule as well as against fixed
 * values. The tests move from key format, lookup, replacement and ordering to the built-in rows,
 * the generated rows and both merged by add_generated_nid_rows. One test reads configs/nids.csv
 * below FARROW_TEST_SOURCE_DIR, so it needs the source tree at run time.
 */
#include "core/nid_names.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tandril {
namespace {

// SHA-1 (FIPS 180-4) of a short text, only for checking the NID rule.
std::array<std::uint8_t, 20> sha1(std::string_view text) {
  // n must stay within 1 to 31, because a shift by 32 is undefined; the calls below use 1, 5 and
  // 30.
  auto rol = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::vector<std::uint8_t> msg(text.begin(), text.end());
  // Taken before padding, because the trailing field counts the bits of the text alone: 24 for
  // "abc".
  const std::uint64_t bits = static_cast<std::uint64_t>(msg.size()) * 8;
  // The marker byte is added even when the text fills its block. "abc" becomes 3 + 1 + 52 zeros +
  // 8 length bytes = 64; a 56-byte text needs a second block.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));
  for (std::size_t block = 0; block < msg.size(); block += 64) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* p = &msg[block + static_cast<std::size_t>(i) * 4];
      // Words are big-endian. The bytes are widened to unsigned first, so that shifting by 24 does
      // not happen in a signed int.
      w[i] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      std::uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const std::uint32_t t = rol(a, 5) + f + e + k + w[i];
      // Runs from e back to a so that each variable takes its neighbour's old value; t had to be
      // computed before a is overwritten.
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<std::uint8_t, 20> out{};
  // Writes each word with its high byte first: i = 5 takes h[1] >> 16.
  for (int i = 0; i < 20; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::uint32_t nid_of(std::string_view name) {
  const auto d = sha1(name);
  // The first four digest bytes are read as little-endian: BC 50 9F 10 for "sceIoOpen" gives
  // 0x109F50BC.
  return std::uint32_t{d[0]} | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 24);
}

TEST(NidNames, Sha1HelperMatchesKnownDigests) {
  const auto abc = sha1("abc");
  // The first and last digest bytes together cover both ends of the output loop.
  EXPECT_EQ(abc[0], 0xA9);
  EXPECT_EQ(abc[19], 0x9D);
  EXPECT_EQ(nid_of("sceIoOpen"), 0x109F50BCu);
}

TEST(NidNames, KeyFormat) {
  EXPECT_EQ(nid_key("IoFileMgrForUser", 0x109F50BC), "IoFileMgrForUser:0x109F50BC");
  EXPECT_EQ(nid_key("sceCtrl", 0x0000ABCD), "sceCtrl:0x0000ABCD");
  // An empty module keeps the colon, which the CSV test relies on when it cuts off the first
  // character.
  EXPECT_EQ(nid_key("", 0), ":0x00000000");
}

TEST(NidNames, BuiltinRowsKnownValues) {
  const NidNameTable table;
  EXPECT_EQ(table.size(), 88u);
  struct Case {
    const char* module;
    std::uint32_t nid;
    const char* name;
  };
  const Case cases[] = {
      {"IoFileMgrForUser", 0x109F50BC, "sceIoOpen"},
      {"IoFileMgrForUser", 0x810C4BC3, "sceIoClose"},
      {"ThreadManForUser", 0x446D8DE6, "sceKernelCreateThread"},
      {"sceCtrl", 0x1F803938, "sceCtrlReadBufferPositive"},
      {"sceCtrl", 0x3A622550, "sceCtrlPeekBufferPositive"},
      {"LoadExecForUser", 0x4AC57943, "sceKernelRegisterExitCallback"},
      {"sceGe_user", 0xE47E40E4, "sceGeEdramGetAddr"},
  };
  for (const Case& c : cases) {
    // Comparing whole optionals makes a missing row a plain failure instead of an access to an
    // empty value.
    EXPECT_EQ(table.find(c.module, c.nid), std::optional<std::string>(c.name)) << c.name;
  }
}

TEST(NidNames, LookupIsExactAndCaseSensitive) {
  const NidNameTable table;
  EXPECT_EQ(table.find("IoFileMgrForUser", 0x109F50BC), "sceIoOpen");
  EXPECT_FALSE(table.find("iofilemgrforuser", 0x109F50BC).has_value());
  EXPECT_FALSE(table.find("ThreadManForUser", 0x109F50BC).has_value());  // NID under another module
  EXPECT_FALSE(table.find("IoFileMgrForUser", 0x109F50BD).has_value());
  EXPECT_FALSE(table.find("", 0).has_value());
}

TEST(NidNames, AddReplacesRowUnderSameKey) {
  NidNameTable table;
  const std::size_t before = table.size();
  table.add("ThreadManForUser", 0x446D8DE6, "myCreateThread");
  EXPECT_EQ(table.find("ThreadManForUser", 0x446D8DE6), "myCreateThread");
  // The built-in table already holds this key, so the size must not grow.
  EXPECT_EQ(table.size(), before);
  table.add("myModule", 0x12345678, "myFunction");
  EXPECT_EQ(table.find("myModule", 0x12345678), "myFunction");
  EXPECT_EQ(table.size(), before + 1);
}

TEST(NidNames, EntriesSortedByModuleThenNid) {
  NidNameTable table;
  add_generated_nid_rows(table);
  // It carries the highest possible NID, so comparing NIDs before modules would put it behind
  // sceIoOpen.
  table.add("IoFileMgr", 0xFFFFFFFF, "prefixModule");  // a prefix of another module sorts first
  const std::vector<NidRow> rows = table.entries();
  ASSERT_EQ(rows.size(), table.size());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const NidRow& a = rows[i - 1];
    const NidRow& b = rows[i];
    // The strict comparison also rejects two rows with the same module and NID.
    EXPECT_TRUE(a.module < b.module || (a.module == b.module && a.nid < b.nid)) << a.name << " / " << b.name;
  }
  auto index_of = [&](std::string_view module, std::string_view name) {
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].module == module && rows[i].name == name) return i;
    ADD_FAILURE() << name << " not listed";
    // An index past the end keeps the test running; the failure recorded above still counts, even
    // if the comparison happens to hold.
    return rows.size();
  };
  // 0x109F50BC comes before 0x810C4BC3 only when compared as unsigned, and sorting by name would
  // put sceIoClose first.
  EXPECT_LT(index_of("IoFileMgrForUser", "sceIoOpen"), index_of("IoFileMgrForUser", "sceIoClose"));
  EXPECT_LT(index_of("IoFileMgrForUser", "sceIoClose"), index_of("Kernel_Library", "sceKernelCpuSuspendIntr"));
  EXPECT_LT(index_of("IoFileMgr", "prefixModule"), index_of("IoFileMgrForUser", "sceIoOpen"));
}

TEST(NidNames, EntriesAreCopies) {
  NidNameTable table;
  std::vector<NidRow> rows = table.entries();
  rows.front().name = "changed";
  EXPECT_NE(table.entries().front().name, "changed");
}

// Every NID is the SHA-1 rule's value except the few the system documents
// explicitly; those keep their documented values.
TEST(NidNames, EveryRowFollowsTheSha1RuleOrIsAKnownException) {
  // Keyed by name and NID together, so a listed name with another NID must still follow the rule.
  const std::set<std::pair<std::string, std::uint32_t>> exceptions = {
      {"sceKernelStopUnloadSelfModuleWithStatus", 0x8F2DF740},
      {"scePowerSetClockFrequency630", 0x469989AD},
      {"scePowerCheckWlanCoexistenceClock", 0xA85880D0},
      {"scePower_EBD177D6", 0xEBD177D6},
      {"sceKernelSetCompiledSdkVersion603_605", 0x1B4217BC},
      {"sceKernelFreeMemoryBlock", 0x50F61D8A},
      {"sceKernelGetMemoryBlockAddr", 0xDB83A952},
      {"sceKernelAllocMemoryBlock", 0xFE707FDF},
      {"sceKernelSetCompiledSdkVersion370", 0x342061E5},
  };
  for (const NidListRow& row : builtin_nid_rows()) {
    EXPECT_EQ(row.nid, nid_of(row.name)) << row.module << "::" << row.name;
  }
  std::size_t exceptions_seen = 0;
  for (const NidListRow& row : generated_nid_rows()) {
    if (exceptions.count({std::string(row.name), row.nid}) != 0) {
      ++exceptions_seen;
      // An entry whose NID does follow the rule fails here, which keeps needless exceptions off
      // the list.
      EXPECT_NE(row.nid, nid_of(row.name)) << row.name;
    } else {
      EXPECT_EQ(row.nid, nid_of(row.name)) << row.module << "::" << row.name;
    }
  }
  // An exception absent from the rows lowers the count, and one repeated under a second module
  // raises it.
  EXPECT_EQ(exceptions_seen, exceptions.size());
}

TEST(NidNames, GeneratedRowsMatchTheCsvInOrder) {
  std::ifstream in(std::string(FARROW_TEST_SOURCE_DIR) + "/configs/nids.csv");
  ASSERT_TRUE(in.good());
  std::vector<std::string> expected;
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF file in place, which would break the comparison
    // below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line == "module,name,nid") continue;
    expected.push_back(line);
  }
  const auto rows = generated_nid_rows();
  // Must end the test on a mismatch, because the loop indexes expected by the row count.
  ASSERT_EQ(rows.size(), expected.size());
  EXPECT_EQ(rows.size(), 575u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // nid_key with an empty module gives ":0x109F50BC"; dropping the colon leaves the CSV's form
    // of the NID.
    const std::string actual =
        std::string(rows[i].module) + "," + std::string(rows[i].name) + "," + nid_key("", rows[i].nid).substr(1);
    EXPECT_EQ(actual, expected[i]);
  }
}

TEST(NidNames, GeneratedRowsExtendTheBuiltinTable) {
  NidNameTable table;
  add_generated_nid_rows(table);
  // 78 generated rows repeat built-in rows with equal values.
  EXPECT_EQ(table.size(), 88u + 575u - 78u);
  // Since add replaces a row under the same key, a generated row with a conflicting name would
  // show up here.
  for (const NidListRow& row : builtin_nid_rows()) {
    EXPECT_EQ(table.find(row.module, row.nid), std::string(row.name));
  }
  EXPECT_EQ(table.find("sceCtrl", 0x6A2774F3), "sceCtrlSetSamplingCycle");
  EXPECT_EQ(table.find("SysMemUserForUser", 0xFE707FDF), "sceKernelAllocMemoryBlock");
  EXPECT_EQ(table.find("scePower", 0xEBD177D6), "scePower_EBD177D6");
  EXPECT_EQ(table.find("ModuleMgrForUser", 0x8F2DF740), "sceKernelStopUnloadSelfModuleWithStatus");
  EXPECT_EQ(table.find("sceSasCore", nid_of("__sceSasCore")), "__sceSasCore");
  // The same function under two modules with one NID.
  EXPECT_EQ(table.find("Kernel_Library", 0x293B45B8), "sceKernelGetThreadId");
  EXPECT_EQ(table.find("ThreadManForUser", 0x293B45B8), "sceKernelGetThreadId");
}

}  // namespace
}  // namespace tandril
