#pragma once

#include <filesystem>

namespace tandril {
class HleRegistrar;
}

namespace velmora {

// sceLibFont.
void register_font(tandril::HleRegistrar& registrar);
// The sceUtility dialogs and savedata, working under the memory-stick root.
void register_utility(tandril::HleRegistrar& registrar, const std::filesystem::path& memory_stick_root);

}  // namespace velmora
