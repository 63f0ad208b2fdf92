# Shared by the build-time scripts that build from the web folder (build_web.cmake, build_bridge.cmake),
# which are given NPM and WEB_DIR; web.cmake runs them one at a time.

# Runs the web folder's package script SCRIPT with its output in OUT_DIR (emptied first), installing the
# packages first when a clean clone has none; fails naming WHAT did not build.
function(npm_build script out_dir what)
  if(NOT EXISTS ${WEB_DIR}/node_modules/.package-lock.json)
    execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "npm ci failed in ${WEB_DIR}")
    endif()
  endif()
  execute_process(COMMAND ${NPM} run ${script} -- --outDir ${out_dir} --emptyOutDir
    WORKING_DIRECTORY ${WEB_DIR} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} did not build")
  endif()
endfunction()
