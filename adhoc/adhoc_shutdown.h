#pragma once

namespace velmora::adhoc {

// Stops local discovery, a hosted server and the client link; safe to call
// when none of them runs. main calls it after every run and on every failure.
void adhoc_shutdown();

}  // namespace velmora::adhoc
