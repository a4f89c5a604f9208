# What a CTest entry that stands for entries left unregistered runs (cmake -P):
# a tool they need was missing when the build was configured. Under the test
# command (FARROW_TESTS_NEED_TOOLS set, scripts/test.sh) it fails, naming the
# Debian package; elsewhere it says the entries did not run (CTest counts it
# as skipped) and adds a line to the file named by FARROW_TESTS_NOT_RUN_FILE,
# as a test program's skipped case does (support/test_main.cpp).
#
# cmake -DWHAT=<tool> "-DPACKAGES=<package> [<package>...]" -DENTRIES=<text> -P missing_tool.cmake

# "<what> is missing: install Debian's package <p>", as
# support/required_tools.h words it.
separate_arguments(PACKAGES UNIX_COMMAND "${PACKAGES}")
list(LENGTH PACKAGES count)
set(text "${WHAT} is missing: install Debian's package")
if(count GREATER 1)
  string(APPEND text "s")
endif()
set(index 0)
foreach(package IN LISTS PACKAGES)
  math(EXPR index "${index} + 1")
  if(index EQUAL 1)
    string(APPEND text " ${package}")
  elseif(index EQUAL count)
    string(APPEND text " and ${package}")
  else()
    string(APPEND text ", ${package}")
  endif()
endforeach()
set(line "${ENTRIES} were not registered: ${text}")

if(NOT "$ENV{FARROW_TESTS_NEED_TOOLS}" STREQUAL "" AND NOT "$ENV{FARROW_TESTS_NEED_TOOLS}" STREQUAL "0")
  # The line itself unwrapped, then the failure.
  message(NOTICE "${line}")
  message(FATAL_ERROR "the test command needs every tool (scripts/setup.sh installs them)")
endif()
if(NOT "$ENV{FARROW_TESTS_NOT_RUN_FILE}" STREQUAL "")
  file(APPEND "$ENV{FARROW_TESTS_NOT_RUN_FILE}" "${line}\n")
endif()
message(STATUS "not run: ${line}")
