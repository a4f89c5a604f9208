# farrow_library(<folder> [EXCLUDE file...])
# Builds the static library farrow_<folder> from every .cpp in the folder; a
# folder below another one ("ge/bridge") gives farrow_ge_bridge.
function(farrow_library folder)
  string(REPLACE "/" "_" name ${folder})
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${folder}/${ex})
  endforeach()
  if(NOT sources)
    # A folder without code yet still gives a library, so links stay uniform.
    set(stub ${CMAKE_BINARY_DIR}/empty/${name}_empty.cpp)
    file(WRITE ${stub} "// ${folder} has no sources yet\n")
    set(sources ${stub})
  endif()
  add_library(farrow_${name} STATIC ${sources})
  target_include_directories(farrow_${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
endfunction()
