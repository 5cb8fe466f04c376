// The GetObject call as HTTP: the request written from its record, and the
// response headers read back into the response record.
#pragma once

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "cloudclient/common/http.h"
#include "cloudclient/objectstorage/object_storage.h"

namespace telvar::objectstorage {

// "GET /n/<namespace>/b/<bucket>/o/<object>" with the default headers (dated
// by clock), the request's optional headers and query. The three names are
// mandatory and may not be empty.
base::Result<cloudclient::HTTPRequest> MakeGetObjectRequest(const GetObjectRequest& request, base::Clock& clock);

// Fills the header fields of out from a served object's headers; a header
// that is absent leaves its field as it is. Fails on a number or a time that
// does not read, naming the field.
base::Result<void> ReadGetObjectHeaders(const cloudclient::Header& header, GetObjectResponse& out);

}  // namespace telvar::objectstorage
