# cmake -DINPUT=<nids.csv> -DOUTPUT=<nid_list.cpp> -P GenerateNidList.cmake
#
# Turns the NID list (one "module,name,nid" row per line, an optional header
# row "module,name,nid", blank lines and lines starting with '#' ignored) into
# a C++ array served by tandril::generated_nid_rows(), keeping the file order.
if(NOT INPUT OR NOT OUTPUT)
  message(FATAL_ERROR "GenerateNidList.cmake needs -DINPUT=<csv> and -DOUTPUT=<cpp>")
endif()

file(STRINGS "${INPUT}" lines ENCODING UTF-8)
set(body "")
set(count 0)
set(line_number 0)
foreach(line IN LISTS lines)
  math(EXPR line_number "${line_number} + 1")
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(line_number EQUAL 1 AND line STREQUAL "module,name,nid")
    continue()
  endif()
  if(NOT line MATCHES "^([A-Za-z0-9_]+),([A-Za-z0-9_]+),0[xX]([0-9A-Fa-f]+)$")
    message(FATAL_ERROR "${INPUT}:${line_number}: expected module,name,0xNID but found \"${line}\"")
  endif()
  set(module "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(digits "${CMAKE_MATCH_3}")
  string(LENGTH "${digits}" digit_count)
  if(NOT digit_count EQUAL 8)
    message(FATAL_ERROR "${INPUT}:${line_number}: the NID of ${module},${name} must have eight hex digits")
  endif()
  string(TOUPPER "${digits}" digits)
  string(APPEND body "    {\"${module}\", 0x${digits}u, \"${name}\"},\n")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT} holds no rows")
endif()

set(text "// Generated from configs/nids.csv by cmake/GenerateNidList.cmake. Do not edit.\n")
string(APPEND text "#include \"core/nid_names.h\"\n\nnamespace tandril {\n\nnamespace {\n\n")
string(APPEND text "constexpr NidListRow kGeneratedRows[${count}] = {\n${body}};\n\n}  // namespace\n\n")
string(APPEND text "std::span<const NidListRow> generated_nid_rows() { return kGeneratedRows; }\n\n")
string(APPEND text "}  // namespace tandril\n")

# Rewrite only on change so an unchanged list does not rebuild the library.
file(WRITE "${OUTPUT}.tmp" "${text}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
