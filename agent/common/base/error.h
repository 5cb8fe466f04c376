// The one error type of the program and the Result alias every fallible
// operation returns.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace base {

// What a refused cloud call carried: HTTP status, the service's code and
// message, and the request id header.
struct ServiceFailure {
  int statusCode = 0;
  std::string code;
  std::string message;
  std::string requestId;
};

class Error {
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
  int errnum() const { return errnum_; }
  bool IsNotExist() const;
  bool IsTimeout() const { return timeout_; }
  const std::optional<ServiceFailure>& service() const { return service_; }

  bool operator==(const Error& other) const { return message_ == other.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int errnum_ = 0;
  bool timeout_ = false;
  std::optional<ServiceFailure> service_;
};

template <class T>
using Result = std::expected<T, Error>;

// Failure values for `return Fail(...)` in a function returning Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
template <class... A>
std::unexpected<Error> Failf(fmt::format_string<A...> format, A&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<A>(args)...)));
}

// An error made from errno, with the system's text: "<what>: <strerror>".
Error ErrnoError(const std::string& what, int errnum);

// The text of a caught exception: what() of a std::exception, else "unknown exception".
std::string ExceptionText(std::exception_ptr fault);

// The message of an optional error, "<nil>" when there is none.
std::string ErrorText(const std::optional<Error>& error);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
