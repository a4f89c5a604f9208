// scePsmf: stream queries and selection on a PSMF header in guest memory.

#include "media/psmf.h"

#include <iostream>
#include <set>

#include "base/hex.h"
#include "core/runtime.h"
#include "kernel/boot/hle_registrar.h"
#include "kernel/threads/kernel.h"
#include "media/mpeg_context.h"
#include "media/register_media.h"

namespace velmora::movie {

namespace {

using tandril::AllegrexContext;
using tandril::GuestMemory;
using tandril::HleHandler;
using tandril::Runtime;
namespace reg = tandril::reg;

// A function-local static, built on first use, so it does not depend on the order in which other
// globals are built. reset_psmf_state empties it, after which a name can be reported once more.
std::set<std::string>& noted_names() {
  static std::set<std::string> names;
  return names;
}

// Rules out -1, the state before a stream is picked, and an index at or past the end of the table,
// so a caller may index header.streams afterwards. With 2 streams only 0 and 1 pass.
bool selection_valid(const PsmfObject& object) {
  return object.selected >= 0 && static_cast<std::size_t>(object.selected) < object.header.streams.size();
}

// Stores value at address unless address is 0; false when the word is not
// guest memory.
bool store_out(GuestMemory& memory, std::uint32_t address, std::uint32_t value) {
  // A zero out pointer counts as success with nothing written, so callers see false only for a bad
  // nonzero address.
  if (address == 0) return true;
  if (!memory.valid(address, 4)) return false;
  memory.store32(address, value);
  return true;
}

// Files the parsed header from a1 under the address in a0. A second call for the same address
// replaces the header and puts the selection back to none, while a header that fails to parse
// leaves an object already filed there untouched. The other handlers work on this copy, so later
// changes to the guest bytes do not reach them.
void set_psmf(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfSetPsmf";
  auto header = read_psmf_header(runtime.memory(), ctx.gpr[reg::a1]);
  if (!header) {
    psmf_trace(ctx, name, kPsmfErrorNotPsmf);
    return;
  }
  psmf_objects()[ctx.gpr[reg::a0]] = PsmfObject{std::move(*header), -1};
  psmf_trace(ctx, name, 0);
}

// Parses the header only to learn whether it can be parsed. The header address is in a0 here, not
// a1 as in set_psmf, and no object is needed or created.
void verify_psmf(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfVerifyPsmf";
  psmf_note_unverified(name);
  psmf_trace(ctx, name, read_psmf_header(runtime.memory(), ctx.gpr[reg::a0]) ? 0 : kPsmfErrorNotPsmf);
}

void get_version(Runtime&, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfGetPsmfVersion";
  // On null, find_psmf has already ended the call with its error, so nothing may be traced or
  // returned here a second time. The other handlers that look up an object rely on the same rule.
  if (PsmfObject* object = find_psmf(ctx, name)) psmf_trace(ctx, name, object->header.version);
}

void get_number_of_streams(Runtime&, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfGetNumberOfStreams";
  if (PsmfObject* object = find_psmf(ctx, name)) {
    psmf_trace(ctx, name, static_cast<std::uint32_t>(object->header.streams.size()));
  }
}

// Counts the table entries whose kind equals a1. A kind that no entry has gives 0, not an error:
// for the ids 0xE0, 0xE1 and 0xBD, kind 0 gives 2.
void get_number_of_specific_streams(Runtime&, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfGetNumberOfSpecificStreams";
  PsmfObject* object = find_psmf(ctx, name);
  if (!object) return;
  std::uint32_t count = 0;
  for (const PsmfStream& stream : object->header.streams) {
    if (static_cast<std::uint32_t>(psmf_stream_kind(stream)) == ctx.gpr[reg::a1]) ++count;
  }
  psmf_trace(ctx, name, count);
}

void specify_stream(Runtime&, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfSpecifyStream";
  PsmfObject* object = find_psmf(ctx, name);
  if (!object) return;
  // Taken as signed, so a guest value of 0xFFFFFFFF becomes -1 and is refused. A refused index
  // leaves the earlier selection in place.
  const auto index = static_cast<std::int32_t>(ctx.gpr[reg::a1]);
  if (index < 0 || static_cast<std::size_t>(index) >= object->header.streams.size()) {
    psmf_trace(ctx, name, kPsmfErrorNoStream);
    return;
  }
  object->selected = index;
  psmf_trace(ctx, name, 0);
}

// Matches the number coded in the stream's id, not its place in the table: id 0xE1 answers to kind
// 0, number 1, even when it is the sole entry. The first match wins, and without a match the
// earlier selection stays.
void specify_with_type(Runtime&, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfSpecifyStreamWithStreamType";
  PsmfObject* object = find_psmf(ctx, name);
  if (!object) return;
  psmf_note_unverified(name);
  const auto& streams = object->header.streams;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (static_cast<std::uint32_t>(psmf_stream_kind(streams[i])) == ctx.gpr[reg::a1] &&
        static_cast<std::uint32_t>(psmf_stream_number(streams[i])) == ctx.gpr[reg::a2]) {
      object->selected = static_cast<std::int32_t>(i);
      psmf_trace(ctx, name, 0);
      return;
    }
  }
  psmf_trace(ctx, name, kPsmfErrorNoStream);
}

// Picks the a2-th stream of kind a1, counted from 0 in table order, whatever numbers the ids
// carry.
void specify_with_type_number(Runtime&, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfSpecifyStreamWithStreamTypeNumber";
  PsmfObject* object = find_psmf(ctx, name);
  if (!object) return;
  psmf_note_unverified(name);
  const auto& streams = object->header.streams;
  std::uint32_t seen = 0;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    if (static_cast<std::uint32_t>(psmf_stream_kind(streams[i])) != ctx.gpr[reg::a1]) continue;
    // seen rises on matching entries alone, and after the comparison. With ids 0xE0, 0xBD, 0xE1,
    // kind 0 and a2 = 1, the first entry compares 0, the second is skipped, the third compares 1,
    // and index 2 is selected.
    if (seen++ == ctx.gpr[reg::a2]) {
      object->selected = static_cast<std::int32_t>(i);
      psmf_trace(ctx, name, 0);
      return;
    }
  }
  psmf_trace(ctx, name, kPsmfErrorNoStream);
}

