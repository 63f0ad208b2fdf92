#pragma once
// The newest output of a terminal, bounded to 1 MiB: older bytes fall out as new ones arrive; and the
// output sequence, the count of chunks the terminal has produced, which travels with the ring.
//
// Thread affinity: any thread; a ring and its sequence are guarded by whoever owns the pair (a session's
// output lock, the records' lock for a kept output).
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace zentravo::terminals {

class ScrollbackRing {
 public:
  static constexpr std::size_t kCapacity = 1024 * 1024;

  // Reserves the whole bound at once, so a live terminal never reallocates while it fills.
  ScrollbackRing();
  // Holds the newest kCapacity bytes of `bytes`, with no room reserved beyond them: stored outputs of
  // stopped terminals are many and rarely grow.
  static ScrollbackRing from_bytes(std::string bytes);

  void append(std::string_view bytes);
  // The kept bytes, oldest first.
  std::string contents() const;
  // The same bytes in place, as the older piece and the newer one (either may be empty); valid until
  // the ring changes.
  std::array<std::string_view, 2> pieces() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

 private:
  struct NoReserve {};
  explicit ScrollbackRing(NoReserve) {}

  // Either filling (start_ == 0, size_ == buffer_.size() <= kCapacity) or full and wrapping
  // (buffer_.size() == size_ == kCapacity, the oldest byte at start_).
  std::string buffer_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// A ring and its output sequence: a live session's pair under its output lock, or a stored output.
struct OutputState {
  ScrollbackRing ring;
  std::uint64_t output_sequence = 0;
};

inline constexpr std::uint64_t kMaxOutputSequence = std::numeric_limits<std::uint64_t>::max();

// The sequence the next chunk receives: one more, held at 2^64 - 1 rather than wrapping to 0, since a
// wrapped sequence would make every later chunk look older than the ones before it.
constexpr std::uint64_t next_output_sequence(std::uint64_t sequence) {
  return sequence == kMaxOutputSequence ? sequence : sequence + 1;
}

// Counts the chunk (also an empty one) and keeps the newest 1 MiB; returns the chunk's sequence.
std::uint64_t append_scrollback(OutputState& output, std::string_view chunk);

// A copy whose memory is exactly its bytes.
ScrollbackRing clone_scrollback_ring(const ScrollbackRing& ring);

}  // namespace zentravo::terminals
