// The one error type of the program and the Result every fallible operation
// returns.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace telvar::base {

// What a refused cloud call carried: HTTP status, the service's code and
// message, and the request id header.
struct ServiceFailure {
  int statusCode = 0;
  std::string code;
  std::string message;
  std::string requestId;
};

// An error wrapped by another keeps the wrapped one as its cause: the message
// is the outer text alone (it usually quotes the cause), while the kind
// questions (IsNotExist, IsTimeout, service) look down the whole chain.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // An error from a system call; errnum keeps the errno value so callers can
  // tell "does not exist" from other failures.
  static Error System(std::string message, int errnum) {
    Error e(std::move(message));
    e.errnum_ = errnum;
    return e;
  }
  static Error Service(std::string message, ServiceFailure failure) {
    Error e(std::move(message));
    e.service_ = std::move(failure);
    return e;
  }
  // A time limit that ran out (command deadline, HTTP transfer limit).
  static Error Timeout(std::string message) {
    Error e(std::move(message));
    e.timeout_ = true;
    return e;
  }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The errno of the nearest system error in the chain, 0 when there is none.
  int errnum() const;
  bool IsNotExist() const;
  bool IsTimeout() const;
  // The refused cloud call nearest in the chain.
  const std::optional<ServiceFailure>& service() const;

  bool operator==(const Error& other) const { return message_ == other.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errnum_ = 0;
  bool timeout_ = false;
  std::optional<ServiceFailure> service_;
};

// A value or the Error that kept it from being made. It is std::expected
// with one difference: a Result that nobody looks at is a compile warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};

namespace detail {
template <class First, class... Rest>
const Error* FirstError(const First& first, const Rest&... rest) {
  if constexpr (std::is_same_v<std::remove_cvref_t<First>, Error>) {
    return &first;
  } else if constexpr (sizeof...(Rest) > 0) {
    return FirstError(rest...);
  } else {
    return nullptr;
  }
}
inline const Error* FirstError() { return nullptr; }
}  // namespace detail

// Failure values for `return Fail(...)` in a function returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// An Error with a formatted message. The first Error among the arguments
// becomes its cause, so wrapping keeps the kind of what went wrong.
template <class... A>
Error Errorf(fmt::format_string<A...> format, const A&... args) {
  std::string text = fmt::vformat(format, fmt::make_format_args(args...));
  if (const Error* cause = detail::FirstError(args...)) return Error(std::move(text), *cause);
  return Error(std::move(text));
}
template <class... A>
std::unexpected<Error> Failf(fmt::format_string<A...> format, const A&... args) {
  return std::unexpected<Error>(Errorf(format, args...));
}

// An error made from errno, with the system's text: "<what>: <strerror>".
Error ErrnoError(const std::string& what, int errnum);

// The text of a caught exception: what() of a std::exception, else "unknown exception".
std::string ExceptionText(std::exception_ptr fault);

// The message of an optional error, "<nil>" when there is none.
std::string ErrorText(const std::optional<Error>& error);

}  // namespace telvar::base

template <>
struct fmt::formatter<telvar::base::Error> : fmt::formatter<std::string_view> {
  auto format(const telvar::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
