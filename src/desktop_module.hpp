#pragma once
// The desktop module: the desktop's part of the executable, built as a shared object that the executable
// carries inside itself and loads only in desktop mode (see platform/os/embedded_module.hpp).

// The module's one exported symbol. Runs the desktop; the arguments are the process's own.
extern "C" int zentravo_desktop_main(int argc, char** argv);

namespace zentravo {

inline constexpr const char* kDesktopModuleEntry = "zentravo_desktop_main";

}  // namespace zentravo
