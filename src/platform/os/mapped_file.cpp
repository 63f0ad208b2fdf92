/*
 * Maps a whole file read-only and unmaps it when the owning object goes away. `of` takes the
 * length from fstat, and a move hands over address and length together, so one object at a time
 * holds the mapping and munmap runs once for it.
 */
#include "platform/os/mapped_file.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "common/result.hpp"

namespace zentravo::platform {

SysResult<ReadOnlyMapping> ReadOnlyMapping::of(int fd) {
  auto info = sys::fstat(fd);
  if (!info) return info.error();
  // mmap refuses a length of zero, so an empty file has to be answered before it.
  if (info->size == 0) return ReadOnlyMapping(nullptr, 0);
  if (info->size > std::numeric_limits<std::size_t>::max()) return SysError{"mmap", EFBIG};
  const auto size = static_cast<std::size_t>(info->size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) return SysError{"mmap", errno};
  ignore_result(::madvise(address, size, MADV_SEQUENTIAL),
                "a hint that the bytes are read once from start to end; reading works without it");
  return ReadOnlyMapping(address, size);
}

ReadOnlyMapping::ReadOnlyMapping(ReadOnlyMapping&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ReadOnlyMapping& ReadOnlyMapping::operator=(ReadOnlyMapping&& other) noexcept {
  if (this != &other) {
    // The mapping held so far goes first, since overwriting its address would leak it.
    release();
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ReadOnlyMapping::~ReadOnlyMapping() {
  release();
}

void ReadOnlyMapping::release() {
  if (address_ != nullptr) ::munmap(address_, size_);
  address_ = nullptr;
  size_ = 0;
}

}  // namespace zentravo::platform
