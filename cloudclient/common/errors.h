// The error of a refused cloud call (status 400-599): status code, the
// service's code and message, and the request id.
#pragma once

#include <optional>
#include <string>

#include "agent/common/base/error.h"
#include "cloudclient/common/http.h"

namespace telvar::cloudclient {

struct servicefailure {
  int statusCode = 0;
  std::string code;
  std::string message;
  std::string kvxRequestID;

  int GetHTTPStatusCode() const { return statusCode; }
  const std::string& GetMessage() const { return message; }
  const std::string& GetCode() const { return code; }
  const std::string& GetKvxRequestID() const { return kvxRequestID; }
  // "Service error:<code>. <message>. http status code: <status>. Kvx request id: <id>"
  std::string Error() const;
  // As the program's error value; service() carries the fields.
  base::Error AsError() const;
};

// Reads the body of a refused response (it is consumed and closed) and builds
// the failure from it.
servicefailure newServiceFailureFromResponse(HTTPResponse& response);

// The failure carried by err, if it is a refused call.
std::optional<servicefailure> IsServiceError(const base::Error& err);

}  // namespace telvar::cloudclient
