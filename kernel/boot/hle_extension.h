#pragma once

// HLE extensions: modules of handlers linked into the program that add to the
// built-in HLE families or change them without editing them. A module fills
// in functions no family implements, overrides a built-in handler when it
// says so, or wraps whatever handler is registered so that it sees every call
// first. The boot applies them once, after every built-in family.

#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/hle_registry.h"

namespace tandril {

class HleRegistrar;
struct PspImport;

namespace hle_extension {

// A wrapper sees the call first; it decides whether to pass it on to the
// handler that was registered before it.
using Wrapper = std::function<void(Runtime&, AllegrexContext&, const HleHandler& previous)>;

// One entry an extension's install function appends.
struct RegistryEntry {
  std::string module;  // must not be empty
  u32 nid = 0;
  std::string name;    // may be empty: the NID table's name is used
  HleHandler handler;  // empty for a wrapper entry
  bool override = false;
  Wrapper wrapper;  // empty for a fill-in entry
};

// What an extension's install function fills, in order.
struct Registry {
  std::vector<RegistryEntry> entries;

  // A handler for a function; it replaces a built-in only with override set.
  void fill_in(std::string module, u32 nid, std::string name, HleHandler handler, bool override = false);
  // A wrapper over whatever handler is registered for the function.
  void wrap(std::string module, u32 nid, std::string name, Wrapper wrapper);
};

}  // namespace hle_extension

// The record of one linked extension module. The records live in a static
// array for the whole process.
struct HleExtensionModule {
  const char* name;
  const char* title;    // used in every message
  const char* version;  // may be empty or null
  const char* licence;
  void (*install)(hle_extension::Registry& registry);
};

// What the extensions are laid over.
struct HleExtensionTarget {
  std::function<bool(const std::string& module, unsigned nid)> provided;
  std::function<void(const std::string& module, unsigned nid, HleHandler handler)> register_handler;
  std::function<HleHandler(const std::string& module, unsigned nid)> current;
};

// The result of applying the extensions.
struct HleExtensionReport {
  struct ModuleSummary {
    std::string title;
    u64 functions = 0;
    u64 overriding = 0;
    u64 not_used = 0;
  };
  struct FunctionRecord {
    std::string module;
    u32 nid = 0;
    std::string name;
    std::string provider;
    bool overrides = false;
    std::string previous;  // empty for fill-ins; for wrappers what they pass on to
  };
  struct NotUsedRecord {
    std::string module;
    u32 nid = 0;
    std::string name;
    std::string provider;
    std::string reason;
  };

  bool ignored = false;
  u64 module_count = 0;
  std::vector<ModuleSummary> modules;
  std::vector<FunctionRecord> functions;
  std::vector<NotUsedRecord> not_used;
};

// The boot step: applies the linked modules (boot_services().extensions) over
// the registrar and prints the module lines and the console report, unless
// FARROW_NO_HLE_EXTENSIONS is set.
HleExtensionReport install_linked_hle_extensions(Runtime& runtime, HleRegistrar& registrar);
// The same boot step over the given modules.
HleExtensionReport install_hle_extensions(Runtime& runtime, HleRegistrar& registrar,
                                          std::span<const HleExtensionModule> modules);

// Applies the modules in order; throws Error on a malformed entry.
HleExtensionReport apply_hle_extensions(Runtime& runtime, std::span<const HleExtensionModule> modules,
                                        const HleExtensionTarget& target);

// Writes the console report of an application.
void print_hle_extension_report(std::ostream& out, const HleExtensionReport& report);

// The last function record for (module, nid), or null.
const HleExtensionReport::FunctionRecord* hle_extension_served(const HleExtensionReport& report,
                                                               const std::string& module, u32 nid);

// The listing of the executable's imports that extensions serve.
void list_extension_imports(std::ostream& out, const HleExtensionReport& report, const std::vector<PspImport>& imports);

// ---- Support functions for extension code ----

// The value of FARROW_<name>, or null.
const char* hle_extension_getenv(const char* name);
// Sets the call's result through the kernel.
void hle_extension_set_return(AllegrexContext& ctx, unsigned value);
// Prints message to standard error the first time key is seen in the run.
void hle_extension_log_call(const std::string& key, const std::string& message);
// The kernel's virtual clock in microseconds.
u64 hle_extension_clock();

}  // namespace tandril
