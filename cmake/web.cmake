# The web front end is built by Vite into the build tree and every file of its output is linked into the
# executable through `.incbin`, so the desktop serves its page without reading any file at run time.
find_program(NPM_EXECUTABLE npm REQUIRED)

set(ZENTRAVO_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
set(ZENTRAVO_WEB_DIST ${PROJECT_BINARY_DIR}/web-dist)
set(ZENTRAVO_GEN_DIR ${PROJECT_BINARY_DIR}/generated)
file(GLOB ZENTRAVO_WEB_TOP CONFIGURE_DEPENDS ${ZENTRAVO_WEB_DIR}/*.html ${ZENTRAVO_WEB_DIR}/*.json ${ZENTRAVO_WEB_DIR}/*.js ${ZENTRAVO_WEB_DIR}/*.ts ${ZENTRAVO_WEB_DIR}/*.cjs ${ZENTRAVO_WEB_DIR}/*.mjs)
file(GLOB_RECURSE ZENTRAVO_WEB_INPUTS CONFIGURE_DEPENDS
  ${ZENTRAVO_WEB_DIR}/src/*
  ${ZENTRAVO_WEB_DIR}/public/*)
list(APPEND ZENTRAVO_WEB_INPUTS ${ZENTRAVO_WEB_TOP})

set(ZENTRAVO_ASSET_SOURCES ${ZENTRAVO_GEN_DIR}/web_assets.S ${ZENTRAVO_GEN_DIR}/web_assets.cpp)
add_custom_command(
  OUTPUT ${ZENTRAVO_ASSET_SOURCES}
  COMMAND ${CMAKE_COMMAND}
    -DNPM=${NPM_EXECUTABLE} -DWEB_DIR=${ZENTRAVO_WEB_DIR} -DDIST_DIR=${ZENTRAVO_WEB_DIST}
    -DGEN_DIR=${ZENTRAVO_GEN_DIR}
    -P ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
  DEPENDS ${ZENTRAVO_WEB_INPUTS} ${PROJECT_SOURCE_DIR}/cmake/build_web.cmake
  COMMENT "Building the web front end and its asset table"
  VERBATIM)
add_custom_target(zentravo_web DEPENDS ${ZENTRAVO_ASSET_SOURCES})
set_source_files_properties(${ZENTRAVO_ASSET_SOURCES} PROPERTIES GENERATED TRUE)
set_source_files_properties(${ZENTRAVO_GEN_DIR}/web_assets.S PROPERTIES
  OBJECT_DEPENDS "${ZENTRAVO_GEN_DIR}/web_assets.cpp")
