/*
 * Bounds terminal output to its newest 1 MiB, growing a string up to that size and then
 * overwriting it byte by byte. Reading starts at the oldest byte and wraps to the front. It takes
 * no lock, so callers must serialise access.
 */
#include "terminals/runtime/scrollback_ring.hpp"

#include <algorithm>

namespace zentravo::terminals {

void ScrollbackRing::append(std::string_view bytes) {
  if (bytes.size() >= kCapacity) {
    buffer_.assign(bytes.substr(bytes.size() - kCapacity));
    start_ = 0;
    size_ = kCapacity;
    return;
  }
  if (buffer_.size() < kCapacity && start_ == 0 && size_ == buffer_.size()) {
    // Still filling: append in place until the buffer reaches its bound.
    const std::size_t room = kCapacity - buffer_.size();
    const std::size_t now = std::min(room, bytes.size());
    buffer_.append(bytes.substr(0, now));
    size_ = buffer_.size();
    bytes.remove_prefix(now);
    if (bytes.empty()) return;
  }
  // Full: overwrite the oldest bytes.
  for (char c : bytes) {
    // When full, this index equals start_: at 1048575 the last slot is overwritten and start_
    // wraps to 0.
    buffer_[(start_ + size_) % kCapacity] = c;
    if (size_ == kCapacity) {
      start_ = (start_ + 1) % kCapacity;
    } else {
      ++size_;
    }
  }
}

std::string ScrollbackRing::contents() const {
  std::string out;
  out.reserve(size_);
  if (size_ == 0) return out;
  const std::size_t first = std::min(size_, buffer_.size() - start_);
  out.append(buffer_, start_, first);
  out.append(buffer_, 0, size_ - first);
  return out;
}

void ScrollbackRing::clear() {
  buffer_.clear();
  // Filling in place requires start_ to be 0 again.
  start_ = 0;
  size_ = 0;
}

}  // namespace zentravo::terminals
