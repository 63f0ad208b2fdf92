#pragma once
// Owns one handle of a C library (a GObject, a GError, a libcurl easy handle or header list, an OpenSSL
// key, a folder listing) and gives it back once, through the library's own release function. Every such
// handle the system holds is one of these, so none is freed by hand on some paths and forgotten on others.
//
// Thread affinity: that of the handle it holds.
#include <utility>

namespace zentravo {

template <class T, auto Release>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  // Takes over a handle the caller already owns (a `_new` result, a `(transfer full)` return).
  explicit UniqueHandle(T* owned) : ptr_(owned) {}
  UniqueHandle(UniqueHandle&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.ptr_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // Gives up ownership without releasing: the caller has handed the handle on.
  [[nodiscard]] T* release() { return std::exchange(ptr_, nullptr); }
  void reset(T* owned = nullptr) {
    if (T* old = std::exchange(ptr_, owned)) Release(old);
  }
  // For a call that hands out a new handle through a pointer argument (a `GError**`): what is held is
  // released first, so nothing leaks when the same holder is filled twice.
  T** out() {
    reset();
    return &ptr_;
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace zentravo
