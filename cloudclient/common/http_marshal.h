// Request and response records. Each record lists its fields in a small
// table: where a field goes in the request (or comes from in the response),
// under which name, whether it is mandatory, and how it is encoded.
//
//   struct GetThingRequest {
//     std::optional<std::string> Name;
//     static const std::vector<common::RequestField<GetThingRequest>>& Fields() {
//       static const std::vector<common::RequestField<GetThingRequest>> f = {
//           common::Field("Name", &GetThingRequest::Name,
//                         common::RequestTag{.contributesTo = common::ContributesTo::Path,
//                                            .name = "name", .mandatory = true}),
//       };
//       return f;
//     }
//   };
#pragma once

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/common/base/clock.h"
#include "agent/common/base/error.h"
#include "agent/common/base/io.h"
#include "cloudclient/common/dump.h"
#include "cloudclient/common/http.h"
#include "cloudclient/common/http_time.h"

namespace common {

// Where a request field goes. None: the field is not sent.
enum class ContributesTo { None, Path, Query, Header, HeaderCollection, Body };
// Where a response field comes from. None: the caller fills it.
enum class PresentIn { None, Header, HeaderCollection, Body };
enum class Encoding {
  Default,    // text form in paths and headers, JSON in bodies
  Binary,     // the body is the raw bytes (a stream)
  PlainText,  // the body is the text as it is
  HTTPDate,   // a time header in any of the HTTP date forms
};

struct RequestTag {
  ContributesTo contributesTo = ContributesTo::None;
  std::string name = {};  // placeholder, query parameter, header, or header prefix
  bool mandatory = false;
  Encoding encoding = Encoding::Default;
};

struct ResponseTag {
  PresentIn presentIn = PresentIn::None;
  std::string name = {};  // header, or header prefix
  Encoding encoding = Encoding::Default;
};

// A request field's value in the forms the marshaller needs.
struct FieldValue {
  bool present = true;                  // false: an absent optional
  std::optional<std::string> text;      // path, query and header text
  std::optional<nlohmann::json> json;   // body
  std::shared_ptr<base::Reader> stream; // binary body
  std::optional<std::map<std::string, std::string>> map;  // header collection
  std::optional<std::vector<std::string>> list;           // repeated query
  std::string error;                    // a value that cannot be written
};

template <class R>
struct RequestField {
  std::string FieldName;
  RequestTag Tag;
  std::function<FieldValue(const R&, const RequestTag&)> Value;
};

template <class R>
struct ResponseField {
  std::string FieldName;
  ResponseTag Tag;
  std::function<base::Result<void>(R&, HTTPResponse&, const std::string& fieldName, const ResponseTag&)> Set;
};

// The library's product token and version, in kvx-client-info and the user agent.
inline constexpr const char* kSDKProduct = "qelm-sdk-cpp";
inline constexpr const char* kSDKVersion = "27.0.0";

// A request with the default headers: Content-Length 0, Date, kvx-client-info
// and Accept, and no body.
HTTPRequest MakeDefaultHTTPRequest(std::string method, std::string path);

namespace detail {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
FieldValue toFieldValue(const T& v, const RequestTag& tag) {
  FieldValue out;
  if constexpr (isOptional<T>::value) {
    if (!v) {
      out.present = false;
      return out;
    }
    return toFieldValue(*v, tag);
  } else if constexpr (std::is_convertible_v<T, std::shared_ptr<base::Reader>>) {
    if (!v) out.present = false;
    out.stream = v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.text = v;
    if (tag.contributesTo == ContributesTo::Body) out.json = v;
  } else if constexpr (std::is_same_v<T, bool>) {
    out.text = v ? "true" : "false";
    out.json = v;
  } else if constexpr (std::is_integral_v<T>) {
    out.text = std::to_string(v);
    out.json = v;
  } else if constexpr (std::is_floating_point_v<T>) {
    out.text = fmt::format("{}", v);
    out.json = v;
  } else if constexpr (std::is_same_v<T, base::TimePoint>) {
    out.text = FormatRFC3339Nano(v);
    out.json = *out.text;
  } else if constexpr (std::is_same_v<T, Date>) {
    out.text = FormatDate(v);
    out.json = *out.text;
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    out.map = v;
    out.json = v;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    out.list = v;
    out.json = v;
  } else if constexpr (std::is_constructible_v<nlohmann::json, const T&>) {
    if (tag.contributesTo == ContributesTo::Body) {
      try {
        out.json = nlohmann::json(v);
      } catch (const nlohmann::json::exception& e) {
        out.error = e.what();
      }
    } else {
      out.error = "the value has no text form";
    }
  } else {
    out.error = "the value has no text form";
  }
  return out;
}

// Text of a header converted to a field type.
base::Result<int64_t> parseInteger(const std::string& text);
base::Result<bool> parseBool(const std::string& text);
base::Result<double> parseFloat(const std::string& text);

template <class T>
base::Result<void> fromText(const std::string& text, Encoding encoding, T& out) {
  if constexpr (isOptional<T>::value) {
    typename T::value_type v{};
    if (auto r = fromText(text, encoding, v); !r) return r;
    out = std::move(v);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = text;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = parseBool(text);
    if (!v) return base::Fail(v.error());
    out = *v;
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    auto v = parseInteger(text);
    if (!v) return base::Fail(v.error());
    if (!std::in_range<T>(*v)) return base::Failf("parsing {:?}: value out of range", text);
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    auto v = parseFloat(text);
    if (!v) return base::Fail(v.error());
    if (std::isfinite(*v) && std::abs(*v) > static_cast<double>(std::numeric_limits<T>::max())) {
      return base::Failf("parsing {:?}: value out of range", text);
    }
    out = static_cast<T>(*v);
    return {};
  } else if constexpr (std::is_same_v<T, base::TimePoint>) {
    auto v = encoding == Encoding::HTTPDate ? ParseHTTPTime(text) : ParseRFC3339(text);
    if (!v) return base::Fail(v.error());
    out = *v;
    return {};
  } else {
    return base::Fail("the field has no text form");
  }
}

// Non-template parts of the marshaller and unmarshaller.
base::Result<void> marshalField(HTTPRequest& request, const std::string& fieldName, const RequestTag& tag,
                                const FieldValue& value);
void finishMarshal(HTTPRequest& request);
base::Result<std::optional<std::string>> headerText(HTTPResponse& response, const ResponseTag& tag);
std::map<std::string, std::string> headerCollection(const HTTPResponse& response, const std::string& prefix);
base::Result<std::string> bodyText(HTTPResponse& response);
base::Error headerFieldError(const std::string& fieldName, const base::Error& why);
base::Error unknownPresentIn(const std::string& fieldName);
void debugSkipped(const std::string& fieldName);

template <class T>
base::Result<void> setFromResponse(T& field, HTTPResponse& response, const std::string& fieldName,
                                   const ResponseTag& tag) {
  switch (tag.presentIn) {
    case PresentIn::None:
      debugSkipped(fieldName);
      return {};
    case PresentIn::Header: {
      auto text = headerText(response, tag);
      if (!text || !*text) return {};
      if (auto r = fromText(**text, tag.encoding, field); !r) return base::Fail(headerFieldError(fieldName, r.error()));
      return {};
    }
    case PresentIn::HeaderCollection:
      if constexpr (std::is_assignable_v<T&, std::map<std::string, std::string>>) {
        field = headerCollection(response, tag.name);
        return {};
      } else {
        return base::Failf("can not unmarshal field: {}. A header collection needs a map of texts", fieldName);
      }
    case PresentIn::Body: {
      if (!response.Body) return {};
      if (tag.encoding == Encoding::Binary) {
        if constexpr (std::is_assignable_v<T&, std::shared_ptr<base::Reader>>) {
          field = response.Body;
          return {};
        } else {
          return base::Failf("can not unmarshal field: {}. A binary body needs a stream", fieldName);
        }
      }
      auto body = bodyText(response);
      if (!body) return base::Fail(body.error());
      if (tag.encoding == Encoding::PlainText) {
        if constexpr (std::is_assignable_v<T&, std::string>) {
          field = std::move(*body);
          return {};
        } else {
          return base::Failf("can not unmarshal field: {}. A plain-text body needs a text", fieldName);
        }
      }
      if constexpr (requires(const nlohmann::json& j) { j.get<T>(); }) {
        try {
          field = nlohmann::json::parse(*body).get<T>();
          return {};
        } catch (const nlohmann::json::exception& e) {
          return base::Fail(JsonErrorText(e));
        }
      } else {
        return base::Failf("can not unmarshal field: {}. Its type has no JSON form", fieldName);
      }
    }
  }
  return base::Fail(unknownPresentIn(fieldName));
}

}  // namespace detail

template <class R, class T>
RequestField<R> Field(std::string fieldName, T R::*member, RequestTag tag) {
  return RequestField<R>{std::move(fieldName), std::move(tag),
                         [member](const R& r, const RequestTag& t) { return detail::toFieldValue(r.*member, t); }};
}

template <class R, class T>
ResponseField<R> Field(std::string fieldName, T R::*member, ResponseTag tag) {
  return ResponseField<R>{std::move(fieldName), std::move(tag),
                          [member](R& r, HTTPResponse& resp, const std::string& name, const ResponseTag& t) {
                            return detail::setFromResponse(r.*member, resp, name, t);
                          }};
}

// Builds a request from a record: the default request, then each field of
// R::Fields() in order, stopping at the first error.
template <class R>
base::Result<HTTPRequest> MakeDefaultHTTPRequestWithTaggedStruct(std::string method, std::string path,
                                                                  const R& record) {
  HTTPRequest request = MakeDefaultHTTPRequest(std::move(method), std::move(path));
  for (const RequestField<R>& f : R::Fields()) {
    FieldValue v = f.Value ? f.Value(record, f.Tag) : FieldValue{};
    if (auto r = detail::marshalField(request, f.FieldName, f.Tag, v); !r) return base::Fail(r.error());
  }
  detail::finishMarshal(request);
  return request;
}

template <class R>
base::Result<HTTPRequest> MakeDefaultHTTPRequestWithTaggedStruct(std::string method, std::string path,
                                                                  const R* record) {
  if (record == nullptr) return base::Fail("can not marshal to request a nil structure");
  return MakeDefaultHTTPRequestWithTaggedStruct(std::move(method), std::move(path), *record);
}

// Fills a response record from response: each field of R::Fields() in order,
// stopping at the first error. A binary body field receives the open stream.
template <class R>
base::Result<void> UnmarshalResponse(HTTPResponse& response, R* record) {
  if (record == nullptr) return base::Fail("can not unmarshal to response a pointer to nil structure");
  for (const ResponseField<R>& f : R::Fields()) {
    if (!f.Set) {
      detail::debugSkipped(f.FieldName);
      continue;
    }
    if (auto r = f.Set(*record, response, f.FieldName, f.Tag); !r) return r;
  }
  return {};
}

}  // namespace common
