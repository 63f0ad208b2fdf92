#pragma once
// Owns one reference to a GObject and drops it once. Thread affinity: that of the object it holds.
#include <glib-object.h>

#include <utility>

namespace zentravo::platform {

template <class T>
class GobjectPtr {
 public:
  GobjectPtr() = default;
  // Takes over a reference the caller already owns (a `_new` result or a `(transfer full)` return).
  explicit GobjectPtr(T* owned) : ptr_(owned) {}
  GobjectPtr(GobjectPtr&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
  GobjectPtr& operator=(GobjectPtr&& o) noexcept {
    if (this != &o) reset(std::exchange(o.ptr_, nullptr));
    return *this;
  }
  GobjectPtr(const GobjectPtr&) = delete;
  GobjectPtr& operator=(const GobjectPtr&) = delete;
  ~GobjectPtr() { reset(); }

  // Adds a reference of its own to a borrowed object.
  static GobjectPtr borrow(T* object) {
    if (object) g_object_ref(object);
    return GobjectPtr(object);
  }

  T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  void reset(T* owned = nullptr) {
    if (ptr_) g_object_unref(ptr_);
    ptr_ = owned;
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace zentravo::platform
