#pragma once
// Owns one reference to a GObject, or one text or error GLib handed over, and gives it back once.
// Thread affinity: that of the object it holds.
#include <glib-object.h>

#include "common/unique_handle.hpp"

namespace zentravo::platform {

// Constructed from a reference the caller already owns (a `_new` result or a `(transfer full)` return).
template <class T>
using GobjectPtr = UniqueHandle<T, g_object_unref>;

// A text GLib hands over for the caller to free, and a reported error.
using GlibText = UniqueHandle<char, g_free>;
using GlibError = UniqueHandle<GError, g_error_free>;

}  // namespace zentravo::platform
