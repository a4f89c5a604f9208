#pragma once

// scePsmf: the game hands over the header of a PSMF movie held in guest
// memory and asks about its streams. One PsmfObject per guest object
// address; nothing is decoded. Emulation thread only; nothing is locked.

#include <cstdint>
#include <map>
#include <string>

#include "core/context.h"
#include "media/psmf_header.h"

namespace tandril {
class HleRegistrar;
}

namespace velmora::movie {

inline constexpr std::uint32_t kPsmfErrorNoObject = 0x80615001;
inline constexpr std::uint32_t kPsmfErrorNoStream = 0x80615025;
inline constexpr std::uint32_t kPsmfErrorWrongKind = 0x80615100;
inline constexpr std::uint32_t kPsmfErrorNotPsmf = 0x80615501;
// A guest record outside guest memory.
inline constexpr std::uint32_t kPsmfErrorBadAddress = 0x800200D2;

struct PsmfObject {
  PsmfHeader header;
  std::int32_t selected = -1;  // index into the stream table; -1 when none
};

// Objects by guest object address; entries live until reset_psmf_state.
std::map<std::uint32_t, PsmfObject>& psmf_objects();
// Drops every object and the names already noted: the state of a new process.
void reset_psmf_state();

// The object of a0, or null after ending the call with 0x80615001.
PsmfObject* find_psmf(tandril::AllegrexContext& ctx, const char* name);
// Ends a handler: with FARROW_TRACE_MPEG set, one line "[psmf] name(a0, a1,
// a2) -> result" on standard error; then the result goes to the game.
void psmf_trace(tandril::AllegrexContext& ctx, const char* name, std::uint32_t result);
// The first time a name comes, "[psmf] name (UNVERIFIED: no game traced yet)".
void psmf_note_unverified(const std::string& name);

// The four header getters.
std::uint32_t psmf_header_size(const PsmfHeader& header);
std::uint32_t psmf_stream_size(const PsmfHeader& header);
std::uint32_t psmf_presentation_start_time(const PsmfHeader& header);
std::uint32_t psmf_presentation_end_time(const PsmfHeader& header);

}  // namespace velmora::movie
