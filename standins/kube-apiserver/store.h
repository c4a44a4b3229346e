// The object store: every object of every served resource, one global
// resourceVersion counter, a bounded history of changes for watch resumes,
// and the open watches. One mutex guards it all; watches get their events
// through their own queues, so a slow reader never holds the store up.
//
// The work of a request follows what it touches, not the store's size:
// objects are kept by (namespace, name), so a namespace's objects are one
// range; labels ("key=value"), uids and owner references are indexed, so
// label lists and the garbage collector's look-ups do not walk every object;
// a change is offered only to the watches of its resource.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "standins/kube-apiserver/api_error.h"
#include "standins/kube-apiserver/kinds.h"
#include "standins/kube-apiserver/patch.h"
#include "standins/kube-apiserver/selector.h"
#include "standins/kube-apiserver/watcher.h"

namespace orvane::standins::kubeapiserver {

template <class T>
using ApiResult = std::expected<T, ApiError>;

struct StoreOptions {
  // Changes kept for watch resumes, across every resource. The real server's
  // watch cache keeps about 100 per resource; one shared, small history makes
  // clients meet 410 Expired and relist the way they must against it.
  size_t history = 100;
  size_t watch_queue = 10000;   // events a watch may fall behind before it is dropped
};

struct ListResult {
  std::vector<ObjectPtr> items;
  uint64_t resource_version = 0;
  std::string continue_token;
  int64_t remaining = 0;
};

// What the watch should start with.
struct WatchStart {
  // Empty or "0": every current object as ADDED first; otherwise the changes
  // after this version from the history.
  std::string resource_version;
};

class Store {
 public:
  Store(const KindRegistry& kinds, StoreOptions options);

  uint64_t CurrentVersion() const;

  ApiResult<ObjectPtr> Get(const Kind& kind, const std::string& ns, const std::string& name) const;
  // `ns` empty: every namespace. `limit` 0: no limit.
  ApiResult<ListResult> List(const Kind& kind, const std::string& ns, const LabelSelector& labels,
                             const FieldSelector& fields, int64_t limit, const std::string& continue_token) const;
  ApiResult<ObjectPtr> Create(const Kind& kind, const std::string& ns, nlohmann::json body, bool dry_run);
  // `status`: the status subresource (only the status and labels/annotations
  // of the body count); otherwise the main resource (the status is kept).
  ApiResult<ObjectPtr> Update(const Kind& kind, const std::string& ns, const std::string& name,
                              nlohmann::json body, bool status, bool dry_run);
  ApiResult<ObjectPtr> Patch(const Kind& kind, const std::string& ns, const std::string& name, PatchType type,
                             const std::string& patch, bool status, bool dry_run);
  // `options` is the DeleteOptions body (null when none was sent).
  ApiResult<ObjectPtr> Delete(const Kind& kind, const std::string& ns, const std::string& name,
                              const nlohmann::json& options, bool dry_run);
  ApiResult<std::vector<ObjectPtr>> DeleteCollection(const Kind& kind, const std::string& ns,
                                                     const LabelSelector& labels, const FieldSelector& fields,
                                                     bool dry_run);

  ApiResult<std::shared_ptr<Watcher>> Watch(WatchFilter filter, const WatchStart& start);
  void Unwatch(const std::shared_ptr<Watcher>& watcher);
  void CloseWatchers();

  // The whole store as JSON text, and back. The lock is held only to take the
  // objects, not to encode them. Restore() replaces everything; the history
  // starts empty, so older versions are gone after a restore.
  std::string SnapshotText() const;
  Result<void> Restore(const nlohmann::json& state);
  // Called (without the store lock) after every committed change.
  void SetOnChange(std::function<void()> on_change) { on_change_ = std::move(on_change); }

  // A kind defined while the server runs (crd.h): its collection is made,
  // and a restore keeps its objects. Call before serving it.
  void AddKind(const Kind& kind);
  // Checks (and may prune) the object a create or an update is about to
  // store; `old` is null on create. Called with the store lock held: it must
  // not call back into the store. Set before serving.
  using Validator = std::function<std::optional<ApiError>(const Kind&, nlohmann::json& object, const nlohmann::json* old)>;
  void SetValidator(Validator validator) { validator_ = std::move(validator); }

 private:
  using Key = std::pair<std::string, std::string>;  // namespace, name
  using Collection = std::map<Key, ObjectPtr>;
  using Place = std::pair<std::string, Key>;  // resource, key

  // Keeps the indexes in step with one object moving from `old` to `now`
  // (either may be null).
  void IndexLocked(const std::string& resource, const Key& key, const ObjectPtr& old, const ObjectPtr& now);
  void RebuildIndexesLocked();
  // Calls `visit` on the objects of `c` that may match, in key order from
  // after `after` (when given), until it returns false: a metadata.name
  // term is one look-up, a required label one index entry, a namespace one
  // range; otherwise every object.
  void Candidates(const std::string& resource, const Collection& c, const std::string& ns,
                  const LabelSelector& labels, const FieldSelector& fields, const std::optional<Key>& after,
                  const std::function<bool(const Key&, const ObjectPtr&)>& visit) const;

  ApiResult<ObjectPtr> UpdateLocked(const Kind& kind, const std::string& ns, const std::string& name,
                                    nlohmann::json body, bool status, bool dry_run);
  ApiResult<ObjectPtr> DeleteLocked(const Kind& kind, const Key& key, bool dry_run);
  // Deletes the objects owned by `uid` that have no other owner left.
  void CollectDependentsLocked(const std::string& uid);
  // Deletes the object at `key` when it names owners and none of them exists.
  void CollectIfOrphanedLocked(const Kind& kind, const Key& key);
  // Stores `object` (null: deletes) at a new version and records the change.
  ObjectPtr CommitLocked(const Kind& kind, const Key& key, nlohmann::json object, const char* type);
  void Changed();
  // A create in a namespace that does not exist is refused as the real
  // server refuses it: 404 namespaces "x" not found.
  std::optional<ApiError> CheckNamespaceLocked(const Kind& kind, const std::string& ns) const;

  KindRegistry kinds_;  // grows by AddKind() only
  const Kind* namespaces_ = nullptr;  // the core Namespace kind, when served
  const StoreOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Collection> collections_;  // by Kind::ResourceKey()
  uint64_t version_ = 1;
  uint64_t compacted_ = 1;  // versions at or below this are no longer in the history
  struct Change {
    uint64_t rv;
    std::string resource;
    std::string type;
    ObjectPtr object;
    ObjectPtr old_object;
  };
  std::deque<Change> history_;
  std::set<std::shared_ptr<Watcher>> watchers_;
  std::map<std::string, std::set<std::shared_ptr<Watcher>>> watchers_by_resource_;
  std::map<std::string, const Kind*> kind_by_resource_;
  // resource -> "key=value" -> the objects whose labels hold it
  std::map<std::string, std::map<std::string, std::set<Key>>> labels_;
  std::map<std::string, Place> by_uid_;                  // uid -> where the object is
  std::map<std::string, std::set<Place>> dependents_;    // owner uid -> objects naming it
  std::function<void()> on_change_;
  Validator validator_;
};

}  // namespace orvane::standins::kubeapiserver