void get_current_stream_number(Runtime&, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfGetCurrentStreamNumber";
  PsmfObject* object = find_psmf(ctx, name);
  if (!object) return;
  psmf_note_unverified(name);
  // The result is the index in the whole table, the same value scePsmfSpecifyStream takes, not the
  // number within the kind.
  psmf_trace(ctx, name, object->selected < 0 ? kPsmfErrorNoStream : static_cast<std::uint32_t>(object->selected));
}

void get_current_stream_type(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfGetCurrentStreamType";
  PsmfObject* object = find_psmf(ctx, name);
  if (!object) return;
  if (!selection_valid(*object)) {
    psmf_trace(ctx, name, kPsmfErrorNoStream);
    return;
  }
  const PsmfStream& stream = object->header.streams[static_cast<std::size_t>(object->selected)];
  GuestMemory& memory = runtime.memory();
  const std::uint32_t kind_out = ctx.gpr[reg::a1];
  const std::uint32_t number_out = ctx.gpr[reg::a2];
  // Both addresses are checked before either is written, so a bad second address cannot leave the
  // first word changed. It also means the two store_out calls below cannot fail.
  if ((kind_out != 0 && !memory.valid(kind_out, 4)) || (number_out != 0 && !memory.valid(number_out, 4))) {
    psmf_trace(ctx, name, kPsmfErrorBadAddress);
    return;
  }
  store_out(memory, kind_out, static_cast<std::uint32_t>(psmf_stream_kind(stream)));
  store_out(memory, number_out, static_cast<std::uint32_t>(psmf_stream_number(stream)));
  psmf_trace(ctx, name, 0);
}

