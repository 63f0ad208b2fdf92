#include "platform/os/embedded_module.hpp"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/os_error.hpp"
#include "common/result.hpp"
#include "platform/os/unique_fd.hpp"

namespace zentravo::platform {

namespace {

constexpr const char* kMemoryFileName = "zentravo-desktop-module";
// A kernel set to make memory files non-executable by default (vm.memfd_noexec) loads this one only when
// it asks to stay executable; a kernel older than that setting refuses the flag, and the file is created
// without it. (The C library's headers may not name the flag yet.)
constexpr unsigned kMemoryFileExecutable = 0x0010U;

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
  UniqueFd file(::memfd_create(kMemoryFileName, MFD_CLOEXEC | kMemoryFileExecutable));
  if (!file && errno == EINVAL) file.reset(::memfd_create(kMemoryFileName, MFD_CLOEXEC));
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
  ignore_result(file.release(), "the descriptor stays open for as long as the module is loaded");
  return reinterpret_cast<ModuleEntry>(symbol);
}

}  // namespace zentravo::platform
