#include "desktop_module.hpp"

#include "shell/desktop_app.hpp"

// The desktop reads its launch arguments from the process itself, as a restarted desktop must.
extern "C" int zentravo_desktop_main(int, char**) {
  return zentravo::shell::run_desktop_app();
}
