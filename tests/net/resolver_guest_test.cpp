// The guest test kit's lookup program booted as main boots the game, with the
// host-backed resolver bound over the offline answers, run under the
// interpreter: "localhost" comes back as 127.0.0.1 and the empty name fails
// without touching the address.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "app/start_up.h"
#include "core/game_profile.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "guest_run.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/boot/hle_registrar.h"
#include "net/resolver.h"
#include "required_tools.h"
#include "test_environment.h"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

// Boots a small guest program with the resolver's create and lookup calls bound to the host-backed
// handlers, and compares the lines it prints with the expected ones. The program gets a temporary
// folder, named after the process id, as its memory stick root. The folder is removed once the run
// returns, before any check.
const fs::path kResolverGuestProgram = fs::path(FARROW_GUEST_DIR) / "resolvetest.elf";

using testing_support::guest_lines;

TEST(ResolverGuest, TheProgramResolvesLocalhostAndNotTheEmptyName) {
  FARROW_REQUIRE_GUEST_PROGRAM(kResolverGuestProgram);
  for (const char* name : {"FARROW_STRICT_HLE", "FARROW_LIST_STUBS", "FARROW_TRACE_NET"}) unsetenv(name);
  setenv("FARROW_NO_RENDER", "1", 1);
  install_boot_services();
  const fs::path folder = fs::temp_directory_path() / ("farrow-resolvetest-" + std::to_string(::getpid()));
  fs::create_directories(folder);

  const velmora::testing_support::GuestRun outcome = velmora::testing_support::run_guest_program(
      kResolverGuestProgram, {}, tandril::ms0_root_path(folder), 20000000, [&](tandril::Runtime& program) {
        // Binds just the two resolver calls under test, on the runtime handed to this callback.
        tandril::HleRegistrar registrar(program);
        registrar.bind("sceNetResolver", "sceNetResolverCreate", infra::resolver_create);
        registrar.bind("sceNetResolver", "sceNetResolverStartNtoA", infra::resolver_start_ntoa);
      });
  const std::string& out = outcome.out;
  const std::string& err = outcome.err;
  fs::remove_all(folder);

  EXPECT_EQ(outcome.stop_message, "guest called sceKernelExitGame") << out << err;
  // The address is stored as bytes 127, 0, 0, 1, which a little-endian word read shows as
  // 0x0100007F. After the failed lookup the word still holds 0xAAAAAAAA.
  EXPECT_EQ(guest_lines(err),
            "create 0 0 id 1\n"
            "localhost 0x00000000 address 0x0100007F\n"
            "bytes 127.0\n"
            "then 0.1\n"
            "empty 0x80410408 address 0xAAAAAAAA\n")
      << out << err;
  // The name is empty, so the message ends right after the space.
  EXPECT_NE(err.find("[net] cannot resolve \n"), std::string::npos) << err;
}

}  // namespace
}  // namespace velmora::test
