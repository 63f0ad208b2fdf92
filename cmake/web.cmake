# The web front end is built by Vite into the build tree and every file of its output is linked into the
# executable through `.incbin`, so the desktop serves its page without reading any file at run time.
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

set(ZENTRAVO_ASSET_SOURCES ${ZENTRAVO_GEN_DIR}/web_assets.S ${ZENTRAVO_GEN_DIR}/web_assets.cpp)
add_custom_command(
  OUTPUT ${ZENTRAVO_ASSET_SOURCES}
  COMMAND ${CMAKE_COMMAND}
    -DNPM=${NPM_EXECUTABLE} -DWEB_DIR=${ZENTRAVO_WEB_DIR} -DDIST_DIR=${ZENTRAVO_WEB_DIST}
    -DGEN_DIR=${ZENTRAVO_GEN_DIR} -DPREBUILT=${ZENTRAVO_WEB_BUNDLE}
    -P ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
  DEPENDS ${ZENTRAVO_WEB_INPUTS} ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
  COMMENT "Building the web front end and its asset table"
  VERBATIM)
add_custom_target(zentravo_web DEPENDS ${ZENTRAVO_ASSET_SOURCES})
set_source_files_properties(${ZENTRAVO_ASSET_SOURCES} PROPERTIES GENERATED TRUE)
set_source_files_properties(${ZENTRAVO_GEN_DIR}/web_assets.S PROPERTIES
  OBJECT_DEPENDS "${ZENTRAVO_GEN_DIR}/web_assets.cpp")
