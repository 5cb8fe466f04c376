/*
 * Decodes the instance and identity JSON documents into existing records, merging rather than
 * replacing: a key missing from the document leaves its field as it was. parse() turns the text
 * into a JSON value, then a Decoder walks the object and calls a setter for each key that matches
 * a field. The setters share the Decoder's first error, which DecodeInto returns after the walk. A
 * record can therefore be partly updated even when an error comes back, whereas a syntax error or
 * a wrong top-level type leaves it untouched.
 */
#include "agent/qelm/instancemetadata/decode.h"

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent/common/base/text.h"
#include "cloudclient/common/dump.h"

namespace telvar::instancemetadata {
namespace {

using Json = nlohmann::ordered_json;

// Names the JSON type for error messages; integers, unsigned values and floats all count as
// "number".
const char* kindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Type mismatches do not stop decoding; the first one is reported at the end.
struct Decoder {
  // The first mismatch in document order; later ones are dropped.
  std::optional<base::Error> first;

  void mismatch(const Json& j, std::string_view where, std::string_view type) {
    if (!first) {
      first = base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", kindOf(j), where, type));
    }
  }

  // Null leaves a plain string at its earlier value, because it has no way to express absence. A
  // value of the wrong type also leaves it alone, but is recorded.
  void text(const Json& j, std::string& out, std::string_view where) {
    if (j.is_null()) return;
    if (!j.is_string()) return mismatch(j, where, "string");
    out = j.get<std::string>();
  }
  // Here null does change the field: it empties the optional, which keeps "absent" distinct from
  // an empty string.
  void text(const Json& j, std::optional<std::string>& out, std::string_view where) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!j.is_string()) return mismatch(j, where, "string");
    out = j.get<std::string>();
  }
  void flag(const Json& j, bool& out, std::string_view where) {
    if (j.is_null()) return;
    if (!j.is_boolean()) return mismatch(j, where, "bool");
    out = j.get<bool>();
  }
  // Merges into the map key by key, while a null document value clears it. With {a: "1"} already
  // stored, {"a": null, "b": "2"} gives {a: "1", b: "2"}, since a null entry is passed over. An
  // entry of another type is recorded as a mismatch and the remaining entries are still taken.
  void tags(const Json& j, std::map<std::string, std::string>& out, std::string_view where) {
    if (j.is_null()) {
      out.clear();
      return;
    }
    if (!j.is_object()) return mismatch(j, where, "map[string]string");
    for (const auto& [k, v] : j.items()) {
      if (v.is_string()) {
        out[k] = v.get<std::string>();
      } else if (!v.is_null()) {
        mismatch(v, where, "string");
      }
    }
  }

  // Walks the keys of an object in document order and hands each to the
  // field whose key folds to it.
  using Setter = std::function<void(const Json&)>;
  // Because matching ignores case and the keys come in document order, "region" followed by
  // "REGION" sets the same field twice and the later value stays. That order is why Json is the
  // ordered variant. Keys that match no field are ignored, and a null object changes nothing.
  void object(const Json& j, std::string_view where, const std::vector<std::pair<std::string_view, Setter>>& fields) {
    if (j.is_null()) return;
    if (!j.is_object()) return mismatch(j, where, "object");
    for (const auto& [key, value] : j.items()) {
      for (const auto& [name, set] : fields) {
        if (base::EqualFold(key, name)) {
          set(value);
          // A key sets at most one field, the first in the list that matches.
          break;
        }
      }
    }
  }

  void plugin(const Json& j, PluginsConfig& p) {
    object(j, "PluginsConfig",
           {
               {"name", [&](const Json& v) { text(v, p.name, "PluginsConfig.name"); }},
               {"desiredState", [&](const Json& v) { text(v, p.desiredState, "PluginsConfig.desiredState"); }},
           });
  }

  // Null drops the whole configuration, while an object updates the one already there. With
  // monitoringDisabled true from an earlier decode, a document that gives just managementDisabled
  // keeps it true.
  void agentConfig(const Json& j, std::optional<AgentConfig>& out) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    // Checked before emplace(), so a value of the wrong type does not create an empty
    // configuration.
    if (!j.is_object()) return mismatch(j, "InstanceMetadata.agentConfig", "object");
    if (!out) out.emplace();
    AgentConfig& a = *out;
    object(j, "AgentConfig",
           {
               {"monitoringDisabled",
                [&](const Json& v) { flag(v, a.monitoringDisabled, "AgentConfig.monitoringDisabled"); }},
               {"managementDisabled",
                [&](const Json& v) { flag(v, a.managementDisabled, "AgentConfig.managementDisabled"); }},
               {"allPluginsDisabled",
                [&](const Json& v) { flag(v, a.allPluginsDisabled, "AgentConfig.allPluginsDisabled"); }},
               {"pluginsConfig",
                [&](const Json& v) {
                  if (v.is_null()) {
                    a.pluginsConfig.clear();
                    return;
                  }
                  if (!v.is_array()) return mismatch(v, "AgentConfig.pluginsConfig", "array");
                  // A list is replaced as a whole.
                  std::vector<PluginsConfig> list;
                  // Each element gets an entry, even a null or mistyped one, which stays at its
                  // defaults: [{"name": "x"}, null] gives two entries. The new list starts empty,
                  // so no entry inherits values from an earlier decode. The reference from
                  // emplace_back() is used up before the next one can move the storage.
                  for (const auto& item : v) plugin(item, list.emplace_back());
                  a.pluginsConfig = std::move(list);
                }},
           });
  }

  // Follows the same rules as agentConfig: null resets, an object merges into the existing value,
  // and another type is recorded without creating anything.
  void regionInfo(const Json& j, std::optional<RegionInfo>& out) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    if (!j.is_object()) return mismatch(j, "InstanceMetadata.regionInfo", "object");
    if (!out) out.emplace();
    RegionInfo& r = *out;
    object(j, "RegionInfo",
           {
               {"realmKey", [&](const Json& v) { text(v, r.realmKey, "RegionInfo.realmKey"); }},
               {"realmDomainComponent",
                [&](const Json& v) { text(v, r.realmDomainComponent, "RegionInfo.realmDomainComponent"); }},
               {"regionKey", [&](const Json& v) { text(v, r.regionKey, "RegionInfo.regionKey"); }},
               {"regionIdentifier", [&](const Json& v) { text(v, r.regionIdentifier, "RegionInfo.regionIdentifier"); }},
           });
  }
};

