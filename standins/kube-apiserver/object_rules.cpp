/*
 * Applies the server-side rules to an object before it is stored. CheckBody comes first: it
 * normalises the body in place and guarantees a metadata object whose checked fields have the
 * right types. PrepareCreate and PrepareUpdate read those fields without checking them again, so
 * they depend on that order. Creation stamps fresh identity fields, while an update carries them
 * over from the stored object. Refusals are returned as API errors.
 */
#include "standins/kube-apiserver/object_rules.h"

#include <uuid/uuid.h>

#include <chrono>
#include <ctime>

#include "pkg/base/gofmt.h"
#include "standins/kube-apiserver/names.h"
#include "standins/kube-apiserver/selector.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

namespace {

// The time is in UTC and cut to whole seconds, so objects created within the same second get equal
// timestamps. gmtime_r fills a local struct instead of the shared one gmtime uses.
std::string NowRfc3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string NewUid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters of UUID text and the terminating zero.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

// The object without the parts whose changes do not count as a spec change.
json SpecPart(const Kind& kind, json object) {
  // The object was passed by value, so erasing here does not touch the caller's document.
  object.erase("metadata");
  object.erase("apiVersion");
  object.erase("kind");
  // For a kind without the status subresource, a top-level "status" is ordinary content and a
  // change to it counts.
  if (kind.status) object.erase("status");
  return object;
}

}  // namespace

