/*
 * Lays the handlers of linked extension modules over those already registered. Each module's
 * install function fills a Registry, and apply_hle_extensions settles its entries one by one
 * against what is registered and what an earlier entry took. Fill-ins go to the first taker, while
 * wrappers stack with the latest outermost. The outcome goes into a report, from which the
 * printing, the lookup and the import listing all work. The registrar is reached through the three
 * functions of a target, so the same rules can be applied to something else.
 */
#include "kernel/boot/hle_extension.h"

#include <iostream>
#include <map>
#include <set>
#include <utility>

#include "base/env.h"
#include "base/error.h"
#include "base/hex.h"
#include "core/nid_names.h"
#include "core/psp_executable.h"
#include "core/runtime.h"
#include "kernel/boot/hle_boot.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"

namespace tandril {

namespace hle_extension {

// The wrapper stays empty, and that is how apply_hle_extensions tells a fill-in from a wrapper.
void Registry::fill_in(std::string module, u32 nid, std::string name, HleHandler handler, bool override) {
  entries.push_back(RegistryEntry{std::move(module), nid, std::move(name), std::move(handler), override, {}});
}

// The handler stays empty. A wrapper takes effect whatever is registered, because its branch in
// apply_hle_extensions does not consult the override flag.
void Registry::wrap(std::string module, u32 nid, std::string name, Wrapper wrapper) {
  entries.push_back(RegistryEntry{std::move(module), nid, std::move(name), {}, true, std::move(wrapper)});
}

}  // namespace hle_extension

namespace {

using velmora::hex_u32;

const char* plural(u64 count, const char* one, const char* many) { return count == 1 ? one : many; }

// What a wrapper with nothing behind it passes the call on to: it answers 0
// like a logging stub and says so once.
HleHandler pass_on_fallback(const std::string& label) {
  // The label is captured by value since the handler outlives the string it was made from.
  return [label](Runtime&, AllegrexContext& ctx) {
    hle_extension_log_call("previous:" + label, "[hle-extension] " + label + " passed on with nothing behind it");
    hle_extension_set_return(ctx, 0);
  };
}

}  // namespace

HleExtensionReport install_hle_extensions(Runtime& runtime, HleRegistrar& registrar,
                                          std::span<const HleExtensionModule> modules) {
  // With nothing linked, the boot prints no extension lines at all.
  if (modules.empty()) return HleExtensionReport{};

  // Printed ahead of the switch below, so the linked modules and their licences are shown even
  // when they are ignored.
  for (const HleExtensionModule& module : modules) {
    std::cout << "HLE extension: " << module.title;
    if (module.version != nullptr && module.version[0] != '\0') std::cout << ' ' << module.version;
    std::cout << " (" << module.licence << ")\n";
  }

  if (velmora::env_is_set("NO_HLE_EXTENSIONS")) {
    const u64 count = modules.size();
    std::cout << "HLE extensions: " << count << plural(count, " module", " modules") << " linked, ignored ("
              << velmora::env_name("NO_HLE_EXTENSIONS") << ")\n";
    // No install function has run and the function list is empty, so the boot's summary and import
    // listing leave extensions out.
    HleExtensionReport report;
    report.ignored = true;
    report.module_count = count;
    return report;
  }

  // The three functions hold the registrar by reference; the target is a local that lasts only for
  // this application.
  HleExtensionTarget target;
  target.provided = [&registrar](const std::string& module, unsigned nid) { return registrar.has(module, nid); };
  target.register_handler = [&registrar](const std::string& module, unsigned nid, HleHandler handler) {
    registrar.bind_nid(module, nid, std::move(handler));
  };
  target.current = [&registrar](const std::string& module, unsigned nid) { return registrar.find(module, nid); };

  HleExtensionReport report = apply_hle_extensions(runtime, modules, target);
  print_hle_extension_report(std::cout, report);
  return report;
}

HleExtensionReport install_linked_hle_extensions(Runtime& runtime, HleRegistrar& registrar) {
  return install_hle_extensions(runtime, registrar, boot_services().extensions);
}

HleExtensionReport apply_hle_extensions(Runtime& runtime, std::span<const HleExtensionModule> modules,
                                        const HleExtensionTarget& target) {
  HleExtensionReport report;
  report.module_count = modules.size();
  // Who last took each pair during this application.
  std::map<std::pair<std::string, u32>, std::string> providers;

  for (const HleExtensionModule& module : modules) {
    // Each module gets a fresh registry, but providers carries over, so the order of the modules
    // decides who gets a function.
    hle_extension::Registry registry;
    module.install(registry);
    const std::string title = module.title;
    HleExtensionReport::ModuleSummary summary{title, 0, 0, 0};

    for (hle_extension::RegistryEntry& entry : registry.entries) {
      // A malformed entry stops the whole application. Entries before it, from this module or
      // earlier ones, are already registered by then and are not taken back.
      if (entry.module.empty()) {
        throw Error("HLE extension " + title + " added a function without a library");
      }
      if (!entry.handler && !entry.wrapper) {
        throw Error("HLE extension " + title + " added " + entry.module + " " + hex_u32(entry.nid) +
                    " without a handler");
      }

      std::string name = entry.name;
      const std::optional<std::string> known = runtime.nid_names().find(entry.module, entry.nid);
      // The entry's own name wins in the report, then the table's, then the NID in hex. A name the
      // table lacks is added, so a later entry for the same pair can leave its name empty.
      if (name.empty()) {
        name = known ? *known : hex_u32(entry.nid);
      } else if (!known) {
        runtime.nid_names().add(entry.module, entry.nid, name);
      }

      const auto key = std::make_pair(entry.module, entry.nid);
      // Asked before anything is registered for this entry, as registering would make the answer
      // true.
      const bool provided = target.provided(entry.module, entry.nid);
      const auto taken = providers.find(key);

      if (entry.wrapper) {
        std::string previous_text;
        // An earlier extension is checked first: once it has registered its handler, provided may
        // be true as well, and the text would wrongly name the built-in.
        if (taken != providers.end()) {
          previous_text = taken->second;
        } else if (provided) {
          previous_text = "the built-in";
        } else {
          previous_text = "nothing (a logging stub's behaviour)";
        }
        // Fetched before the wrapper is registered. Fetched afterwards, it would be the wrapper
        // itself, and passing a call on would recurse without end.
        HleHandler previous = target.current(entry.module, entry.nid);
        // Calling an empty std::function throws, so the fallback lets a wrapper pass a call on
        // without checking first.
        if (!previous) previous = pass_on_fallback(entry.module + "::" + name);
        target.register_handler(entry.module, entry.nid,
                                [wrapper = std::move(entry.wrapper), previous = std::move(previous)](
                                    Runtime& rt, AllegrexContext& ctx) { wrapper(rt, ctx, previous); });
        const bool overrides = provided || taken != providers.end();
        // The wrapper becomes the provider on record. If A fills in a function and B and then C
        // wrap it, a call goes C, B, A, and C's record says it passes on to B.
        providers[key] = title;
        report.functions.push_back({entry.module, entry.nid, name, title, overrides, previous_text});
        ++summary.functions;
        if (overrides) ++summary.overriding;
        continue;
      }

      // Comes before the override test, so the override flag beats a built-in but not another
      // extension. A fill-in for a pair that was already wrapped is turned away too, even within
      // one module.
      if (taken != providers.end()) {
        report.not_used.push_back({entry.module, entry.nid, name, title, "already provided by " + taken->second});
        ++summary.not_used;
        continue;
      }
      if (provided && !entry.override) {
        report.not_used.push_back(
            {entry.module, entry.nid, name, title, "implemented by the program; not marked as an override"});
        ++summary.not_used;
        continue;
      }
      target.register_handler(entry.module, entry.nid, std::move(entry.handler));
      providers[key] = title;
      // The empty last field marks a plain handler; the report and the listing tell it from a
      // wrapper by that.
      report.functions.push_back({entry.module, entry.nid, name, title, provided, {}});
      ++summary.functions;
      if (provided) ++summary.overriding;
    }
    report.modules.push_back(std::move(summary));
  }
  return report;
}

void print_hle_extension_report(std::ostream& out, const HleExtensionReport& report) {
  for (const auto& summary : report.modules) {
    out << "HLE extensions: " << summary.functions << plural(summary.functions, " function", " functions") << " ("
        << summary.overriding << " overriding built-ins";
    if (summary.not_used != 0) out << ", " << summary.not_used << " not used";
    out << ") from " << summary.title << '\n';
  }
  for (const auto& record : report.functions) {
    // A function that fills a gap gets no line of its own here and shows only in its module's
    // count.
    if (!record.previous.empty()) {
      out << "[hle-extension] " << record.module << "::" << record.name << " is " << record.provider
          << "'s, passing what it does not handle to " << record.previous << '\n';
    } else if (record.overrides) {
      out << "[hle-extension] " << record.module << "::" << record.name << " is " << record.provider
          << "'s, overriding the built-in\n";
    }
  }
  for (const auto& record : report.not_used) {
    out << "[hle-extension] " << record.module << "::" << record.name << " from " << record.provider
        << " not used: " << record.reason << '\n';
  }
}

const HleExtensionReport::FunctionRecord* hle_extension_served(const HleExtensionReport& report,
                                                               const std::string& module, u32 nid) {
  // Searched from the back because a later record for the same pair is a wrapper around the
  // earlier ones, and its handler is the one the guest reaches first.
  for (auto it = report.functions.rbegin(); it != report.functions.rend(); ++it) {
    if (it->nid == nid && it->module == module) return &*it;
  }
  return nullptr;
}

void list_extension_imports(std::ostream& out, const HleExtensionReport& report,
                            const std::vector<PspImport>& imports) {
  if (report.functions.empty()) return;
  // The set sorts the lines and drops repeats, so the printed count is of distinct lines, not of
  // import entries.
  std::set<std::string> lines;
  for (const PspImport& import : imports) {
    const auto* record = hle_extension_served(report, import.module, import.nid);
    if (record == nullptr) continue;
    std::string line = record->module + "::" + record->name + "  " + record->provider;
    if (!record->previous.empty()) {
      line += " (wraps " + record->previous + ")";
    } else if (record->overrides) {
      line += " (overrides the built-in)";
    } else {
      line += " (fills in)";
    }
    lines.insert(std::move(line));
  }
  out << "Imports served by HLE extensions: " << lines.size() << '\n';
  for (const std::string& line : lines) out << "    " << line << '\n';
}

// ---- Support functions ----

const char* hle_extension_getenv(const char* name) { return velmora::env_value(name); }

void hle_extension_set_return(AllegrexContext& ctx, unsigned value) { Kernel::instance().set_return(ctx, value); }

void hle_extension_log_call(const std::string& key, const std::string& message) {
  // The prefix keeps these keys apart from other users of note_once. The fallback's key for a
  // function becomes "hle-extension:previous:" and its label.
  note_once("hle-extension:" + key, message);
}

u64 hle_extension_clock() { return Kernel::instance().clock; }

}  // namespace tandril
