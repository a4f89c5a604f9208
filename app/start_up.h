#pragma once

// What main connects before the boot: the seams through which the lower
// layers reach the settings, the performance counters and the families,
// menu, movie and ad hoc state above them.

namespace velmora {

// The HLE families above the kernel's own, in the boot order: display,
// controller, GE and audio; ATRAC; MPEG; PSMF player; PSMF; the offline
// network answers; infrastructure networking; fonts; utility dialogs with
// savedata; ad hoc play. With the game layer's linked HLE extensions and the
// reset of the layers above the kernel.
void install_boot_services();

// Everything main installs once at start-up, before the boot: the settings'
// queries, the performance counters' pacing report, the framebuffer-texture
// record, fast loading's movie, ad hoc and menu queries, the display bridge's
// settings and UI layer, and the boot services.
void install_start_up_services();

// The UI layer's seams: the display bridge attaches the layer to the renderer
// it makes and reaches the menu through its hooks, and the layer and the menu
// read and write the settings they need (part of
// install_start_up_services; the setup pages, shown before it, install it
// themselves).
void install_ui_services();

// Points the ad hoc module at the network settings (network.adhoc, .server,
// .nickname, .mac, input.name) and lets it save a made-up MAC address; and
// hosting and joining at network.host_port, .adhoc, .server and .recent.
void install_adhoc_settings_services();

// Returns the process-wide state of the layers above the kernel (GE
// processing, the performance counters, the camera-look collector, the
// renderer's game frame period, the display and GE bridge with its
// renderer, the save registry, and the network families) to its start. Every
// boot runs it.
void reset_state_above_kernel();

}  // namespace velmora
