// Drawing commands. A primitive or patch reaches the primitive recorder with
// its command and data; the vertex decoder and the draw record replace these
// two functions.

#include "ge/ge_processor.h"

namespace velmora::gpu {

void GeProcessor::draw_prim(tandril::GuestMemory&, unsigned data) {
  if (primitive_recorder) primitive_recorder(0x04, data);
}

void GeProcessor::draw_patch(tandril::GuestMemory&, unsigned command, unsigned data) {
  if (primitive_recorder) primitive_recorder(command, data);
}

}  // namespace velmora::gpu
