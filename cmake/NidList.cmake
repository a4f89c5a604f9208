# The NID list in configs/nids.csv is compiled into farrow_core as
# generated/core/nid_list.cpp, regenerated whenever the list changes.
set(FARROW_NID_CSV ${CMAKE_SOURCE_DIR}/configs/nids.csv)
set(FARROW_NID_LIST_CPP ${CMAKE_BINARY_DIR}/generated/core/nid_list.cpp)
add_custom_command(
  OUTPUT ${FARROW_NID_LIST_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${FARROW_NID_CSV} -DOUTPUT=${FARROW_NID_LIST_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/GenerateNidList.cmake
  DEPENDS ${FARROW_NID_CSV} ${CMAKE_SOURCE_DIR}/cmake/GenerateNidList.cmake
  COMMENT "Generating the NID list from configs/nids.csv"
  VERBATIM)
target_sources(farrow_core PRIVATE ${FARROW_NID_LIST_CPP})
