#pragma once
// Errors travel as values: one owned text, the system's own wording. `Result<T>` is the return type of
// every fallible operation at a module edge.
#include <boost/system/result.hpp>

#include <stdexcept>
#include <string>
#include <utility>

namespace zentravo {

// Built only through `fail`: an error constructible from a plain string would make a `Result<std::string>`
// unable to tell a returned value from a returned error.
struct Error {
  struct Tag {};
  Error() = default;
  Error(Tag, std::string t) : text(std::move(t)) {}
  std::string text;
};

// Only reached when a caller asks for the value of a failed result: a programming error.
[[noreturn]] inline void throw_exception_from_error(Error const& e, boost::source_location const&) {
  throw std::logic_error("value of a failed result: " + e.text);
}

template <class T = void>
using Result = boost::system::result<T, Error>;

inline Error fail(std::string text) { return Error(Error::Tag{}, std::move(text)); }

}  // namespace zentravo
