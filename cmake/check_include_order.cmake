# Fails when a source file includes a header of a subsystem above its own. Run as
#   cmake -DSOURCE_DIR=<repo>/src -P check_include_order.cmake
# Subsystems depend in one direction only: a folder may include headers of its own subsystem (sub-folders
# included) and those of lower ranks. The helper modes stand on the OS layer alone, below everything only
# the desktop loads; the hook bridge and the supervisor share a rank and stay apart, and both stand on the
# watchdog's folder (process identity, the lease protocol). The terminal commands stand above the device
# link, whose state they read.
set(layers
  "common:0"
  "platform/os:1"
  "terminals/watchdog:2"
  "terminals/hook_bridge:3"
  "terminals/supervisor:3"
  "platform/desktop:4"
  "terminals/runtime:5"
  "backend:6"
  "device_link:7"
  "commands:8"
  "shell:9"
  ".:10")

# The subsystem a folder belongs to (the longest listed folder it lies in) and its rank; none for a folder
# outside the order.
function(layer_of folder out_name out_rank)
  set(best_name "")
  set(best_rank "")
  foreach(entry IN LISTS layers)
    string(REPLACE ":" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 rank)
    string(LENGTH "${name}" length)
    string(LENGTH "${best_name}" best_length)
    if((folder STREQUAL name OR folder MATCHES "^${name}/") AND NOT name STREQUAL "." AND length GREATER best_length)
      set(best_name "${name}")
      set(best_rank ${rank})
    elseif(folder STREQUAL "." AND name STREQUAL ".")
      set(best_name "${name}")
      set(best_rank ${rank})
    endif()
  endforeach()
  set(${out_name} "${best_name}" PARENT_SCOPE)
  set(${out_rank} "${best_rank}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp")
set(violations "")
foreach(source IN LISTS sources)
  get_filename_component(folder "${source}" DIRECTORY)
  if(folder STREQUAL "")
    set(folder ".")
  endif()
  layer_of("${folder}" own_layer own_rank)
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
    layer_of("${header_folder}" header_layer header_rank)
    if(header_layer STREQUAL own_layer)
      continue()
    endif()
    if(header_rank STREQUAL "")
      string(APPEND violations "  ${source}: includes \"${header}\" from a folder outside the subsystem order\n")
    elseif(header_rank GREATER own_rank)
      string(APPEND violations
        "  ${source}: includes \"${header}\": ${header_layer} stands above ${own_layer}, which may not use it\n")
    elseif(header_rank EQUAL own_rank)
      string(APPEND violations
        "  ${source}: includes \"${header}\": ${header_layer} is a neighbour of ${own_layer} at the same rank\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes against the subsystem order:\n${violations}")
endif()
message(STATUS "include order: ${CMAKE_CURRENT_LIST_FILE} found no include against the order")
