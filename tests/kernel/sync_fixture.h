#pragma once

// Shared set-up of the synchronisation-object tests: the semaphore, event
// flag, mutex and lightweight-mutex families over the script fixture.

#include "kernel/sync/sync.h"
#include "script_fixture.h"

namespace tandril::test {

class SyncTest : public ScriptTest {
 protected:
  void SetUp() override {
    start_scripts([](HleRegistrar& registrar) {
      register_semaphores(registrar);
      register_event_flags(registrar);
      register_mutexes(registrar);
      register_lightweight_mutexes(registrar);
    });
  }
};

}  // namespace tandril::test
