#pragma once
// Owns one reference to a GObject and drops it once. Thread affinity: that of the object it holds.
#include <glib-object.h>

#include "common/unique_handle.hpp"

namespace zentravo::platform {

// Constructed from a reference the caller already owns (a `_new` result or a `(transfer full)` return).
template <class T>
using GobjectPtr = UniqueHandle<T, g_object_unref>;

}  // namespace zentravo::platform
