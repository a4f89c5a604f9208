/*
 * Checks how a Runtime ties guest code pages to host functions. The first accepted
 * host_register_page_unit call fixes a base and a page size for the whole runtime, later calls
 * must agree with both, and lookups then turn a guest address into a page. Functions added by
 * address through register_function fall into the same pages and can retire a page's unit. The
 * later tests hash page contents, change bytes in guest memory and let drop_changed_pages compare
 * the pages with an expected list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/runtime.h"
#include "tests/core/fake_code.h"

namespace tandril {
namespace {

constexpr u32 kPageUnits32MiB = 0x02000000;

// The tests tell these functions apart only by address, so empty bodies are enough. Two units are
// needed to see which registration a page kept.
void unit_a(Runtime*, AllegrexContext*) {}
void unit_b(Runtime*, AllegrexContext*) {}
void alternate(Runtime*, AllegrexContext*, u32, void*) {}
void plain(Runtime*, AllegrexContext*) {}

class PageUnits : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_execution_core(); }
  Runtime runtime{kPageUnits32MiB};
};

TEST_F(PageUnits, FirstRegistrationSetsGeometry) {
  host_register_page_unit(&runtime, 1, 0x08808000, 0x4000, unit_a, alternate);
  // The base is the address minus index times size: 0x08808000 - 1 * 0x4000.
  EXPECT_EQ(runtime.page_base(), 0x08804000u);
  EXPECT_EQ(runtime.page_size(), 0x4000u);
  EXPECT_EQ(runtime.lookup_page_unit(0x08808000), &unit_a);
  // This is the last word of page 1 with bit 31 set; that bit does not change the result.
  EXPECT_EQ(runtime.lookup_page_unit(0x8880BFFC), &unit_a);
  // Page 0 is inside the geometry but has no unit, and the next address lies below the base. Both
  // give null.
  EXPECT_EQ(runtime.lookup_page_unit(0x08804000), nullptr);
  EXPECT_EQ(runtime.lookup_page_unit(0x08803FFC), nullptr);
  EXPECT_EQ(runtime.unit_page_count(), 1u);
}

TEST_F(PageUnits, GeometryConflictDisablesForGood) {
  host_register_page_unit(&runtime, 1, 0x08808000, 0x4000, unit_a, alternate);
  // Index 2 implies a base of 0x0880C001 - 0x8000 = 0x08804001, one byte off the established one.
  host_register_page_unit(&runtime, 2, 0x0880C001, 0x4000, unit_b, alternate);
  EXPECT_FALSE(runtime.page_units_enabled());
  EXPECT_EQ(runtime.page_size(), 0u);
  EXPECT_EQ(runtime.lookup_page_unit(0x08808000), nullptr);
  EXPECT_EQ(runtime.drop_changed_pages({}), 0u);
  // This call would have fitted the original geometry, but it comes after the conflict and leaves
  // no trace.
  host_register_page_unit(&runtime, 0, 0x08804000, 0x4000, unit_a, alternate);
  EXPECT_EQ(runtime.lookup_page_unit(0x08804000), nullptr);
  EXPECT_EQ(runtime.page_size(), 0u);
}

TEST_F(PageUnits, IncompleteRegistrationsAreIgnored) {
  // In turn: no unit function, a page size of zero, index 512, and an address smaller than 4 *
  // 0x4000 = 0x10000. Unlike a conflict, these leave page units enabled.
  host_register_page_unit(&runtime, 0, 0x08804000, 0x4000, nullptr, alternate);
  host_register_page_unit(&runtime, 0, 0x08804000, 0, unit_a, alternate);
  host_register_page_unit(&runtime, 512, 0x08804000 + 512 * 0x4000, 0x4000, unit_a, alternate);
  host_register_page_unit(&runtime, 4, 0x00000100, 0x4000, unit_a, alternate);  // below index x size
  EXPECT_EQ(runtime.page_size(), 0u);
  EXPECT_EQ(runtime.unit_page_count(), 0u);
  EXPECT_TRUE(runtime.page_units_enabled());
}

TEST_F(PageUnits, NonUnitRegistrationRetiresThePage) {
  host_register_page_unit(&runtime, 0, 0x08804000, 0x4000, unit_a, alternate);
  // 0x08804010 falls into page 0, so the page loses its unit but keeps its alternate. Registering
  // a unit again does not bring it back.
  runtime.register_function(0x08804010, plain, "sceIoOpen_stub");
  EXPECT_TRUE(runtime.page_changed(0));
  EXPECT_EQ(runtime.page_unit(0), nullptr);
  EXPECT_EQ(runtime.page_alternate(0), &alternate);
  host_register_page_unit(&runtime, 0, 0x08804000, 0x4000, unit_b, alternate);
  EXPECT_EQ(runtime.page_unit(0), nullptr);
  // A unit name does not retire anything.
  host_register_page_unit(&runtime, 1, 0x08808000, 0x4000, unit_a, alternate);
  runtime.register_function(0x08808000, unit_b, "recomp_unit_08808000");
  EXPECT_FALSE(runtime.page_changed(1));
  EXPECT_EQ(runtime.page_unit(1), &unit_a);
  // Replacing a unit entry under a plain name does.
  runtime.register_function(0x08808000, plain, "replacement");
  EXPECT_TRUE(runtime.page_changed(1));
  EXPECT_EQ(runtime.page_unit(1), nullptr);
}

TEST_F(PageUnits, FingerprintsCoverSlotsUpToTheLastRegistered) {
  host_register_page_unit(&runtime, 0, 0x08804000, 0x4000, unit_a, alternate);
  host_register_page_unit(&runtime, 5, 0x08804000 + 5 * 0x4000, 0x4000, unit_a, alternate);
  runtime.memory().store32(0x08804000 + 5 * 0x4000, 0x27BDFFF0);
  const std::vector<u64> prints = runtime.code_page_fingerprints();
  // The last registered index is 5, which gives 5 + 1 slots. Pages without a unit hold 0, while
  // page 0, though full of zero bytes, has a real hash.
  ASSERT_EQ(prints.size(), 6u);
  std::vector<u8> zeros(0x4000, 0);
  EXPECT_EQ(prints[0], fnv1a64(zeros.data(), zeros.size()));
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(prints[i], 0u);
  const u8* page5 = runtime.memory().host_pointer_const(0x08818000, 0x4000);
  EXPECT_EQ(prints[5], fnv1a64(page5, 0x4000));
  EXPECT_NE(prints[5], prints[0]);
  const u8 text[] = {'a'};
  EXPECT_EQ(fnv1a64(text, 1), 0xAF63DC4C8601EC8Cull);  // FNV-1a 64 of "a"
  EXPECT_EQ(fnv1a64(nullptr, 0), 0xCBF29CE484222325ull);
}

TEST_F(PageUnits, DropChangedPagesRemovesOnlyUnitEntries) {
  for (u32 page = 0; page < 3; ++page) {
    host_register_page_unit(&runtime, page, 0x08804000 + page * 0x4000, 0x4000, unit_a, alternate);
  }
  runtime.register_function(0x08808000, unit_b, "recomp_unit_08808000");
  runtime.register_function(0x0880C000, unit_b, "recomp_unit_0880C000");
  std::vector<u64> expected = runtime.code_page_fingerprints();
  // Page 1's bytes change; page 2 lies beyond the expected list.
  runtime.memory().store32(0x08808100, 0x12345678);
  expected.resize(2);
  runtime.register_function(0x08808008, plain, "game_layer_replacement");  // retires page 1's unit already
  // Page 1 counts although its unit is already gone, because its alternate and its unit-named
  // function were still there.
  EXPECT_EQ(runtime.drop_changed_pages(expected), 2u);
  EXPECT_EQ(runtime.page_alternate(0), &alternate);
  EXPECT_EQ(runtime.page_unit(0), &unit_a);
  for (u32 page : {1u, 2u}) {
    EXPECT_TRUE(runtime.page_changed(page));
    EXPECT_EQ(runtime.page_unit(page), nullptr);
    EXPECT_EQ(runtime.page_alternate(page), nullptr);
  }
  EXPECT_EQ(runtime.find_registration(0x08808000), nullptr);
  EXPECT_EQ(runtime.find_registration(0x0880C000), nullptr);
  EXPECT_EQ(runtime.lookup(0x08808000), nullptr);
  EXPECT_EQ(runtime.lookup_unit(0x0880C000), nullptr);
  ASSERT_NE(runtime.find_registration(0x08808008), nullptr);
  EXPECT_EQ(runtime.lookup(0x08808008), &plain);
  EXPECT_EQ(runtime.unit_page_count(), 1u);
  // Nothing left to retire.
  EXPECT_EQ(runtime.drop_changed_pages(runtime.code_page_fingerprints()), 0u);
}

TEST_F(PageUnits, NoGeometryComparesNothing) {
  // register_function takes no index or page size, so even a unit name sets no geometry.
  runtime.register_function(0x08804000, unit_a, "recomp_unit_08804000");
  EXPECT_TRUE(runtime.code_page_fingerprints().empty());
  EXPECT_EQ(runtime.drop_changed_pages({1, 2, 3}), 0u);
  EXPECT_NE(runtime.find_registration(0x08804000), nullptr);
}

TEST_F(PageUnits, OtherPageSizesDivide) {
  host_register_page_unit(&runtime, 3, 0x08803000, 0x1000, unit_a, alternate);
  EXPECT_EQ(runtime.page_base(), 0x08800000u);
  EXPECT_EQ(runtime.lookup_page_unit(0x08803FFF), &unit_a);
  EXPECT_EQ(runtime.lookup_page_unit(0x08804000), nullptr);
  // 512 pages of 0x1000 bytes end at 0x08A00000, so this address would need index 512.
  EXPECT_EQ(runtime.lookup_page_unit(0x08800000 + 512 * 0x1000), nullptr);
}

}  // namespace
}  // namespace tandril
