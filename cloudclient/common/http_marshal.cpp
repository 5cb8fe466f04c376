/*
 * Turns tagged field values into an HTTP request, and response headers and text back into values.
 * A request begins with the defaults; marshalField then puts one value at a time into the path,
 * query, headers or body as its tag says, and finishMarshal comes last to fill in a missing
 * content type. What has been built so far lives in the request itself, so the order of fields
 * counts: a path value works on the path left by earlier ones, and a later body replaces an
 * earlier one. Failures come back as errors that name the field.
 */
#include "cloudclient/common/http_marshal.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "agent/common/base/text.h"
#include "cloudclient/common/log.h"

namespace common {

// The zero length stands for a request without a body; toBody replaces or removes it. Content-Type
// is left unset because later steps test whether it is there. The date is the time of this call,
// not of sending.
HTTPRequest MakeDefaultHTTPRequest(std::string method, std::string path) {
  HTTPRequest r;
  r.Method = std::move(method);
  r.URL.Path = std::move(path);
  r.Header.Set("Content-Length", "0");
  r.Header.Set("Date", FormatHTTPDate(base::SystemClock().Now()));
  r.Header.Set("kvx-client-info", fmt::format("{}/{}", kSDKProduct, kSDKVersion));
  r.Header.Set("Accept", "*/*");
  return r;
}

namespace detail {
namespace {

// Escapes byte by byte: letters, digits and - _ . ~ stay, a space becomes '+', and other bytes
// become '%' with two upper-case hex digits. For example "a b/c" gives "a+b%2Fc".
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type is needed: isalnum is undefined for negative values other than EOF, and a
  // negative c would index hex out of its range.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Appends without looking for the name, so a name can occur more than once, which is how lists are
// sent.
void addQuery(HTTPRequest& request, const std::string& name, const std::string& value) {
  if (!request.URL.RawQuery.empty()) request.URL.RawQuery += '&';
  request.URL.RawQuery += queryEscape(name) + "=" + queryEscape(value);
}

// An absent value is an error only for a mandatory field; otherwise the request stays as it was.
base::Result<void> missing(const std::string& fieldName, const RequestTag& tag, std::string_view where) {
  if (tag.mandatory) return base::Failf("mandatory field {} has no value for the request {}", fieldName, where);
  return {};
}

// Whether the path holds a "{name}" template: a '{', at least one character
// and a '}' on the same line. One forward scan, whatever the path's length
// (object names come from the rollout document).
bool hasPlaceholder(std::string_view path) {
  // Index of the earliest '{' on the current line; a later '{' does not move it. "{}" alone does
  // not count, since its '}' is at open + 1, but "{}x}" does, with the '}' at index 3.
  size_t open = std::string_view::npos;
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c == '\n' || c == '\r') {
      open = std::string_view::npos;
    } else if (c == '{' && open == std::string_view::npos) {
      open = i;
    } else if (c == '}' && open != std::string_view::npos && i >= open + 2) {
      return true;
    }
  }
  return false;
}

// Fills each "{name}" that matches the tag, or appends the value as a last segment when the path
// holds no template. With the text "abc", "/n/{ns}" becomes "/n/abc" for the name ns, and plain
// "/n" becomes the same. An absent or empty value is an error whether or not the tag is mandatory.
base::Result<void> toPath(HTTPRequest& request, const std::string& fieldName, const RequestTag& tag,
                          const FieldValue& value) {
  auto due = [&](std::string_view why) {
    return base::Failf("can not marshal to path in request for field {}. Due to {}", fieldName, why);
  };
  if (!value.present) return due("can not marshal a nil pointer");
  if (!value.error.empty()) return due(value.error);
  if (!value.text) return due("the value has no text form");
  const std::string& text = *value.text;
  if (text.empty()) return base::Failf("value cannot be empty for field {} in path", fieldName);
  std::string& path = request.URL.Path;
  if (!hasPlaceholder(path)) {
    if (path.empty() || path.back() != '/') path += '/';
    path += text;
    return {};
  }
  if (tag.name.empty()) {
    return base::Failf("marshaling request to path name and template requires a 'name' tag for field: {}", fieldName);
  }
  const std::string key = "{" + tag.name + "}";
  std::string out;
  size_t pos = 0;
  // The search goes on behind the match in the old path, so a value that itself contains the key
  // is not expanded again and the loop ends.
  while (true) {
    size_t hit = path.find(key, pos);
    if (hit == std::string::npos) break;
    out.append(path, pos, hit - pos);
    out += text;
    pos = hit + key.size();
  }
  out.append(path, pos, std::string::npos);
  path = std::move(out);
  return {};
}

// Binary and plain text bodies take the stream if there is one, otherwise the text; other
// encodings send the JSON form. Each branch must keep Content-Length in step with the body it
// sets.
base::Result<void> toBody(HTTPRequest& request, const std::string& fieldName, const RequestTag& tag,
                          const FieldValue& value) {
  if (!value.present) return missing(fieldName, tag, "body");
  if (!value.error.empty()) return base::Failf("can not marshal to body in request for field {}. Due to {}", fieldName, value.error);
  if (request.Body) SDK_INFOF("The body of the request is already set. Structure: {} will overwrite it", fieldName);
  if (tag.encoding == Encoding::Binary || tag.encoding == Encoding::PlainText) {
    if (value.stream) {
      request.Body = value.stream;
      // When the stream's bytes are not at hand the length becomes -1, for unknown.
      const std::string* bytes = request.BodyBytes();
      request.ContentLength = bytes ? static_cast<int64_t>(bytes->size()) : -1;
    } else if (value.text) {
      request.SetBody(*value.text);
    } else {
      return base::Failf("can not marshal to body in request for field {}. Due to the value is not bytes", fieldName);
    }
    if (request.ContentLength >= 0) {
      request.Header.Set("Content-Length", std::to_string(request.ContentLength));
    } else {
      // Removes the "0" set by the default request, which would be wrong for a body of unknown
      // length.
      request.Header.Del("Content-Length");
    }
    // A type set by an earlier field is kept here, whereas the JSON branch below overwrites it.
    if (!request.Header.Has("Content-Type")) {
      request.Header.Set("Content-Type", tag.encoding == Encoding::Binary ? "application/octet-stream" : "text/plain");
    }
    return {};
  }
  if (!value.json) return base::Failf("can not marshal to body in request for field {}. Due to the value has no JSON form", fieldName);
  std::string bytes;
  // dump throws on strings that are not valid UTF-8; the exception is turned into an error result
  // here.
  try {
    bytes = value.json->dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("can not marshal to body in request for field {}. Due to {}", fieldName, e.what());
  }
  // The size has to be taken before bytes is moved into the request.
  request.Header.Set("Content-Length", std::to_string(bytes.size()));
  request.Header.Set("Content-Type", "application/json");
  request.SetBody(std::move(bytes));
  return {};
}

}  // namespace

