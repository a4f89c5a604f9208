# The renderer's shaders (shaders/*.vert, *.frag), compiled by glslc to
# SPIR-V 1.0 and embedded in farrow_gpu. Each module comes out twice: as a
# .spv file (for spirv-val, run under CTest) and as a C initialiser list
# (generated/shaders/<module>.inc) that gpu/shader_modules.cpp includes.
find_program(FARROW_GLSLC glslc)
if(NOT FARROW_GLSLC)
  message(FATAL_ERROR "glslc was not found; it comes with Debian's glslc package (scripts/setup.sh installs it).")
endif()
find_program(FARROW_SPIRV_VAL spirv-val)

set(FARROW_SHADER_DIR ${CMAKE_SOURCE_DIR}/shaders)
set(FARROW_SHADER_OUT ${CMAKE_BINARY_DIR}/generated/shaders)
file(MAKE_DIRECTORY ${FARROW_SHADER_OUT})
file(GLOB FARROW_SHADER_INCLUDES CONFIGURE_DEPENDS ${FARROW_SHADER_DIR}/*.glsl)
set(FARROW_SHADER_MODULES "")

# farrow_shader(<module> <source> [glslc arguments...])
function(farrow_shader module source)
  set(spv ${FARROW_SHADER_OUT}/${module}.spv)
  set(inc ${FARROW_SHADER_OUT}/${module}.inc)
  add_custom_command(
    OUTPUT ${spv} ${inc}
    COMMAND ${FARROW_GLSLC} --target-env=vulkan1.0 ${ARGN} -o ${spv} ${FARROW_SHADER_DIR}/${source}
    COMMAND ${FARROW_GLSLC} --target-env=vulkan1.0 -mfmt=c ${ARGN} -o ${inc} ${FARROW_SHADER_DIR}/${source}
    DEPENDS ${FARROW_SHADER_DIR}/${source} ${FARROW_SHADER_INCLUDES}
    COMMENT "Compiling the shader ${module}"
    VERBATIM)
  set(FARROW_SHADER_OUTPUTS ${FARROW_SHADER_OUTPUTS} ${spv} ${inc} PARENT_SCOPE)
  set(FARROW_SHADER_MODULES ${FARROW_SHADER_MODULES} ${module} PARENT_SCOPE)
endfunction()

farrow_shader(cpu_vertex cpu_vertex.vert)
farrow_shader(vertex_decode vertex_decode.vert)
farrow_shader(vertex_decode_check vertex_decode.vert -DCHECK_OUT)
farrow_shader(draw_fragment draw.frag)
farrow_shader(level_vertex level.vert)
farrow_shader(level_fragment level.frag)
farrow_shader(upright_vertex upright.vert)
farrow_shader(upright_fragment upright.frag)

# The shaders are a target of their own, which waits for nothing: were they
# sources of farrow_gpu, they would wait for the libraries it links, and so
# would every object of the renderer.
add_custom_target(farrow_shaders DEPENDS ${FARROW_SHADER_OUTPUTS})
add_dependencies(farrow_gpu farrow_shaders)