base::Result<Json> parse(std::string_view document, std::string_view record) {
  try {
    Json j = Json::parse(document);
    // A top-level null is accepted and later leaves the record unchanged. An array fails here with
    // "json: cannot unmarshal array into value of type InstanceMetadata", before a field is
    // touched.
    if (!j.is_object() && !j.is_null()) {
      return base::Failf("json: cannot unmarshal {} into value of type {}", kindOf(j), record);
    }
    return j;
  } catch (const Json::exception& e) {
    // The identity document holds the instance's private key.
    return base::Fail(cloudclient::JsonErrorText(e));
  }
}

}  // namespace

base::Result<void> DecodeInto(std::string_view document, InstanceMetadata& m) {
  auto j = parse(document, "InstanceMetadata");
  if (!j) return base::Fail(j.error());
  Decoder d;
  // Pairs a key with a setter that also builds the field's name for errors. The setter refers to d
  // and the field by reference, which holds because the list is used up within the d.object()
  // call. The name is captured by value, since the parameter is gone by the time the setter runs.
  auto str = [&](std::string& field, const char* name) {
    return std::pair<std::string_view, Decoder::Setter>{
        name, [&d, &field, name](const Json& v) { d.text(v, field, fmt::format("InstanceMetadata.{}", name)); }};
  };
  // The same for optional fields; the type of field selects the text() overload in which null
  // resets.
  auto opt = [&](std::optional<std::string>& field, const char* name) {
    return std::pair<std::string_view, Decoder::Setter>{
        name, [&d, &field, name](const Json& v) { d.text(v, field, fmt::format("InstanceMetadata.{}", name)); }};
  };
  d.object(*j, "InstanceMetadata",
           {
               str(m.availabilityDomain, "availabilityDomain"),
               str(m.faultDomain, "faultDomain"),
               str(m.compartmentId, "compartmentId"),
               str(m.id, "id"),
               str(m.image, "image"),
               str(m.region, "region"),
               str(m.canonicalRegionName, "canonicalRegionName"),
               str(m.shape, "shape"),
               str(m.state, "state"),
               opt(m.instancePoolId, "instancePoolId"),
               opt(m.dedicatedVmHostId, "dedicatedVmHostId"),
               str(m.displayName, "displayName"),
               str(m.hostName, "hostname"),
               {"agentConfig", [&](const Json& v) { d.agentConfig(v, m.agentConfig); }},
               {"regionInfo", [&](const Json& v) { d.regionInfo(v, m.regionInfo); }},
               {"freeformTags", [&](const Json& v) { d.tags(v, m.freeformTags, "InstanceMetadata.freeformTags"); }},
               opt(m.qelmAdName, "qelmAdName"),
           });
  // Examined after the whole walk, so fields that did decode are already stored when this fails.
  if (d.first) return base::Fail(*d.first);
  return {};
}

base::Result<void> DecodeInto(std::string_view document, IdentityMetadata& m) {
  auto j = parse(document, "IdentityMetadata");
  if (!j) return base::Fail(j.error());
  Decoder d;
  auto str = [&](std::string& field, const char* name) {
    return std::pair<std::string_view, Decoder::Setter>{
        name, [&d, &field, name](const Json& v) { d.text(v, field, fmt::format("IdentityMetadata.{}", name)); }};
  };
  // The dots belong to the key names: "cert.pem" is one key of the top-level object, not a path
  // into a nested one.
  d.object(*j, "IdentityMetadata",
           {
               str(m.certPem, "cert.pem"),
               str(m.intermediatePem, "intermediate.pem"),
               str(m.keyPem, "key.pem"),
               str(m.customerCABundlePem, "customer-ca-bundle.pem"),
               str(m.identityCABundlePem, "identity-ca-bundle.pem"),
               str(m.internalCABundlePem, "internal-ca-bundle.pem"),
               str(m.transitionalCABundlePem, "transitional-ca-bundle.pem"),
           });
  if (d.first) return base::Fail(*d.first);
  return {};
}

}  // namespace telvar::instancemetadata
