# The web front end is built by Vite into the build tree and every file of its output is linked into the
# executable through `.incbin`, so the desktop serves its page without reading any file at run time.
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
find_program(NPM_EXECUTABLE npm REQUIRED)

set(ZENTRAVO_WEB_BUNDLE "" CACHE PATH
  "A web front end another build folder has built (its web-dist) to embed as it is, rather than building it again")

set(ZENTRAVO_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(ZENTRAVO_WEB_DIST ${PROJECT_BINARY_DIR}/web-dist)
set(ZENTRAVO_GEN_DIR ${PROJECT_BINARY_DIR}/generated)
file(GLOB ZENTRAVO_WEB_TOP CONFIGURE_DEPENDS ${ZENTRAVO_WEB_DIR}/*.html ${ZENTRAVO_WEB_DIR}/*.json ${ZENTRAVO_WEB_DIR}/*.js ${ZENTRAVO_WEB_DIR}/*.ts ${ZENTRAVO_WEB_DIR}/*.cjs ${ZENTRAVO_WEB_DIR}/*.mjs)
file(GLOB_RECURSE ZENTRAVO_WEB_INPUTS CONFIGURE_DEPENDS
  ${ZENTRAVO_WEB_DIR}/src/*
  ${ZENTRAVO_WEB_DIR}/public/*)
list(APPEND ZENTRAVO_WEB_INPUTS ${ZENTRAVO_WEB_TOP})
if(ZENTRAVO_WEB_BUNDLE)
  if(NOT EXISTS ${ZENTRAVO_WEB_BUNDLE}/index.html)
    message(FATAL_ERROR "ZENTRAVO_WEB_BUNDLE: ${ZENTRAVO_WEB_BUNDLE} holds no built web front end (no index.html)")
  endif()
  # Vite names every file after its content, so the page that loads them changes whenever any of them does.
  set(ZENTRAVO_WEB_DIST ${ZENTRAVO_WEB_BUNDLE})
  set(ZENTRAVO_WEB_INPUTS ${ZENTRAVO_WEB_BUNDLE}/index.html)
endif()

# The two npm builds below share the web folder and its packages: one at a time, so that a clean clone's
# package install runs once and no build reads the packages while another installs them.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS zentravo_npm=1)

set(ZENTRAVO_ASSET_SOURCES ${ZENTRAVO_GEN_DIR}/web_assets.S ${ZENTRAVO_GEN_DIR}/web_assets.cpp)
add_custom_command(
  OUTPUT ${ZENTRAVO_ASSET_SOURCES}
  COMMAND ${CMAKE_COMMAND}
    -DNPM=${NPM_EXECUTABLE} -DWEB_DIR=${ZENTRAVO_WEB_DIR} -DDIST_DIR=${ZENTRAVO_WEB_DIST}
    -DGEN_DIR=${ZENTRAVO_GEN_DIR} -DPREBUILT=${ZENTRAVO_WEB_BUNDLE}
    -P ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
  DEPENDS ${ZENTRAVO_WEB_INPUTS} ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
    ${PROJECT_SOURCE_DIR}/cmake/npm_build.cmake ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
  COMMENT "Building the web front end and its asset table"
  JOB_POOL zentravo_npm
  VERBATIM)
set_source_files_properties(${ZENTRAVO_ASSET_SOURCES} PROPERTIES GENERATED TRUE)
set_source_files_properties(${ZENTRAVO_GEN_DIR}/web_assets.S PROPERTIES
  OBJECT_DEPENDS "${ZENTRAVO_GEN_DIR}/web_assets.cpp")

# The page bridge (web/src/bridge), injected into every load of the page before the page's own scripts:
# built on its own into one classic script and linked in through `.incbin` like the page's files. It is
# built even beside a prebuilt bundle, since the desktop fills in its markers and no bundle carries it.
set(ZENTRAVO_BRIDGE_SCRIPT ${ZENTRAVO_GEN_DIR}/bridge_script.js)
file(GLOB_RECURSE ZENTRAVO_BRIDGE_INPUTS CONFIGURE_DEPENDS ${ZENTRAVO_WEB_DIR}/src/bridge/*)
list(FILTER ZENTRAVO_BRIDGE_INPUTS EXCLUDE REGEX "\\.test\\.ts$")
add_custom_command(
  OUTPUT ${ZENTRAVO_BRIDGE_SCRIPT}
  COMMAND ${CMAKE_COMMAND}
    -DNPM=${NPM_EXECUTABLE} -DWEB_DIR=${ZENTRAVO_WEB_DIR} -DSTAGE_DIR=${PROJECT_BINARY_DIR}/web-bridge
    -DOUTPUT=${ZENTRAVO_BRIDGE_SCRIPT}
    -P ${PROJECT_SOURCE_DIR}/cmake/build_bridge.cmake
  DEPENDS ${ZENTRAVO_BRIDGE_INPUTS} ${ZENTRAVO_WEB_DIR}/bridge.config.ts ${ZENTRAVO_WEB_DIR}/package.json
    ${PROJECT_SOURCE_DIR}/cmake/build_bridge.cmake ${PROJECT_SOURCE_DIR}/cmake/npm_build.cmake
  COMMENT "Building the page bridge"
  JOB_POOL zentravo_npm
  VERBATIM)
zentravo_embed_file(${ZENTRAVO_GEN_DIR}/bridge_script.S
  "the page bridge with its markers, linked in as read-only data." zentravo_bridge_script
  ${ZENTRAVO_BRIDGE_SCRIPT} TRAILING_NUL)

add_custom_target(zentravo_web DEPENDS ${ZENTRAVO_ASSET_SOURCES} ${ZENTRAVO_BRIDGE_SCRIPT})
list(APPEND ZENTRAVO_ASSET_SOURCES ${ZENTRAVO_GEN_DIR}/bridge_script.S)