// Accepts digits only, so signs and blanks are refused. The limit of 19 digits rules out overflow:
// the largest such number, 9999999999999999999, is below the uint64_t maximum of
// 18446744073709551615.
std::optional<uint64_t> ParseVersion(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// Changes the body as it checks it, so after an error the body may be partly normalised and should
// not be used.
std::optional<ApiError> CheckBody(const Kind& kind, const std::string& ns, json& body) {
  if (!body.is_object()) return BadRequest("the body of the request must be a JSON object");
  // A missing apiVersion or kind is filled in below, but one that is present must match exactly. A
  // null or a number is a mismatch too, and is shown in the message as JSON text.
  if (body.contains("apiVersion") && body["apiVersion"] != kind.ApiVersion()) {
    return BadRequest(gofmt::Sprintf("the API version in the data (%s) does not match the expected API version (%s)",
                                     body["apiVersion"].is_string() ? body["apiVersion"].get<std::string>() : body["apiVersion"].dump(),
                                     kind.ApiVersion()));
  }
  if (body.contains("kind") && body["kind"] != kind.kind) {
    return BadRequest(gofmt::Sprintf("the kind in the data (%s) does not match the expected kind (%s)",
                                     body["kind"].is_string() ? body["kind"].get<std::string>() : body["kind"].dump(),
                                     kind.kind));
  }
  body["apiVersion"] = kind.ApiVersion();
  body["kind"] = kind.kind;
  if (!body.contains("metadata") || body["metadata"].is_null()) body["metadata"] = json::object();
  json& meta = body["metadata"];
  if (!meta.is_object()) return BadRequest("metadata must be a JSON object");
  for (const char* field : {"name", "generateName", "namespace", "resourceVersion", "uid"}) {
    if (meta.contains(field) && !meta[field].is_string() && !meta[field].is_null()) {
      return BadRequest(gofmt::Sprintf("metadata.%s must be a string", field));
    }
    // A null counts as absent. It has to be erased because value("name", "") on a null field would
    // throw instead of giving the default.
    if (meta.contains(field) && meta[field].is_null()) meta.erase(field);
  }
  for (const char* field : {"labels", "annotations"}) {
    if (!meta.contains(field)) continue;
    if (meta[field].is_null()) {
      meta.erase(field);
      continue;
    }
    if (!meta[field].is_object()) return BadRequest(gofmt::Sprintf("metadata.%s must be a map of strings", field));
    for (const auto& [k, v] : meta[field].items()) {
      if (!v.is_string()) return BadRequest(gofmt::Sprintf("metadata.%s[%s] must be a string", field, k));
    }
  }
  std::string body_ns = meta.value("namespace", "");
  if (kind.namespaced) {
    // An object without a namespace takes the one from the request; only a different, non-empty
    // one is refused.
    if (!body_ns.empty() && body_ns != ns) {
      return BadRequest("the namespace of the provided object does not match the namespace sent on the request");
    }
    meta["namespace"] = ns;
  } else {
    // A namespace on a cluster-scoped object is dropped without an error.
    meta.erase("namespace");
  }
  return std::nullopt;
}

// Expects a body that has passed CheckBody. With only generateName the object leaves here without
// a name, so the name check is skipped for it.
std::optional<ApiError> PrepareCreate(const Kind& kind, json& body) {
  json& meta = body["metadata"];
  std::string name = meta.value("name", "");
  if (name.empty() && meta.value("generateName", "").empty()) {
    return Invalid(kind, "", "metadata.name", "Required value: name or generateName is required");
  }
  if (!name.empty()) {
    // Namespace names must be labels, which allow no dots and at most 63 characters; other names
    // follow the longer subdomain form.
    std::string why = kind.IsNamespace() ? ValidateLabel(name) : ValidateSubdomain(name);
    if (!why.empty()) return Invalid(kind, name, "metadata.name", gofmt::Sprintf("Invalid value: %q: %s", name, why));
  }
  for (const char* owned : {"resourceVersion", "selfLink", "deletionTimestamp", "deletionGracePeriodSeconds"}) {
    meta.erase(owned);
  }
  // Overwrites any uid, creationTimestamp or generation the client sent.
  meta["uid"] = NewUid();
  meta["creationTimestamp"] = NowRfc3339();
  meta["generation"] = 1;
  if (kind.status) body.erase("status");
  // Has to follow the erase above, which would otherwise remove the phase again for a Namespace
  // kind that has the status subresource.
  if (kind.IsNamespace()) body["status"] = {{"phase", "Active"}};
  return std::nullopt;
}

// Returns the document to store and leaves old unchanged. An empty name, resourceVersion or uid in
// the body skips the matching check.
std::expected<json, ApiError> PrepareUpdate(const Kind& kind, const json& old, json body, bool status) {
  std::string name = MetadataString(old, "name");
  std::string body_name = body["metadata"].value("name", "");
  if (!body_name.empty() && body_name != name) {
    return std::unexpected(BadRequest(
        gofmt::Sprintf("the name of the object (%s) does not match the name on the URL (%s)", body_name, name)));
  }
  std::string rv = body["metadata"].value("resourceVersion", "");
  // This is the optimistic lock: a client that read version 5 is refused once the stored object is
  // at 6. A body without a resourceVersion updates unconditionally.
  if (!rv.empty() && rv != MetadataString(old, "resourceVersion")) {
    return std::unexpected(
        Conflict(kind, name, "the object has been modified; please apply your changes to the latest version and try again"));
  }
  std::string uid = body["metadata"].value("uid", "");
  if (!uid.empty() && uid != MetadataString(old, "uid")) {
    return std::unexpected(Conflict(kind, name, gofmt::Sprintf("Precondition failed: UID in precondition: %s, UID in object meta: %s",
                                                               uid, MetadataString(old, "uid"))));
  }

  json next;
  if (status) {
    // Only the status and the labels and annotations come from the body.
    next = old;
    if (body.contains("status")) {
      next["status"] = body["status"];
    } else {
      // The body replaces the status rather than merging into it, so leaving it out removes the
      // stored one. Labels and annotations below work the same way.
      next.erase("status");
    }
    for (const char* field : {"labels", "annotations"}) {
      if (body["metadata"].contains(field)) {
        next["metadata"][field] = body["metadata"][field];
      } else {
        next["metadata"].erase(field);
      }
    }
  } else {
    // From here on body is moved from; read next instead.
    next = std::move(body);
    json& meta = next["metadata"];
    const json& old_meta = old["metadata"];
    // The server owns these; whatever the body says is replaced.
    for (const char* owned : {"name", "namespace", "uid", "creationTimestamp", "generation", "resourceVersion",
                              "deletionTimestamp", "deletionGracePeriodSeconds"}) {
      if (old_meta.contains(owned)) {
        // Metadata outside this list, such as labels or finalizers, comes from the body. The
        // resourceVersion carried over is still the stored object's.
        meta[owned] = old_meta[owned];
      } else {
        meta.erase(owned);
      }
    }
    meta.erase("selfLink");
    // A normal update cannot change the status of a kind that has the subresource; the stored
    // status is put back, or removed if there was none.
    if (kind.status) {
      if (old.contains("status")) {
        next["status"] = old["status"];
      } else {
        next.erase("status");
      }
    }
    // A change only to labels or annotations leaves the generation alone, since SpecPart drops
    // metadata. A changed spec takes generation 3 to 4, and a stored object without one gets 1.
    if (SpecPart(kind, next) != SpecPart(kind, old)) {
      meta["generation"] = old_meta.value("generation", int64_t{0}) + 1;
    }
  }
  return next;
}

}  // namespace orvane::standins::kubeapiserver
