/*
 * Gives commands their common frame: typed reading of a call's named arguments, and running a
 * command's body on one of the app's thread pools. The argument readers look up a key, check its
 * JSON type and return either the value or an error worded for that command and key. The pool
 * functions take over the call, run the body on a pool thread and settle the call's resolver with
 * its result, its error or an exception's text. A call whose body never runs is rejected when its
 * pending record is destroyed.
 */
#include "commands/command_frame.hpp"

#include <limits>

#include "common/json_writer.hpp"

namespace zentravo::commands {

// Commands are written over the runtime's own types and operations.
using namespace terminals;
namespace {

using platform::Json;

// Words a value for the "invalid type" and "invalid value" errors. Scalars show their content, as
// in integer `70000` or boolean `true`; arrays and objects are only named, which keeps the error
// short however large the argument is.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + write_json(v) + "`";
    case Json::value_t::string:
      return "string " + write_json(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Null means that the arguments are not an object or lack the key; a key holding JSON null still
// gives a pointer, so callers must test for that themselves. The pointer leads into `call.args`
// and is good only while the call stays in place and unchanged.
const Json* find_argument(const platform::Invocation& call, std::string_view key) {
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(std::string(key));
  return it == call.args.end() ? nullptr : &*it;
}

// An integer from 0 to `largest`; `kind` names the type in the refusal ("u16", "u64").
Result<std::uint64_t> read_unsigned(const platform::Invocation& call, std::string_view key, const Json& v,
                                    std::uint64_t largest, std::string_view kind) {
  // The library counts unsigned numbers as integers too, so the unsigned test comes first: a value
  // above the signed range would look negative if read as int64. The second half admits
  // non-negative numbers stored as signed.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::uint64_t>();
    // Too large is a wrong value, not a wrong type: 70000 read as u16 exceeds 65535 and is refused
    // as "invalid value".
    if (n > largest) {
      return fail(platform::invalid_args_error(
          call.command, key, "invalid value: " + describe(v) + ", expected " + std::string(kind)));
    }
    return n;
  }
  // Only negative integers are left here. So -1 is an "invalid value", while 1.5 or "1" falls
  // through to "invalid type"; a float is refused even when it is whole, such as 2.0.
  if (v.is_number_integer()) {  // negative
    return fail(platform::invalid_args_error(
        call.command, key, "invalid value: " + describe(v) + ", expected " + std::string(kind)));
  }
  return fail(platform::invalid_args_error(
      call.command, key, "invalid type: " + describe(v) + ", expected " + std::string(kind)));
}

// The narrowing cast loses nothing, as the limit passed to read_unsigned is the largest u16.
Result<std::uint16_t> read_u16(const platform::Invocation& call, std::string_view key, const Json& v) {
  auto n = read_unsigned(call, key, v, std::numeric_limits<std::uint16_t>::max(), "u16");
  if (!n) return n.error();
  return static_cast<std::uint16_t>(*n);
}

}  // namespace

// Turns a null runtime into an error that names the command, so a caller that gets a value can use
// the pointer without testing it.
Result<std::shared_ptr<TerminalRuntime>> get_runtime_argument(const platform::Invocation& call,
                                                              std::shared_ptr<TerminalRuntime> runtime) {
  if (!runtime) return fail(platform::state_not_managed_error("runtime", call.command));
  return runtime;
}

Result<std::string> text_argument(const platform::Invocation& call, std::string_view key) {
  const Json* v = find_argument(call, key);
  if (v == nullptr) return fail(platform::missing_key_error(call.command, key));
  if (!v->is_string()) {
    return fail(platform::invalid_args_error(call.command, key,
                                             "invalid type: " + describe(*v) + ", expected a string"));
  }
  return v->get<std::string>();
}

Result<JsonValue> structured_argument(const platform::Invocation& call, std::string_view key) {
  const Json* v = find_argument(call, key);
  if (v == nullptr) return fail(platform::missing_key_error(call.command, key));
  // Repeats have to be looked up through the call, because a parsed JSON object holds one value
  // per name and no longer shows them. This comes before the value is written out again, since the
  // new text could not reveal them either.
  if (auto repeated = platform::repeated_member_of_argument(call, key)) {
    return fail(platform::invalid_args_error(call.command, key, "duplicate field `" + *repeated + "`"));
  }
  // Writing the value and parsing it again converts the page's JSON type into the JsonValue tree
  // that the strict readers take.
  auto parsed = parse_json(write_json(*v));
  if (!parsed) return fail(platform::invalid_args_error(call.command, key, parsed.error().text));
  return std::move(*parsed);
}

Result<bool> bool_argument(const platform::Invocation& call, std::string_view key) {
  const Json* v = find_argument(call, key);
  if (v == nullptr) return fail(platform::missing_key_error(call.command, key));
  if (!v->is_boolean()) {
    return fail(platform::invalid_args_error(call.command, key,
                                             "invalid type: " + describe(*v) + ", expected a boolean"));
  }
  return v->get<bool>();
}

Result<std::optional<std::string>> optional_text_argument(const platform::Invocation& call,
                                                          std::string_view key) {
  const Json* v = find_argument(call, key);
  // A missing key and an explicit null both mean "not given" and succeed with an empty optional. A
  // value of the wrong type is still an error, not treated as absent.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) {
    return fail(platform::invalid_args_error(call.command, key,
                                             "invalid type: " + describe(*v) + ", expected a string"));
  }
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint16_t> u16_argument(const platform::Invocation& call, std::string_view key) {
  const Json* v = find_argument(call, key);
  if (v == nullptr) return fail(platform::missing_key_error(call.command, key));
  return read_u16(call, key, *v);
}

Result<std::uint64_t> u64_argument(const platform::Invocation& call, std::string_view key) {
  const Json* v = find_argument(call, key);
  if (v == nullptr) return fail(platform::missing_key_error(call.command, key));
  return read_unsigned(call, key, *v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<std::optional<std::uint16_t>> optional_u16_argument(const platform::Invocation& call,
                                                           std::string_view key) {
  const Json* v = find_argument(call, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint16_t>();
  auto n = read_u16(call, key, *v);
  if (!n) return n.error();
  return std::optional<std::uint16_t>(*n);
}

namespace {

// The call while its body waits on the pool. Dropped unrun (the pool was stopped), it still answers.
struct PendingCall {
  platform::Invocation call;
  std::string failure_prefix;
  // Runs after every call, answered or not; the pending() test keeps it from rejecting one that
  // the body's outcome has already settled.
  ~PendingCall() {
    if (call.resolver.pending()) call.resolver.reject(failure_prefix + "the task was cancelled");
  }
};

void run_on_pool(boost::asio::thread_pool& pool, platform::Invocation call,
                 std::function<Result<JsonText>()> body, std::string_view failure_prefix) {
  // Held by unique_ptr so that moving the task around inside the pool moves only the pointer. The
  // record is then destroyed once, and its destructor cannot answer early from a moved-from copy.
  auto pending = std::make_unique<PendingCall>();
  pending->call = std::move(call);
  // Copied because the view may point at text that is gone by the time the task runs.
  pending->failure_prefix = std::string(failure_prefix);
  boost::asio::post(pool, [pending = std::move(pending), body = std::move(body)]() mutable {
    auto& resolver = pending->call.resolver;
    try {
      auto outcome = body();
      // A named bytes member selects the reply that carries raw bytes beside the JSON; with an
      // empty name the JSON goes alone and `bytes` is not looked at.
      if (outcome && !outcome->bytes_member.empty()) {
        resolver.resolve_json_bytes(std::move(outcome->json), outcome->bytes_member,
                                    std::move(outcome->bytes), outcome->bytes_at);
      } else if (outcome) {
        resolver.resolve_json(std::move(outcome->json));
      } else {
        // An error the body returns is passed on as worded; only exceptions and cancellation get
        // the prefix.
        resolver.reject(outcome.error().text);
      }
    } catch (const std::exception& e) {
      // Exceptions are turned into rejections here because one that escapes a handler on a pool
      // thread would end the process.
      resolver.reject(pending->failure_prefix + e.what());
    } catch (...) {
      resolver.reject(pending->failure_prefix + "the task failed");
    }
  });
}

}  // namespace

void run_on_blocking_pool(platform::Invocation call, std::function<Result<JsonText>()> body,
                          std::string_view failure_prefix) {
  // The pool is fetched before the call is moved: within one argument list the order of evaluation
  // is not fixed, and `call.app` might be read after the move.
  auto& pool = call.app->blocking_pool();
  run_on_pool(pool, std::move(call), std::move(body), failure_prefix);
}

void run_on_network_pool(platform::Invocation call, std::function<Result<JsonText>()> body,
                         std::string_view failure_prefix) {
  auto& pool = call.app->network_pool();
  run_on_pool(pool, std::move(call), std::move(body), failure_prefix);
}

void run_on_update_pool(platform::Invocation call, std::function<Result<JsonText>()> body,
                        std::string_view failure_prefix) {
  // As with the other pools, the reference is taken while `call` still holds its app.
  auto& pool = call.app->update_pool();
  run_on_pool(pool, std::move(call), std::move(body), failure_prefix);
}

}  // namespace zentravo::commands
