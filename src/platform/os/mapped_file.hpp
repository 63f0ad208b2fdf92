#pragma once
// A file's bytes seen through a read-only shared mapping. The pages stay the file's own: the kernel reads
// them in as they are touched and may drop them again under memory pressure, so even a file of gigabytes
// is looked at whole without being copied into the process's memory.
//
// Thread affinity: any thread; the view is valid while the mapping lives. The file must not shrink while
// it is mapped (a page past its new end faults), so map only files this process alone writes.
#include <cstddef>
#include <string_view>

#include "platform/os/sys.hpp"

namespace zentravo::platform {

class ReadOnlyMapping {
 public:
  // Maps all of the open file `fd` as it is now; the descriptor stays the caller's. An empty file gives an
  // empty view and no mapping.
  static SysResult<ReadOnlyMapping> of(int fd);

  ReadOnlyMapping(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping& operator=(ReadOnlyMapping&& other) noexcept;
  ReadOnlyMapping(const ReadOnlyMapping&) = delete;
  ReadOnlyMapping& operator=(const ReadOnlyMapping&) = delete;
  ~ReadOnlyMapping();

  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

 private:
  ReadOnlyMapping(void* address, std::size_t size) : address_(address), size_(size) {}
  void release();

  void* address_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zentravo::platform
