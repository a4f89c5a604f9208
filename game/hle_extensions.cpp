#include "game/hle_extensions.h"

namespace farrow {

namespace {

const tandril::HleExtensionModule kLinkedModules[] = {
    {"farrow", "Farrow HLE", "0.1", "MIT", &install},
};

}  // namespace

std::span<const tandril::HleExtensionModule> linked_hle_extensions() { return kLinkedModules; }

// The fill-ins and wrappers of the game layer are not appended yet.
void install(tandril::hle_extension::Registry&) {}

}  // namespace farrow