// The selected entry when it is valid and of one of the kinds; otherwise the
// call has been ended with its error.
const PsmfStream* selected_of_kind(AllegrexContext& ctx, const char* name, const PsmfObject& object, int kind_a,
                                   int kind_b) {
  if (!selection_valid(object)) {
    psmf_trace(ctx, name, kPsmfErrorNoStream);
    return nullptr;
  }
  const PsmfStream& stream = object.header.streams[static_cast<std::size_t>(object.selected)];
  const int kind = psmf_stream_kind(stream);
  // A caller that accepts a single kind passes it twice, as get_video_info does with 0 and 0.
  if (kind != kind_a && kind != kind_b) {
    psmf_trace(ctx, name, kPsmfErrorWrongKind);
    return nullptr;
  }
  return &stream;
}

// Writes the two words of an information record at a1 (nothing for 0).
void write_info(Runtime& runtime, AllegrexContext& ctx, const char* name, std::uint32_t first, std::uint32_t second) {
  const std::uint32_t out = ctx.gpr[reg::a1];
  GuestMemory& memory = runtime.memory();
  if (out != 0) {
    // Checked as one 8-byte range, so the record is written whole or not at all.
    if (!memory.valid(out, 8)) {
      psmf_trace(ctx, name, kPsmfErrorBadAddress);
      return;
    }
    memory.store32(out, first);
    memory.store32(out + 4, second);
  }
  psmf_trace(ctx, name, 0);
}

void get_video_info(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfGetVideoInfo";
  PsmfObject* object = find_psmf(ctx, name);
  if (!object) return;
  const PsmfStream* stream = selected_of_kind(ctx, name, *object, 0, 0);
  if (!stream) return;
  // The table holds sizes in units of 16 pixels: 30 and 17 become 480 and 272.
  write_info(runtime, ctx, name, stream->info0 * 16u, stream->info1 * 16u);
}

void get_audio_info(Runtime& runtime, AllegrexContext& ctx) {
  constexpr const char* name = "scePsmfGetAudioInfo";
  PsmfObject* object = find_psmf(ctx, name);
  if (!object) return;
  psmf_note_unverified(name);
  const PsmfStream* stream = selected_of_kind(ctx, name, *object, 1, 2);
  if (!stream) return;
  // Rate code 2 is the one turned into a rate; other codes are reported as 0. The channel
  // configuration goes out as it stands in the table.
  write_info(runtime, ctx, name, stream->info0, stream->info1 == 2 ? 44100u : 0u);
}

using HeaderGetter = std::uint32_t (*)(const PsmfHeader&);

// Builds the handler for getters that differ only in name and field. The value goes to the guest
// word at a1 and the return value is the status, unlike get_version, which returns its value
// directly. The lambda keeps name as a bare pointer, so the string must outlive the handler, as
// the literals in register_psmf do.
HleHandler header_getter(const char* name, HeaderGetter getter) {
  return [name, getter](Runtime& runtime, AllegrexContext& ctx) {
    PsmfObject* object = find_psmf(ctx, name);
    if (!object) return;
    psmf_note_unverified(name);
    if (!store_out(runtime.memory(), ctx.gpr[reg::a1], getter(object->header))) {
      psmf_trace(ctx, name, kPsmfErrorBadAddress);
      return;
    }
    psmf_trace(ctx, name, 0);
  };
}

}  // namespace

std::map<std::uint32_t, PsmfObject>& psmf_objects() {
  static std::map<std::uint32_t, PsmfObject> objects;
  return objects;
}

// Destroys the objects, so a pointer from find_psmf must not be kept across this call.
void reset_psmf_state() {
  psmf_objects().clear();
  noted_names().clear();
}

