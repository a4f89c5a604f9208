#pragma once

// Set-up of the tests of the system families: the kernel fixture plus a
// registrar over the full NID list, with calls by module and function name.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/nid_names.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/io/io.h"
#include "kernel/memory/memory.h"
#include "kernel/system/system.h"
#include "kernel/threads/threads.h"
#include "kernel_fixture.h"

namespace tandril::test {

class ServicesTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    add_generated_nid_rows(runtime->nid_names());
    for (const NidRow& row : runtime->nid_names().entries()) nids_[{row.module, row.name}] = row.nid;
    registrar = std::make_unique<HleRegistrar>(*runtime);
  }

  u32 nid_of(const std::string& module, const std::string& name) {
    auto it = nids_.find({module, name});
    EXPECT_NE(it, nids_.end()) << module << "::" << name;
    return it == nids_.end() ? 0 : it->second;
  }

  // The handler registered for the pair.
  HleHandler handler(const std::string& module, const std::string& name) {
    HleHandler h = registrar->find(module, nid_of(module, name));
    EXPECT_TRUE(static_cast<bool>(h)) << module << "::" << name << " is not registered";
    return h;
  }

  // Calls the function with the given argument registers (a0, a1, ...) and
  // answers v0.
  u32 call(const std::string& module, const std::string& name, std::initializer_list<u32> args = {}) {
    unsigned r = reg::a0;
    for (const u32 value : args) ctx().gpr[r++] = value;
    ctx().gpr[reg::v0] = 0xDEADBEEF;
    runtime->call_hle(module, nid_of(module, name), ctx());
    return ctx().gpr[reg::v0];
  }

  // Binds the stub to the registered handler of the pair.
  void bind_import(u32 stub, const std::string& module, const std::string& name) { bind(stub, handler(module, name)); }

  // Guest text at address with its zero byte.
  void put_string(u32 address, const std::string& text) {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      memory().store8(address + static_cast<u32>(i), i < text.size() ? static_cast<u8>(text[i]) : 0);
    }
  }

  std::unique_ptr<HleRegistrar> registrar;

 private:
  std::map<std::pair<std::string, std::string>, u32> nids_;
};

}  // namespace tandril::test
