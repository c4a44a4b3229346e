// The server's side of custom resource definitions: after a definition is
// written, what is served follows the stored definitions, and a definition
// gets the status a real server gives it once its names are served.
#include "pkg/base/gofmt.h"
#include "standins/kube-apiserver/api_server.h"

namespace orvane::standins::kubeapiserver {

using nlohmann::json;

namespace crd_sync_file {

constexpr char kDefinitionsKey[] = "apiextensions.k8s.io/v1/customresourcedefinitions";

bool Established(const json& crd) {
  const json status = crd.value("status", json::object());
  for (const json& c : status.value("conditions", json::array())) {
    if (c.value("type", "") == "Established" && c.value("status", "") == "True") return true;
  }
  return false;
}

json AcceptedStatus(const json& crd) {
  const json& spec = crd.at("spec");
  json versions = json::array();
  for (const json& v : spec.value("versions", json::array())) {
    if (v.value("storage", false)) versions.push_back(v.value("name", ""));
  }
  const std::string since = crd.at("metadata").value("creationTimestamp", "");
  auto condition = [&](const char* type, const char* reason, const char* message) {
    return json{{"type", type}, {"status", "True"}, {"lastTransitionTime", since}, {"reason", reason},
                {"message", message}};
  };
  return {{"conditions", {condition("NamesAccepted", "NoConflicts", "no conflicts found"),
                          condition("Established", "InitialNamesAccepted", "the initial names have been accepted")}},
          {"acceptedNames", spec.value("names", json::object())},
          {"storedVersions", versions}};
}

}  // namespace crd_sync_file

using namespace crd_sync_file;

std::vector<ObjectPtr> DefinitionsInState(const json& state) {
  std::vector<ObjectPtr> out;
  if (!state.is_object() || !state.contains("objects") || !state["objects"].is_object()) return out;
  auto it = state["objects"].find(kDefinitionsKey);
  if (it == state["objects"].end() || !it->is_array()) return out;
  for (const json& d : *it) out.push_back(std::make_shared<const json>(d));
  return out;
}

void ApiServer::ApplyDefinitions(const std::vector<ObjectPtr>& definitions) {
  Definitions::Change change = definitions_->Rebuild(definitions, [&](const Kind& k) { store_->AddKind(k); });
  // A definition deleted takes its objects along, as on a real cluster.
  for (const Kind& k : change.removed) store_->DeleteCollection(k, "", LabelSelector(), FieldSelector(), false);
}

void ApiServer::SyncDefinitions() {
  const Kind* kind = options_.kinds.Find("apiextensions.k8s.io", "v1", "customresourcedefinitions");
  if (!kind) return;
  auto list = store_->List(*kind, "", LabelSelector(), FieldSelector(), 0, "");
  if (!list) return;
  ApplyDefinitions(list->items);
  for (const ObjectPtr& d : list->items) {
    if (Established(*d) || !ReadDefinition(*d)) continue;
    json update = *d;
    update["status"] = AcceptedStatus(*d);
    // Lost to a concurrent write, the next write of it sets it again.
    store_->Update(*kind, "", (*d)["metadata"].value("name", ""), std::move(update), true, false);
  }
}

}  // namespace orvane::standins::kubeapiserver
