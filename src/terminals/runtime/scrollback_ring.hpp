#pragma once
// The newest output of a terminal, bounded to 1 MiB: older bytes fall out as new ones arrive.
#include <cstddef>
#include <string>
#include <string_view>

namespace zentravo::terminals {

class ScrollbackRing {
 public:
  static constexpr std::size_t kCapacity = 1024 * 1024;

  void append(std::string_view bytes);
  // The kept bytes, oldest first.
  std::string contents() const;
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear();

 private:
  std::string buffer_;  // grows up to kCapacity, then wraps
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zentravo::terminals
