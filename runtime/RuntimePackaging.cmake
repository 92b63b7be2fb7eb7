# Packaging an app for the script runtime: the name table a host program
# links in, and the app bundle the host runs. Used inside this tree and, once
# installed, through find_package(Wagerin).

# The tool that writes name tables: built here, or the installed one.
function(_wagerin_runtime_package_tool out)
  if(TARGET wagerin-runtime-package)
    set(${out} wagerin-runtime-package PARENT_SCOPE)
  elseif(TARGET Wagerin::runtime-package)
    set(${out} Wagerin::runtime-package PARENT_SCOPE)
  else()
    message(FATAL_ERROR "No wagerin-runtime-package: build it here or find_package(Wagerin)")
  endif()
endfunction()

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
  _wagerin_runtime_package_tool(tool)
  get_filename_component(output "${NT_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(descriptors "")
  foreach(descriptor IN LISTS NT_DESCRIPTORS)
    get_filename_component(path "${descriptor}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND descriptors "${path}")
  endforeach()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${tool} "${output}" ${descriptors}
    DEPENDS ${tool} ${descriptors}
    COMMENT "Writing the runtime name table ${NT_OUTPUT}"
    VERBATIM)
endfunction()

# wagerin_app_bundle(<target> OUTPUT <bundle dir> DESCRIPTOR <application.xml>
#                    [CONTENT <file>...] [EXTENSIONS <extension.xml>...])
#
# Adds a target, built by default, that lays out an app bundle for the
# runtime's host: the app descriptor as application.xml and the CONTENT
# files at the top, each extension descriptor as
# extensions/<its id>/extension.xml, and the client library's resources as
# Wagerin.bundle (from WAGERIN_BUNDLE_DIR). Relative paths are taken as in
# wagerin_runtime_name_table; the SDK's own extension descriptor is
# WAGERIN_EXTENSION_DESCRIPTOR.
function(wagerin_app_bundle target)
  cmake_parse_arguments(AB "" "OUTPUT;DESCRIPTOR" "CONTENT;EXTENSIONS" ${ARGN})
  if(NOT AB_OUTPUT OR NOT AB_DESCRIPTOR)
    message(FATAL_ERROR "wagerin_app_bundle needs OUTPUT and DESCRIPTOR")
  endif()
  if(NOT WAGERIN_BUNDLE_DIR OR NOT IS_DIRECTORY "${WAGERIN_BUNDLE_DIR}")
    message(FATAL_ERROR "wagerin_app_bundle: WAGERIN_BUNDLE_DIR names no Wagerin.bundle")
  endif()
  get_filename_component(bundle "${AB_OUTPUT}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  get_filename_component(descriptor "${AB_DESCRIPTOR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(inputs "${descriptor}")
  set(commands
    COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${descriptor}" "${bundle}/application.xml")
  foreach(file IN LISTS AB_CONTENT)
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND inputs "${path}")
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different "${path}" "${bundle}/")
  endforeach()
  foreach(file IN LISTS AB_EXTENSIONS)
    get_filename_component(path "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    # The folder is named by the descriptor's id, read when configuring.
    file(STRINGS "${path}" id_line REGEX "<id>[^<]*</id>" LIMIT_COUNT 1)
    if(NOT id_line MATCHES "<id>[ \t]*([^< \t]+)[ \t]*</id>")
      message(FATAL_ERROR "wagerin_app_bundle: ${path} names no extension id")
    endif()
    set(id "${CMAKE_MATCH_1}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    list(APPEND inputs "${path}")
    list(APPEND commands
      COMMAND ${CMAKE_COMMAND} -E make_directory "${bundle}/extensions/${id}"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different "${path}" "${bundle}/extensions/${id}/extension.xml")
  endforeach()
  list(APPEND commands
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${WAGERIN_BUNDLE_DIR}" "${bundle}/Wagerin.bundle")
  add_custom_target(${target} ALL ${commands} DEPENDS ${inputs} VERBATIM)
endfunction()
