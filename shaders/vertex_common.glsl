// What every draw vertex shader does once it has a vertex: texture
// coordinates, through-mode placement, lighting and fog, clip position.
// Included after the inputs are declared.

#include "draw_blocks.glsl"

// The object of a lit draw (144 bytes), set 1 binding 1, vertex stage.
layout(set = 1, binding = 1, std140) uniform Object {
  mat4 world;              // model to world
  vec4 flags;              // y > 0.5: the vertices carry a colour; w: material-colour mask (1 ambient, 2 diffuse, 4 specular)
  vec4 emissive;           // rgb emissive; w specular power
  vec4 material_ambient;   // rgba
  vec4 material_diffuse;   // rgb; w > 0.5: separate specular
  vec4 material_specular;  // rgb; w > 0.5: reverse the normals
} obj;

layout(location = 0) out vec2 frag_texcoord;
layout(location = 1) out vec4 frag_color;
layout(location = 2) out vec3 frag_specular;
layout(location = 3) out float frag_fog;
layout(location = 4) flat out vec4 frag_uv_rect;

// x to the power y, with 0 to a power above 0 giving 0 and anything to the
// power 0 giving 1 (pow leaves both undefined).
float power_of(float x, float y) {
  if (y == 0.0) return 1.0;
  return x <= 0.0 ? 0.0 : pow(x, y);
}

vec3 normalise_or_z(vec3 v) {
  float len = length(v);
  return len > 0.0 ? v / len : vec3(0.0, 0.0, 1.0);
}

// The GE's lighting of one vertex: sets frag_color and frag_specular.
void light_vertex(vec3 position, vec3 in_normal, vec4 in_color) {
  bool vertex_colour = obj.flags.y > 0.5;
  int mask = int(round(obj.flags.w));
  vec4 ambient_material = (vertex_colour && (mask & 1) != 0) ? in_color : obj.material_ambient;
  vec3 diffuse_material = (vertex_colour && (mask & 2) != 0) ? in_color.rgb : obj.material_diffuse.rgb;
  vec3 specular_material = (vertex_colour && (mask & 4) != 0) ? in_color.rgb : obj.material_specular.rgb;
  float power = obj.emissive.w;

  vec3 world_position = (obj.world * vec4(position, 1.0)).xyz;
  vec3 normal = normalise_or_z(mat3(obj.world) * in_normal);
  if (obj.material_specular.w > 0.5) normal = -normal;

  vec3 sum = obj.emissive.rgb + env.ambient.rgb * ambient_material.rgb;
  vec3 specular_sum = vec3(0.0);
  for (int i = 0; i < 4; ++i) {
    if (env.light_position[i].w < 0.5) continue;
    int type = int(round(env.light_direction[i].w));
    int kind = int(round(env.light_attenuation[i].w));
    vec3 to_light = env.light_position[i].xyz;
    float scale = 1.0;
    if (type != 0) {
      to_light = env.light_position[i].xyz - world_position;
      float d = length(to_light);
      vec3 k = env.light_attenuation[i].xyz;
      scale = clamp(1.0 / max(k.x + k.y * d + k.z * d * d, 1e-20), 0.0, 1.0);
    }
    to_light = normalise_or_z(to_light);
    if (type == 2) {
      vec3 axis = normalise_or_z(env.light_direction[i].xyz);
      float a = dot(axis, -to_light);
      scale *= a >= env.light_spot[i].y ? power_of(max(a, 0.0), env.light_spot[i].x) : 0.0;
    }
    float n_dot_l = dot(normal, to_light);
    float diffuse = max(n_dot_l, 0.0);
    if (kind == 2) diffuse = power_of(diffuse, power);
    sum += (env.light_ambient[i].rgb * ambient_material.rgb + env.light_diffuse[i].rgb * diffuse_material * diffuse) *
           scale;
    if (kind == 1 && n_dot_l >= 0.0) {
      vec3 half_vector = normalise_or_z(to_light + vec3(0.0, 0.0, 1.0));
      specular_sum +=
          env.light_specular[i].rgb * specular_material * power_of(max(dot(normal, half_vector), 0.0), power) * scale;
    }
  }

  float alpha = env.ambient.a * ambient_material.a;
  if (obj.material_diffuse.w > 0.5) {
    frag_color = clamp(vec4(sum, alpha), 0.0, 1.0);
    frag_specular = clamp(specular_sum, 0.0, 1.0);
  } else {
    frag_color = clamp(vec4(sum + specular_sum, alpha), 0.0, 1.0);
    frag_specular = vec3(0.0);
  }
}

// The rest of a vertex shader once the vertex is known.
void emit_vertex(vec4 position, vec2 texcoord, vec4 color, vec3 normal) {
  vec2 scale = push.uv_transform.xy;
  vec2 offset = push.uv_transform.zw;
  frag_texcoord = texcoord * scale + offset;
  frag_color = color;
  frag_specular = vec3(0.0);
  frag_fog = 1.0;
  frag_uv_rect = vec4(-1e30, -1e30, 1e30, 1e30);

  if (push.viewport.z > 0.5) {
    // Through mode: pixel coordinates; the clamp rectangle rides in the
    // normal and the fourth position component.
    frag_uv_rect = vec4(normal.xy * scale + offset, vec2(normal.z, position.w) * scale + offset);
    // The PSP's 480x272 screen grid.
    gl_Position = vec4(position.x / 480.0 * 2.0 - 1.0, position.y / 272.0 * 2.0 - 1.0,
                       clamp(position.z / 65535.0, 0.0, 1.0), 1.0);
    return;
  }

  int switches = int(round(push.viewport.w));
  if ((switches & 2) != 0) light_vertex(position.xyz, normal, color);
  if ((switches & 1) != 0) frag_fog = (dot(push.view_z, vec4(position.xyz, 1.0)) + env.fog.x) * env.fog.y;
  vec4 clip = push.transform * vec4(position.xyz, 1.0);
  clip.z = (clip.z + clip.w) * 0.5;
  gl_Position = clip;
}
