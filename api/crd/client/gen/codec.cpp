/*
 * Decides from the type metadata alone whether an object may be decoded as the wanted kind, before
 * any member is converted.
 */
#include "api/crd/client/gen/codec.h"

namespace orvane::crd::gen {

Result<void> CheckKind(const kube::Scheme& scheme, const kube::Object& obj, const kube::ResourceInfo& want,
                       bool list) {
  if (!obj.is_object()) return Fail("unable to decode the object: not a JSON object");
  std::string api_version = kube::meta::APIVersion(obj);
  std::string kind = kube::meta::Kind(obj);
  // Both must be empty: an object with only one of them goes on to the lookup.
  if (api_version.empty() && kind.empty()) return Ok();
  auto gv = kube::GroupVersion::Parse(api_version);
  std::string item_kind = kind;
  if (list) {
    // "WorkspaceList" yields "Workspace"; a bare "List" is refused, as no item kind would remain.
    if (kind.size() <= 4 || kind.compare(kind.size() - 4, 4, "List") != 0) {
      return Fail(gofmt::Sprintf("no kind %q is registered for version %q in the client scheme", kind, api_version));
    }
    item_kind = kind.substr(0, kind.size() - 4);
  }
  if (!scheme.ForKind({gv.group, gv.version, item_kind})) {
    return Fail(gofmt::Sprintf("no kind %q is registered for version %q in the client scheme", kind, api_version));
  }
  // Runs after the lookup, so this message always concerns a registered kind.
  if (gv != want.gvr.GV() || item_kind != want.kind) {
    return Fail(gofmt::Sprintf("unable to decode %s %s into %s %s%s", api_version, kind, want.APIVersion(), want.kind,
                               list ? "List" : ""));
  }
  return Ok();
}

}  // namespace orvane::crd::gen
