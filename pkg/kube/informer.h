// Shared index informers: list a kind, then follow a watch, keeping an
// indexed cache current and telling event handlers what changed.
//
// The watch resumes from the last resourceVersion seen when the server ends
// it cleanly; a 410 Gone, an ERROR event or a broken stream makes the
// informer list again (after a back-off when the server is failing), and the
// cache converges on what the new list says: missing objects are reported
// deleted, changed ones updated.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/kube/indexer.h"
#include "pkg/kube/options.h"
#include "pkg/kube/resource_client.h"
#include "pkg/kube/watch.h"

namespace orvane::kube {

struct ListWatch {
  // Returns the list object ("metadata.resourceVersion", "items").
  std::function<Result<Object>(const ListOptions&)> list;
  std::function<Result<std::shared_ptr<WatchStream>>(const ListOptions&)> watch;
};

using TweakListOptionsFunc = std::function<void(ListOptions&)>;

// List and watch through a resource client (its namespace, all when empty),
// calling `tweak` on every call's own options.
ListWatch NewListWatch(ResourceClient client, TweakListOptionsFunc tweak = nullptr);

struct ResourceEventHandler {
  std::function<void(const ObjectPtr& obj, bool in_initial_list)> on_add;
  std::function<void(const ObjectPtr& old_obj, const ObjectPtr& new_obj)> on_update;
  // `final_state_unknown`: the deletion was missed by the watch and found by
  // a later list; `obj` is then the last state the cache knew.
  std::function<void(const ObjectPtr& obj, bool final_state_unknown)> on_delete;
};

// A handler that calls `changed` for every add, update and delete, whatever
// the object: for caches that rebuild whole from their listers on any change.
inline ResourceEventHandler OnAnyChange(std::function<void()> changed) {
  ResourceEventHandler h;
  h.on_add = [changed](const ObjectPtr&, bool) { changed(); };
  h.on_update = [changed](const ObjectPtr&, const ObjectPtr&) { changed(); };
  h.on_delete = [changed](const ObjectPtr&, bool) { changed(); };
  return h;
}

struct InformerOptions {
  std::chrono::milliseconds initial_backoff{800};
  std::chrono::milliseconds max_backoff{30000};
  // Server-side watch time-out range; each watch picks one at random.
  std::chrono::seconds min_watch_timeout{300};
  std::chrono::seconds max_watch_timeout{600};
  // Decodes each cached object into a kind's type (see Indexer); none: JSON only.
  TypedDecoder decoder;
};

// A decoder into T through from_json; objects that do not decode are left out
// of the typed views.
template <class T>
TypedDecoder DecoderFor() {
  return [](const Object& o) -> std::shared_ptr<const void> {
    try {
      return std::make_shared<const T>(o.get<T>());
    } catch (const std::exception&) {
      return nullptr;
    }
  };
}

class SharedIndexInformer : public std::enable_shared_from_this<SharedIndexInformer> {
 public:
  // `type_name` names the kind in logs ("*v1alpha1.Widget"). A resync period
  // above 0 replays the cache to the handlers as updates at that interval.
  SharedIndexInformer(ListWatch lw, std::string type_name, std::chrono::nanoseconds resync,
                      Indexers indexers = NamespaceIndexers(), InformerOptions options = {});
  ~SharedIndexInformer();

  // Handlers added after the informer has started first get an add for every cached object.
  void AddEventHandler(ResourceEventHandler handler);
  Result<void> AddIndexers(const Indexers& indexers);

  // Lists and watches until `stop` is requested; then returns. Runs once.
  void Run(std::stop_token stop);
  bool HasSynced() const { return synced_.load(); }
  bool IsStarted() const { return started_.load(); }
  std::shared_ptr<Indexer> GetIndexer() const { return indexer_; }
  std::string LastSyncResourceVersion() const;
  const std::string& type_name() const { return type_name_; }
  // How many lists the informer has made (relists included).
  int ListCountForTest() const { return lists_.load(); }

 private:
  struct Notification {
    enum class Kind { kAdd, kUpdate, kDelete } kind;
    ObjectPtr old_obj, obj;
    bool flag = false;   // in_initial_list / final_state_unknown
    int only = -1;       // deliver to this handler alone (late handlers)
  };

  enum class WatchOutcome { kStopped, kResume, kRelist, kRelistAfterBackoff };

  Result<void> ListOnce(bool initial);
  WatchOutcome WatchOnce(std::stop_token stop);
  void Apply(const WatchEvent& e);
  void Enqueue(Notification n);
  void Dispatch(std::stop_token stop);
  bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);
  void SetResourceVersion(const std::string& rv);

  ListWatch lw_;
  std::string type_name_;
  std::chrono::nanoseconds resync_;
  InformerOptions options_;
  std::shared_ptr<Indexer> indexer_;

  std::atomic<bool> synced_{false};
  std::atomic<bool> started_{false};
  std::atomic<int> lists_{0};

  mutable std::mutex rv_mu_;
  std::string resource_version_;

  std::mutex handlers_mu_;
  std::vector<ResourceEventHandler> handlers_;

  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<Notification> queue_;

  std::mutex stream_mu_;
  std::shared_ptr<WatchStream> stream_;
};

// Waits until every informer has synced or `stop` is requested; true when all synced.
bool WaitForCacheSync(std::stop_token stop, const std::vector<std::shared_ptr<SharedIndexInformer>>& informers);

// An informer over a resource client with the "namespace" index (and `indexers`).
std::shared_ptr<SharedIndexInformer> NewFilteredInformer(ResourceClient client, std::chrono::nanoseconds resync,
                                                         Indexers indexers = NamespaceIndexers(),
                                                         TweakListOptionsFunc tweak = nullptr,
                                                         InformerOptions options = {});

}  // namespace orvane::kube
