/*
 * Keeps the newest 1 MiB of output in one string that first grows, then is overwritten in a
 * circle. Appends move the start index once the string is full, and reads join the part from that
 * index to the part before it. Callers must serialise access, since nothing here locks.
 */
#include "terminals/runtime/scrollback/scrollback_ring.hpp"

#include <algorithm>
#include <cstring>

namespace zentravo::terminals {

ScrollbackRing::ScrollbackRing() {
  buffer_.reserve(kCapacity);
}

ScrollbackRing ScrollbackRing::from_bytes(std::string bytes) {
  ScrollbackRing ring{NoReserve{}};
  if (bytes.size() > kCapacity) bytes.erase(0, bytes.size() - kCapacity);
  bytes.shrink_to_fit();
  ring.buffer_ = std::move(bytes);
  ring.size_ = ring.buffer_.size();
  return ring;
}

void ScrollbackRing::append(std::string_view bytes) {
  // The chunk alone fills the ring, so its tail replaces everything and the oldest byte is back at
  // index 0.
  if (bytes.size() >= kCapacity) {
    buffer_.assign(bytes.substr(bytes.size() - kCapacity));
    start_ = 0;
    size_ = kCapacity;
    return;
  }
  if (buffer_.size() < kCapacity) {
    const std::size_t now = std::min(kCapacity - buffer_.size(), bytes.size());
    buffer_.append(bytes.substr(0, now));
    size_ = buffer_.size();
    bytes.remove_prefix(now);
    if (bytes.empty()) return;
  }
  // Full: the write position is the oldest byte; overwrite from there, wrapping at most once because
  // fewer than kCapacity bytes remain.
  const std::size_t first = std::min(bytes.size(), kCapacity - start_);
  // With start_ at 1048570, 10 bytes split into 6 at the end and 4 at the front, leaving start_ at
  // 4.
  std::memcpy(buffer_.data() + start_, bytes.data(), first);
  std::memcpy(buffer_.data(), bytes.data() + first, bytes.size() - first);
  start_ = (start_ + bytes.size()) % kCapacity;
}

std::string ScrollbackRing::contents() const {
  const auto [older, newer] = pieces();
  std::string out;
  out.reserve(size_);
  out.append(older);
  out.append(newer);
  return out;
}

std::array<std::string_view, 2> ScrollbackRing::pieces() const {
  if (size_ == 0) return {};
  const std::string_view bytes(buffer_);
  // While filling, start_ is 0, so this covers everything and the second piece is empty.
  const std::size_t first = std::min(size_, buffer_.size() - start_);
  return {bytes.substr(start_, first), bytes.substr(0, size_ - first)};
}

void ScrollbackRing::clear() {
  buffer_.clear();
  start_ = 0;
  size_ = 0;
}

std::uint64_t append_scrollback(OutputState& output, std::string_view chunk) {
  output.output_sequence = next_output_sequence(output.output_sequence);
  output.ring.append(chunk);
  return output.output_sequence;
}

ScrollbackRing clone_scrollback_ring(const ScrollbackRing& ring) {
  // Going through contents() unwraps the bytes, so the copy starts at index 0.
  return ScrollbackRing::from_bytes(ring.contents());
}

}  // namespace zentravo::terminals