base::Result<void> marshalField(HTTPRequest& request, const std::string& fieldName, const RequestTag& tag,
                                const FieldValue& value) {
  switch (tag.contributesTo) {
    case ContributesTo::None:
      SDK_DEBUGF("{} does not contain contributes tag. Skipping.", fieldName);
      return {};
    case ContributesTo::Path:
      return toPath(request, fieldName, tag, value);
    case ContributesTo::Query:
      if (!value.present) return missing(fieldName, tag, "query");
      if (!value.error.empty()) return base::Failf("can not marshal to query in request for field {}. Due to {}", fieldName, value.error);
      // A list gives one parameter per item: the name id with items 1 and 2 gives "id=1&id=2", and
      // an empty list adds nothing.
      if (value.list) {
        for (const auto& item : *value.list) addQuery(request, tag.name, item);
      } else if (value.text) {
        addQuery(request, tag.name, *value.text);
      }
      return {};
    case ContributesTo::Header:
      if (!value.present) return missing(fieldName, tag, "header");
      if (!value.text) return base::Failf("can not marshal to header in request for field {}. Due to {}", fieldName,
                                          value.error.empty() ? "the value has no text form" : value.error);
      request.Header.Set(tag.name, *value.text);
      return {};
    case ContributesTo::HeaderCollection:
      if (!value.present) return missing(fieldName, tag, "headers");
      if (!value.map) return base::Failf("can not marshal to header collection in request for field {}. Due to the value is not a map of texts", fieldName);
      // The tag's name serves as a prefix: "x-" with the key "color" sets "x-color".
      // headerCollection does the reverse.
      for (const auto& [k, v] : *value.map) request.Header.Set(tag.name + k, v);
      return {};
    case ContributesTo::Body:
      return toBody(request, fieldName, tag, value);
  }
  // Reached only when the tag holds a value that none of the cases handles.
  return base::Failf("can not marshal field: {}. It needs to contain valid contributesTo tag", fieldName);
}

// Must run after the fields, so that JSON is only the fallback; a request without a body gets it
// too.
void finishMarshal(HTTPRequest& request) {
  if (!request.Header.Has("Content-Type")) request.Header.Set("Content-Type", "application/json");
}

base::Result<int64_t> parseInteger(const std::string& text) { return base::ParseInt(text); }

base::Result<bool> parseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") return false;
  return base::Failf("parsing {:?}: invalid syntax", text);
}

base::Result<double> parseFloat(const std::string& text) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1.5x" leaves end on the 'x'. Empty text
  // needs its own test, because end then points at the terminator as it does after a full match.
  if (text.empty() || end == nullptr || *end != '\0') return base::Failf("parsing {:?}: invalid syntax", text);
  // Too large for a double; a value too small to hold reads as zero.
  if (errno == ERANGE && std::isinf(v)) return base::Failf("parsing {:?}: value out of range", text);
  return v;
}

// A header that is not there gives an empty optional, not an error, which keeps it apart from one
// whose value is empty.
base::Result<std::optional<std::string>> headerText(HTTPResponse& response, const ResponseTag& tag) {
  if (!response.Header.Has(tag.name)) {
    SDK_DEBUGF("Unmarshalling did not find header with name:{}", tag.name);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(response.Header.Get(tag.name));
}

// Names are compared in lower case, and the keys come out in lower case without the prefix:
// "X-Meta-" and the header "x-meta-Color" give "color". If two names end up equal, the later field
// wins.
std::map<std::string, std::string> headerCollection(const HTTPResponse& response, const std::string& prefix) {
  std::map<std::string, std::string> out;
  std::string lowerPrefix = base::ToLower(prefix);
  for (const auto& [name, value] : response.Header.Fields()) {
    std::string lower = base::ToLower(name);
    if (lower.starts_with(lowerPrefix)) out[lower.substr(lowerPrefix.size())] = value;
  }
  return out;
}

base::Result<std::string> bodyText(HTTPResponse& response) { return ReadBody(response); }

base::Error headerFieldError(const std::string& fieldName, const base::Error& why) {
  return base::Error(fmt::format("unmarshaling response to a header failed for field {}, due to {}", fieldName, why));
}

base::Error unknownPresentIn(const std::string& fieldName) {
  return base::Error(fmt::format("can not unmarshal field: {}. It needs to contain valid presentIn tag", fieldName));
}

void debugSkipped(const std::string& fieldName) { SDK_DEBUGF("{} does not contain presentIn tag. Skipping.", fieldName); }

}  // namespace detail
}  // namespace common
