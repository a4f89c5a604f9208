#pragma once

// Shared set-up of the mailbox, message-pipe and pool tests: those families
// and the thread functions over the script fixture.

#include "kernel/sync/hle_msgpipes.h"
#include "kernel/sync/hle_pools.h"
#include "kernel/sync/sync.h"
#include "script_fixture.h"

namespace tandril::test {

class PoolsTest : public ScriptTest {
 protected:
  void SetUp() override {
    start_scripts([](HleRegistrar& registrar) {
      msg_pipe_registry().clear();
      fpl_registry().clear();
      vpl_registry().clear();
      register_threads(registrar);
      register_mailboxes(registrar);
      register_vpls(registrar);
      register_fpls(registrar);
      register_msg_pipes(registrar);
    });
  }
};

}  // namespace tandril::test
