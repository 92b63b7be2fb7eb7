# wagerin_runtime_name_table(OUTPUT <file.cpp> DESCRIPTORS <extension.xml>...)
#
# Generates, at build time, a C++ source that defines the program's name table
# `wagerinRuntimeNameTable`: the initializer and finalizer that each extension
# descriptor names, mapped to the functions of those names. Add the output to
# the program's sources and link the extensions' libraries; a name that no
# linked library defines fails the link. A relative OUTPUT is taken in the
# current binary directory, relative DESCRIPTORS in the current source
# directory.
function(wagerin_runtime_name_table)
  cmake_parse_arguments(NT "" "OUTPUT" "DESCRIPTORS" ${ARGN})
  if(NOT NT_OUTPUT OR NOT NT_DESCRIPTORS)
    message(FATAL_ERROR "wagerin_runtime_name_table needs OUTPUT and DESCRIPTORS")
  endif()
  get_filename_component(output "${NT_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(descriptors "")
  foreach(descriptor IN LISTS NT_DESCRIPTORS)
    get_filename_component(path "${descriptor}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND descriptors "${path}")
  endforeach()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND wagerin-runtime-package "${output}" ${descriptors}
    DEPENDS wagerin-runtime-package ${descriptors}
    COMMENT "Writing the runtime name table ${NT_OUTPUT}"
    VERBATIM)
endfunction()
