#include "platform/embedded_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace zentravo::platform {

namespace {

Result<void> write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the desktop module to memory: " + os_error_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::string loader_error() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

}  // namespace

Result<ModuleEntry> load_embedded_module(std::span<const unsigned char> image, const char* entry) {
  UniqueFd file(::memfd_create("zentravo-desktop-module", MFD_CLOEXEC));
  if (!file) return fail("cannot create the desktop module's memory file: " + os_error_text(errno));
  if (auto written = write_all(file.get(), image); !written) return written.error();
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail("cannot load the desktop module: " + loader_error());
  void* symbol = ::dlsym(module, entry);
  if (symbol == nullptr) {
    const std::string reason = loader_error();
    ::dlclose(module);
    return fail("the desktop module has no entry " + std::string(entry) + ": " + reason);
  }
  // The loader knows a module by its path: were the descriptor closed, its number could be reused for
  // another module, which the loader would then take for this one. It stays open, close-on-exec.
  (void)file.release();
  return reinterpret_cast<ModuleEntry>(symbol);
}

}  // namespace zentravo::platform
