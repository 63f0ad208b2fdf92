#pragma once
// Errors travel as values: one owned text, the system's own wording. `Result<T>` is the return type of
// every fallible operation at a module edge.
#include <boost/system/result.hpp>
#include <cstddef>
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

// Every result type of the system, whatever its error: the compiler refuses a call whose result nobody
// looks at, so an error cannot be dropped by forgetting it. A caller that means to drop one says so with
// `ignore_result`.
template <class T, class E>
class [[nodiscard]] ResultOf : public boost::system::result<T, E> {
 public:
  using boost::system::result<T, E>::result;
};

template <class T = void>
using Result = ResultOf<T, Error>;

inline Error fail(std::string text) {
  return Error(Error::Tag{}, std::move(text));
}

// Why dropping a result loses nothing, written where it is dropped. Only a literal that says something
// is accepted: a reason built at run time, or an empty one, does not compile.
class DropReason {
 public:
  template <std::size_t N>
  consteval DropReason(const char (&)[N]) {
    static_assert(N > 1, "a dropped result needs a reason");
  }
};

// The one way to drop a result on purpose, whatever its type: a `Result`, a status code, a handle given
// up to a new owner. The reason says why nothing is lost by it.
template <class T>
void ignore_result(T&&, DropReason) noexcept {}

}  // namespace zentravo
