# Fails when a source file includes a header of a subsystem above its own. Run as
#   cmake -DSOURCE_DIR=<repo>/src -P check_include_order.cmake
# Subsystems depend in one direction only: a folder may include its own headers and those of lower ranks.
# The hook bridge and the supervisor share a rank and stay apart; both stand on the watchdog's folder
# (process identity, the lease protocol).
set(layers
  "common:0"
  "platform:1"
  "terminals/watchdog:2"
  "terminals/hook_bridge:3"
  "terminals/supervisor:3"
  "terminals/runtime:4"
  "backend:5"
  "device_link:6"
  "terminals/commands:7"
  "shell:8"
  ".:9")

function(layer_of folder out_rank)
  foreach(entry IN LISTS layers)
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 rank)
    if(folder STREQUAL name)
      set(${out_rank} ${rank} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out_rank} "" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
set(violations "")
foreach(source IN LISTS sources)
  get_filename_component(folder "${source}" DIRECTORY)
  if(folder STREQUAL "")
    set(folder ".")
  endif()
  layer_of("${folder}" own_rank)
  if(own_rank STREQUAL "")
    string(APPEND violations "  ${source}: folder '${folder}' has no place in the subsystem order\n")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    get_filename_component(header_folder "${header}" DIRECTORY)
    if(header_folder STREQUAL "")
      set(header_folder ".")
    endif()
    if(header_folder STREQUAL folder)
      continue()
    endif()
    layer_of("${header_folder}" header_rank)
    if(header_rank STREQUAL "")
      string(APPEND violations "  ${source}: includes \"${header}\" from a folder outside the subsystem order\n")
    elseif(header_rank GREATER own_rank)
      string(APPEND violations "  ${source}: includes \"${header}\", a subsystem above its own\n")
    elseif(header_rank EQUAL own_rank)
      string(APPEND violations "  ${source}: includes \"${header}\", a neighbouring subsystem of the same rank\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against the subsystem order:\n${violations}")
endif()
message(STATUS "include order: ${CMAKE_CURRENT_LIST_FILE} found no include against the order")
