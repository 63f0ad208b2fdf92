# The desktop's part as a shared object embedded in the executable. The hook, supervisor and watchdog modes
# run on every tool call of an agent and beside every terminal, so the executable itself links only what
# they need (the C and C++ runtimes, the crypto library); the window, the web view, the HTTP client and the
# TLS stack come in through the module, which only the desktop mode loads. The product stays one file:
# agents and supervisors are given the executable's path, and an update replaces that one file.

# Exactly the helpers' objects, nothing else: a helper object that reaches a desktop symbol (ours or a
# library's) leaves it undefined and the executable fails to link.
add_library(zentravo_helpers STATIC $<TARGET_OBJECTS:zentravo_helper_objects>)
target_include_directories(zentravo_helpers PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(zentravo_helpers INTERFACE OpenSSL::Crypto Threads::Threads)

# Its one exported symbol is the entry; every other symbol stays inside the module, so nothing in it is
# bound to the executable's own copies of the shared code.
add_library(zentravo_desktop_module SHARED ${PROJECT_SOURCE_DIR}/src/desktop_module.cpp
  $<TARGET_OBJECTS:zentravo_helper_objects> ${ZENTRAVO_DESKTOP_OBJECTS})
target_link_libraries(zentravo_desktop_module PRIVATE zentravo_settings)
target_link_options(zentravo_desktop_module PRIVATE
  -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/desktop_module.map -Wl,--no-undefined -Wl,--as-needed)
set_target_properties(zentravo_desktop_module PROPERTIES
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/desktop_module.map)

set(ZENTRAVO_MODULE_IMAGE ${PROJECT_BINARY_DIR}/generated/desktop_module.so)
add_custom_command(
  OUTPUT ${ZENTRAVO_MODULE_IMAGE}
  COMMAND ${CMAKE_OBJCOPY} --strip-debug $<TARGET_FILE:zentravo_desktop_module> ${ZENTRAVO_MODULE_IMAGE}
  DEPENDS zentravo_desktop_module
  COMMENT "Stripping the desktop module of its debug information"
  VERBATIM)
add_custom_target(zentravo_desktop_module_image DEPENDS ${ZENTRAVO_MODULE_IMAGE})

include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
zentravo_embed_file(${PROJECT_BINARY_DIR}/generated/desktop_module_image.S
  "the desktop module's bytes, linked into the executable as read-only data." zentravo_desktop_module
  ${ZENTRAVO_MODULE_IMAGE} ALIGN 64)

add_executable(zentravo-desktop ${PROJECT_SOURCE_DIR}/src/main.cpp
  ${PROJECT_BINARY_DIR}/generated/desktop_module_image.S)
target_link_libraries(zentravo-desktop PRIVATE zentravo_helpers)
target_link_options(zentravo-desktop PRIVATE -Wl,--as-needed)
add_dependencies(zentravo-desktop zentravo_desktop_module_image)
