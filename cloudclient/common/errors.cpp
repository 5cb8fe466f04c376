/*
 * Builds a servicefailure from a refused response and carries it through the program's general
 * error type. AsError stores the fields beside the formatted text and IsServiceError reads them
 * back, so status, code and request id need not be parsed out of the message.
 */
#include "cloudclient/common/errors.h"

#include <nlohmann/json.hpp>

#include "agent/common/base/text.h"
#include "cloudclient/common/log.h"

namespace telvar::cloudclient {

std::string servicefailure::Error() const {
  return fmt::format("Service error:{}. {}. http status code: {}. Kvx request id: {}", code, message, statusCode,
                     kvxRequestID);
}

base::Error servicefailure::AsError() const {
  return base::Error::Service(Error(), base::ServiceFailure{statusCode, code, message, kvxRequestID});
}

servicefailure newServiceFailureFromResponse(HTTPResponse& response) {
  servicefailure f;
  f.statusCode = response.statusCode;
  f.kvxRequestID = response.header.Get("kvx-request-id");
  // Stays in place when the body cannot be read, is not a JSON object or has no string "code".
  f.code = "BadErrorResponse";
  auto body = ReadBody(response);
  if (!body) {
    f.message = fmt::format("The body of the response was not readable, due to :{}", body.error());
    return f;
  }
  try {
    auto j = nlohmann::json::parse(*body);
    // An array or a number is valid JSON but has no named fields, so it is sent to the handler for
    // parse failures below.
    if (!j.is_object()) throw nlohmann::json::type_error::create(302, "error response is not a JSON object", nullptr);
    for (const auto& [key, value] : j.items()) {
      // get<std::string> throws on other types, which would end the loop before the remaining
      // fields were read.
      if (!value.is_string()) continue;
      if (base::EqualFold(key, "code")) f.code = value.get<std::string>();
      if (base::EqualFold(key, "message")) f.message = value.get<std::string>();
    }
  } catch (const nlohmann::json::exception& e) {
    SDK_DEBUGF("Error response could not be parsed due to: {}", e.what());
    f.message =
        fmt::format("Failed to parse json from response body due to: {}. With response body {}.", e.what(), *body);
  }
  return f;
}

std::optional<servicefailure> IsServiceError(const base::Error& err) {
  const auto& s = err.service();
  if (!s) return std::nullopt;
  return servicefailure{s->statusCode, s->code, s->message, s->requestId};
}

}  // namespace telvar::cloudclient
