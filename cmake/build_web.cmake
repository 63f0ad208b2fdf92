# Runs at build time: installs the front end's packages when they are missing, builds it, and writes the
# assembler file and the table that embed its output. With PREBUILT, DIST_DIR is a bundle another build
# folder made, and only the table is written.
if(NOT PREBUILT)
  if(NOT EXISTS ${WEB_DIR}/node_modules/.package-lock.json)
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
    endif()
  endif()
  file(REMOVE_RECURSE ${DIST_DIR})
  execute_process(COMMAND ${NPM} run build -- --outDir ${DIST_DIR} --emptyOutDir
    WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the web front end did not build")
  endif()
endif()

file(GLOB_RECURSE files RELATIVE ${DIST_DIR} ${DIST_DIR}/*)
list(SORT files)
set(asm "# Generated: the web front end's files, linked in as read-only data.\n")
set(decl "")
set(rows "")
set(i 0)
foreach(f IN LISTS files)
  string(APPEND asm ".section .rodata.zentravo_web,\"a\"\n.balign 16\n.global zentravo_web_${i}\n")
  string(APPEND asm "zentravo_web_${i}:\n.incbin \"${DIST_DIR}/${f}\"\n.global zentravo_web_${i}_end\nzentravo_web_${i}_end:\n.byte 0\n")
  string(APPEND decl "extern \"C\" const unsigned char zentravo_web_${i}[];\nextern \"C\" const unsigned char zentravo_web_${i}_end[];\n")
  string(APPEND rows "    {\"/${f}\", {reinterpret_cast<const char*>(zentravo_web_${i}), static_cast<std::size_t>(zentravo_web_${i}_end - zentravo_web_${i})}},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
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
