// The lighting, material, fog and matrix commands of the GE state switch.
// L commands raise lighting_revision, M commands material_revision, so the
// renderer can tell cheaply whether a draw's lighting changed. Anything the
// switch does not know is counted as an ignored command.

#include "ge/ge_processor.h"
#include "ge/ge_report.h"

namespace velmora::gpu {

namespace {

// A 4x3 upload: value i lands at row i / 3, column i mod 3; the fourth column
// stays (0, 0, 0, 1).
void upload_4x3(float* matrix, std::uint32_t& index, unsigned data) {
  // Values past the twelfth are dropped rather than written beyond the matrix. Value 5, for
  // example, goes to slot 1 * 4 + 2 = 6.
  if (index < 12) {
    matrix[(index / 3) * 4 + index % 3] = ge_float(data);
    // The fixed column is written with every value, so it is right even after a partial upload.
    // For the world matrix, the 1.0 in slot 15 also tells run that the matrices need no identity
    // set-up.
    matrix[3] = 0.0f;
    matrix[7] = 0.0f;
    matrix[11] = 0.0f;
    matrix[15] = 1.0f;
  }
  // The index keeps rising past the end, so surplus values do not wrap round to the first row. The
  // matching index command sets it back.
  ++index;
}

}  // namespace

// Reached from the default of set_state. A revision rises with each command of its group, even one
// that writes the value already held: an equal revision means no such command came in between,
// while a higher one does not prove a difference.
void GeProcessor::set_lighting_state(unsigned command, unsigned data) {
  switch (command) {
    // Enables: neither revision.
    case 0x17:
      // Code that compares the revisions alone would miss a change of this flag or of fog_enabled,
      // so both have to be compared separately.
      lighting_enabled = data & 1;
      break;
    case 0x1F:
      fog_enabled = data & 1;
      break;

    // Material (M).
    case 0x51:
      lighting.reverse_normals = data & 1;
      ++material_revision;
      break;
    case 0x53:
      lighting.material_update = data & 7;
      ++material_revision;
      break;
    case 0x54:
      lighting.material_emissive = data & 0xFFFFFF;
      ++material_revision;
      break;
    case 0x55:
      // Colour and alpha arrive in separate commands, and each keeps the other's bits: 0x332211 on
      // a start value of 0xFFFFFFFF gives 0xFF332211.
      material_ambient = (material_ambient & 0xFF000000) | (data & 0xFFFFFF);
      ++material_revision;
      break;
    case 0x56:
      lighting.material_diffuse = data & 0xFFFFFF;
      ++material_revision;
      break;
    case 0x57:
      lighting.material_specular = data & 0xFFFFFF;
      ++material_revision;
      break;
    case 0x58:
      // Alpha goes into the top byte: data 0x80 turns 0xFF332211 into 0x80332211.
      material_ambient = (material_ambient & 0x00FFFFFF) | ((data & 0xFF) << 24);
      ++material_revision;
      break;
    case 0x5B:
      lighting.specular_power = ge_float(data);
      ++material_revision;
      break;
    case 0x5E:
      lighting.light_mode = data & 1;
      ++material_revision;
      break;

    // Global ambient light and fog (L).
    case 0x5C:
      lighting.ambient_colour = data & 0xFFFFFF;
      ++lighting_revision;
      break;
    case 0x5D:
      lighting.ambient_alpha = data & 0xFF;
      ++lighting_revision;
      break;
    case 0xCD:
      // The fog values are stored outside the lighting struct but still raise its revision, so one
      // comparison covers them too.
      fog_end = ge_float(data);
      ++lighting_revision;
      break;
    case 0xCE:
      fog_slope = ge_float(data);
      ++lighting_revision;
      break;
    case 0xCF:
      fog_colour = data & 0xFFFFFF;
      ++lighting_revision;
      break;

    // The four lights (L).
    case 0x18:
    case 0x19:
    case 0x1A:
    case 0x1B:
      // The four command numbers are consecutive, so the distance from the first is the light's
      // index: 0x1A is light 2.
      lighting.lights[command - 0x18].enabled = data & 1;
      ++lighting_revision;
      break;
    case 0x5F:
    case 0x60:
    case 0x61:
    case 0x62:
      // Data 0x000102 gives kind 2 and type 1.
      lighting.lights[command - 0x5F].kind = data & 3;
      lighting.lights[command - 0x5F].type = (data >> 8) & 3;
      ++lighting_revision;
      break;
    case 0x63:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0x68:
    case 0x69:
    case 0x6A:
    case 0x6B:
    case 0x6C:
    case 0x6D:
    case 0x6E: {
      // Twelve consecutive commands cover four lights with three components each: 0x68 gives i =
      // 5, which is light 1, component 2. The case labels keep i below 12 and so both indices in
      // range.
      const unsigned i = command - 0x63;
      lighting.lights[i / 3].position[i % 3] = ge_float(data);
      ++lighting_revision;
      break;
    }
    case 0x6F:
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x77:
    case 0x78:
    case 0x79:
    case 0x7A: {
      // The same layout as the positions: 0x75 gives i = 6, which is light 2, component 0.
      const unsigned i = command - 0x6F;
      lighting.lights[i / 3].direction[i % 3] = ge_float(data);
      ++lighting_revision;
      break;
    }
    case 0x7B:
    case 0x7C:
    case 0x7D:
    case 0x7E:
    case 0x7F:
    case 0x80:
    case 0x81:
    case 0x82:
    case 0x83:
    case 0x84:
    case 0x85:
    case 0x86: {
      const unsigned i = command - 0x7B;
      lighting.lights[i / 3].attenuation[i % 3] = ge_float(data);
      ++lighting_revision;
      break;
    }
    case 0x87:
    case 0x88:
    case 0x89:
    case 0x8A:
      lighting.lights[command - 0x87].spot_exponent = ge_float(data);
      ++lighting_revision;
      break;
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0x8E:
      lighting.lights[command - 0x8B].spot_cutoff = ge_float(data);
      ++lighting_revision;
      break;
    case 0x8F:
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x94:
    case 0x95:
    case 0x96:
    case 0x97:
    case 0x98:
    case 0x99:
    case 0x9A: {
      const unsigned i = command - 0x8F;
      Light& light = lighting.lights[i / 3];
      // The order of this array must match the command order within a light: 0x93 gives i = 4, the
      // diffuse colour of light 1.
      std::uint32_t* colours[3] = {&light.ambient, &light.diffuse, &light.specular};
      *colours[i % 3] = data & 0xFFFFFF;
      ++lighting_revision;
      break;
    }

    // Matrices: no revision.
    case 0x2A:
      bone_index = data & 0x7F;
      break;
    case 0x2B:
      // The index command accepts up to 127 but there are 96 floats, so the test guards the array.
      // Values are stored without a fourth column: index 12 is the first value of the second bone.
      if (bone_index < 96) bones[bone_index] = ge_float(data);
      ++bone_index;
      break;
    case 0x3A:
      // Four bits allow 12 to 15 as well; upload_4x3 writes nothing from there on.
      world_index = data & 0xF;
      break;
    case 0x3B:
      upload_4x3(world, world_index, data);
      break;
    case 0x3C:
      view_index = data & 0xF;
      break;
    case 0x3D:
      upload_4x3(view, view_index, data);
      break;
    case 0x3E:
      projection_index = data & 0xF;
      break;
    case 0x3F:
      // Unlike the other three, this matrix receives all 16 values from the list, so no column is
      // filled in.
      if (projection_index < 16) projection[projection_index] = ge_float(data);
      ++projection_index;
      break;
    case 0x40:
      texgen_index = data & 0xF;
      break;
    case 0x41:
      upload_4x3(texgen, texgen_index, data);
      break;

    default:
      // The end of the line for numbers neither switch knows; the data goes along so that the
      // report can show the first one seen.
      count_ignored_ge_command(command, data);
      break;
  }
}

}  // namespace velmora::gpu