PsmfObject* find_psmf(AllegrexContext& ctx, const char* name) {
  auto& objects = psmf_objects();
  auto it = objects.find(ctx.gpr[reg::a0]);
  if (it == objects.end()) {
    psmf_trace(ctx, name, kPsmfErrorNoObject);
    return nullptr;
  }
  // Points into a map node: adding other objects does not move it, but a new scePsmfSetPsmf on the
  // same address changes what it shows.
  return &it->second;
}

// Each handler path ends here exactly once, directly or through a helper, because this call hands
// the result to the guest even when tracing is off. Three argument registers are printed whether
// or not the function uses them.
void psmf_trace(AllegrexContext& ctx, const char* name, std::uint32_t result) {
  if (mpeg_trace_enabled()) {
    std::cerr << "[psmf] " << name << '(' << hex_u32(ctx.gpr[reg::a0]) << ", " << hex_u32(ctx.gpr[reg::a1]) << ", "
              << hex_u32(ctx.gpr[reg::a2]) << ") -> " << hex_u32(result) << '\n';
  }
  tandril::Kernel::instance().set_return(ctx, result);
}

void psmf_note_unverified(const std::string& name) {
  // insert tells whether the name was new, so the test and the marking are one step.
  if (noted_names().insert(name).second) {
    std::cerr << "[psmf] " << name << " (UNVERIFIED: no game traced yet)\n";
  }
}

std::uint32_t psmf_header_size(const PsmfHeader& header) { return header.header_size; }
std::uint32_t psmf_stream_size(const PsmfHeader& header) { return header.stream_size; }
std::uint32_t psmf_presentation_start_time(const PsmfHeader& header) {
  // The header time has 48 bits and the guest word 32, so the low 32 bits are what the game gets.
  return static_cast<std::uint32_t>(header.presentation_start);
}
std::uint32_t psmf_presentation_end_time(const PsmfHeader& header) {
  return static_cast<std::uint32_t>(header.presentation_end);
}

}  // namespace velmora::movie

namespace velmora {

void register_psmf(tandril::HleRegistrar& registrar) {
  using namespace movie;
  constexpr const char* kModule = "scePsmf";
  registrar.bind(kModule, "scePsmfSetPsmf", set_psmf);
  registrar.bind(kModule, "scePsmfVerifyPsmf", verify_psmf);
  registrar.bind(kModule, "scePsmfGetPsmfVersion", get_version);
  registrar.bind(kModule, "scePsmfGetNumberOfStreams", get_number_of_streams);
  registrar.bind(kModule, "scePsmfGetNumberOfSpecificStreams", get_number_of_specific_streams);
  registrar.bind(kModule, "scePsmfSpecifyStream", specify_stream);
  registrar.bind(kModule, "scePsmfSpecifyStreamWithStreamType", specify_with_type);
  registrar.bind(kModule, "scePsmfSpecifyStreamWithStreamTypeNumber", specify_with_type_number);
  registrar.bind(kModule, "scePsmfGetCurrentStreamNumber", get_current_stream_number);
  registrar.bind(kModule, "scePsmfGetCurrentStreamType", get_current_stream_type);
  registrar.bind(kModule, "scePsmfGetVideoInfo", get_video_info);
  registrar.bind(kModule, "scePsmfGetAudioInfo", get_audio_info);
  // The name appears twice, once for the binding and once for the trace line and note, so both
  // must be changed together.
  registrar.bind(kModule, "scePsmfGetHeaderSize", header_getter("scePsmfGetHeaderSize", psmf_header_size));
  registrar.bind(kModule, "scePsmfGetStreamSize", header_getter("scePsmfGetStreamSize", psmf_stream_size));
  registrar.bind(kModule, "scePsmfGetPresentationStartTime",
                 header_getter("scePsmfGetPresentationStartTime", psmf_presentation_start_time));
  registrar.bind(kModule, "scePsmfGetPresentationEndTime",
                 header_getter("scePsmfGetPresentationEndTime", psmf_presentation_end_time));
}

}  // namespace velmora
