// CustomResourceDefinitions (apiextensions.k8s.io/v1): what a definition
// defines, and the kinds the server serves while definitions exist.
//
// The built-in kinds (kinds.yaml) stay, except in a group that has at least
// one definition (or that the server was told to take from definitions
// only): such a group is served exactly as its definitions say, and a kind
// of it that no definition names is not found, as on a real cluster.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/kube-apiserver/api_error.h"
#include "standins/kube-apiserver/kinds.h"
#include "standins/kube-apiserver/watcher.h"

namespace orvane::standins::kubeapiserver {

// One served version of a definition.
struct DefinedKind {
  Kind kind;
  nlohmann::json schema;  // openAPIV3Schema
};

bool IsDefinitionKind(const Kind& kind);

// The definition objects of a state file's document (Store::SnapshotText()),
// so that their kinds are served before the objects are restored.
std::vector<ObjectPtr> DefinitionsInState(const nlohmann::json& state);

// The kinds a definition object defines (its served versions); 422 Invalid,
// with the real server's field texts, when it is not a definition the server
// can serve. `old` (an update) keeps the scope and names.
std::expected<std::vector<DefinedKind>, ApiError> ReadDefinition(const nlohmann::json& crd,
                                                                 const nlohmann::json* old = nullptr);

// What is served at one moment: every kind, and the schemas of defined ones.
struct ServedKinds {
  KindRegistry kinds;
  std::map<std::string, nlohmann::json> schemas;  // by Kind::ResourceKey()
};

class Definitions {
 public:
  // `defined_groups`: groups served from definitions only from the start.
  Definitions(KindRegistry builtin, std::vector<std::string> defined_groups);

  // Read without a lock; a request keeps the snapshot it started with.
  std::shared_ptr<const ServedKinds> Served() const { return served_.load(); }

  struct Change {
    std::vector<Kind> added;    // now defined: the store makes room for them
    std::vector<Kind> removed;  // no longer defined: their objects go
  };
  // Recomputes what is served from the stored definitions (bad ones are
  // skipped: they were refused when written). `make_room` is called for
  // each added kind before it is served.
  Change Rebuild(const std::vector<ObjectPtr>& definitions,
                 const std::function<void(const Kind&)>& make_room = nullptr);

  // The store's check of an object about to be written: a definition is
  // read as ReadDefinition() reads it; an object of a defined kind is
  // checked against (and pruned by) its schema.
  std::optional<ApiError> Check(const Kind& kind, nlohmann::json& object, const nlohmann::json* old) const;

 private:
  const KindRegistry builtin_;
  const std::vector<std::string> defined_groups_;
  std::mutex rebuild_mu_;
  std::atomic<std::shared_ptr<const ServedKinds>> served_;
};

}  // namespace orvane::standins::kubeapiserver
