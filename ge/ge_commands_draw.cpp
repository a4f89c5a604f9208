// Drawing commands: a primitive decodes its vertices into the draw record and
// hands it to the draw callback; a patch is tessellated first.

#include "ge/draw_prim.h"
#include "ge/ge_processor.h"
#include "ge/patches.h"

namespace velmora::gpu {

void GeProcessor::draw_prim(tandril::GuestMemory& memory, unsigned data) {
  if (primitive_recorder) {
    primitive_recorder(0x04, data);
    return;
  }
  draw_primitive(*this, draw, memory, data);
}

void GeProcessor::draw_patch(tandril::GuestMemory& memory, unsigned command, unsigned data) {
  if (primitive_recorder) {
    primitive_recorder(command, data);
    return;
  }
  draw_patch_command(*this, draw, memory, command, data);
}

}  // namespace velmora::gpu
