#pragma once

#include <string>

namespace velmora {

// Environment switches of the program, named by their own upper-case name
// ("GAME_DIR"); the full variable name carries the game profile's prefix
// ("FARROW_GAME_DIR"). Every call reads the environment afresh.

// The value of the switch, or null when it is not set; an empty value is an
// empty string. The text belongs to the environment.
const char* env_value(const char* name);

// True when the switch is set with any value, the empty one included.
bool env_is_set(const char* name);

// The full variable name, for messages.
std::string env_name(const char* name);

// The prefix every switch name above begins with; the text must live for the
// process. Installing the game profile sets its prefix here. Reading a switch
// while no prefix is set throws Error.
void set_env_prefix(const char* prefix);

}  // namespace velmora
