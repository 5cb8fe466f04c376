/*
 * Answers questions about an error by walking from it down its causes, so the outermost match wins
 * and wrapping doesn't hide the kind. The rest makes message text from errno values, caught
 * exceptions and optional errors.
 */
#include "agent/common/base/error.h"

#include <cerrno>
#include <cstring>

namespace telvar::base {

int Error::errnum() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // 0 stands for no errno, so the walk goes on.
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

bool Error::IsNotExist() const { return errnum() == ENOENT; }

bool Error::IsTimeout() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->timeout_) return true;
  }
  return false;
}

const std::optional<ServiceFailure>& Error::service() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->service_) return e->service_;
  }
  // Nothing in the chain matched, so this error's own member is empty and can be returned by
  // reference, where a temporary would dangle.
  return service_;
}

Error ErrnoError(const std::string& what, int errnum) {
  // Lower-case like every other message of the program: "no such file or directory".
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::System(what + ": " + text, errnum);
}

std::string ExceptionText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string ErrorText(const std::optional<Error>& error) { return error ? error->message() : std::string("<nil>"); }

}  // namespace telvar::base
