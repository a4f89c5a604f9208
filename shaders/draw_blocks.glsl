// The blocks the draw shaders share. std140 throughout; every member is a
// 16-byte vector or a 4x4 float matrix, so the renderer's byte images of the
// blocks line up member for member.

// Push constants (128 bytes), vertex and fragment stages.
layout(push_constant, std140) uniform Push {
  mat4 transform;       // model space to clip space (transformed draws)
  vec4 viewport;        // x: texture environment colour (24-bit word, red lowest); y: alpha-test mask 0-255;
                        // z > 0.5: through mode; w: bit 0 fog, bit 1 lighting
  vec4 texture_params;  // x: texture flags; y: texture function; z: alpha reference 0-255; w: alpha function
  vec4 uv_transform;    // xy: texture-coordinate scale; zw: offset
  vec4 view_z;          // the row giving a model-space position's view-space depth
} push;

// Lights and fog (496 bytes), set 1 binding 0, vertex and fragment stages.
layout(set = 1, binding = 0, std140) uniform Environment {
  vec4 ambient;               // global ambient colour, RGBA
  vec4 fog;                   // x: added to the view depth; y: factor
  vec4 fog_color;             // rgb
  vec4 light_position[4];     // xyz position or direction; w > 0.5: light on
  vec4 light_direction[4];    // xyz spot axis; w: type (0 directional, 1 point, 2 spot)
  vec4 light_attenuation[4];  // xyz constant, linear, quadratic; w: kind (0 diffuse, 1 diffuse and specular, 2 powered diffuse)
  vec4 light_spot[4];         // x exponent; y cut-off as a cosine
  vec4 light_ambient[4];
  vec4 light_diffuse[4];
  vec4 light_specular[4];
} env;
