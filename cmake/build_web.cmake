# Runs at build time: installs the front end's packages when they are missing, builds it, and writes the
# assembler file and the table that embed its output. With PREBUILT, DIST_DIR is a bundle another build
# folder made, and only the table is written.
include(${CMAKE_CURRENT_LIST_DIR}/npm_build.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

if(NOT PREBUILT)
  file(REMOVE_RECURSE ${DIST_DIR})
  npm_build(build ${DIST_DIR} "the web front end")
endif()

file(GLOB_RECURSE files RELATIVE ${DIST_DIR} ${DIST_DIR}/*)
list(SORT files)
set(blobs "")
set(decl "")
set(rows "")
set(i 0)
foreach(f IN LISTS files)
  zentravo_incbin(blobs zentravo_web_${i} "${DIST_DIR}/${f}" SECTION zentravo_web TRAILING_NUL)
  string(APPEND decl "extern \"C\" const unsigned char zentravo_web_${i}[];\nextern \"C\" const unsigned char zentravo_web_${i}_end[];\n")
  string(APPEND rows "    {\"/${f}\", {reinterpret_cast<const char*>(zentravo_web_${i}), static_cast<std::size_t>(zentravo_web_${i}_end - zentravo_web_${i})}},\n")
  math(EXPR i "${i} + 1")
endforeach()
zentravo_assembly(asm "the web front end's files, linked in as read-only data." "${blobs}")
file(WRITE ${GEN_DIR}/web_assets.S.tmp "${asm}")
file(WRITE ${GEN_DIR}/web_assets.cpp.tmp "// Generated: the table of the embedded web front end, sorted by path.
#include \"platform/desktop/embedded_assets.hpp\"

${decl}
namespace zentravo::platform {

std::span<const EmbeddedAsset> embedded_assets() {
  static const EmbeddedAsset table[] = {
${rows}  };
  return table;
}

}  // namespace zentravo::platform
")
file(RENAME ${GEN_DIR}/web_assets.S.tmp ${GEN_DIR}/web_assets.S)
file(RENAME ${GEN_DIR}/web_assets.cpp.tmp ${GEN_DIR}/web_assets.cpp)
