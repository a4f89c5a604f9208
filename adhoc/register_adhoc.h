#pragma once

namespace tandril {
class HleRegistrar;
}

namespace velmora::adhoc {

// The ad hoc families: net, control, PDP, PTP, discovery and network
// configuration.
void register_adhoc(tandril::HleRegistrar& registrar);

// Whether the game has initialised the ad hoc or the ad hoc control library.
bool adhoc_in_use();
// Whether this instance hosts a session or the client link is in one.
bool adhoc_session_active();

}  // namespace velmora::adhoc
