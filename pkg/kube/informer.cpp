/*
 * Mirrors a remote collection into an Indexer and tells handlers about changes. Run lists
 * everything once, then watches from the last resource version, listing again when the watch fails
 * or its version has expired. Both paths update the cache first and then queue a notification. A
 * separate dispatcher thread takes the queue in batches and calls the handlers, so a slow handler
 * delays other handlers but not the cache. The queue, handler list, resource version and open
 * stream each have their own mutex.
 */
#include "pkg/kube/informer.h"

#include <random>
#include <thread>
#include <unordered_map>

#include "pkg/base/gofmt.h"
#include "pkg/klog/klog.h"
#include "pkg/kube/status_error.h"

namespace orvane::kube {

ListWatch NewListWatch(ResourceClient client, TweakListOptionsFunc tweak) {
  ListWatch lw;
  // The closures own copies of the client and the tweak. The tweak works on a copy of the options
  // and runs last, so it can override what the informer asked for without touching the caller's
  // value.
  lw.list = [client, tweak](const ListOptions& opts) {
    ListOptions o = opts;
    if (tweak) tweak(o);
    return client.List(Context::Background(), o);
  };
  lw.watch = [client, tweak](const ListOptions& opts) {
    ListOptions o = opts;
    if (tweak) tweak(o);
    return client.Watch(Context::Background(), o);
  };
  return lw;
}

SharedIndexInformer::SharedIndexInformer(ListWatch lw, std::string type_name, std::chrono::nanoseconds resync,
                                         Indexers indexers, InformerOptions options)
    : lw_(std::move(lw)),
      type_name_(std::move(type_name)),
      resync_(resync),
      options_(options),
      indexer_(std::make_shared<Indexer>(std::move(indexers), options.decoder)) {}

SharedIndexInformer::~SharedIndexInformer() = default;

// Before Run the handler is just stored. On a started informer, the cached objects are replayed to
// it as adds, addressed by its index so that the other handlers do not see them again.
void SharedIndexInformer::AddEventHandler(ResourceEventHandler handler) {
  int index;
  {
    std::lock_guard lock(handlers_mu_);
    handlers_.push_back(std::move(handler));
    index = static_cast<int>(handlers_.size()) - 1;
  }
  if (started_.load()) {
    for (auto& obj : indexer_->List()) Enqueue({Notification::Kind::kAdd, nullptr, obj, true, index});
  }
}

Result<void> SharedIndexInformer::AddIndexers(const Indexers& indexers) {
  // Once started, the set of indexes is fixed.
  if (started_.load()) return Fail("informer has already started");
  return indexer_->AddIndexers(indexers);
}

std::string SharedIndexInformer::LastSyncResourceVersion() const {
  std::lock_guard lock(rv_mu_);
  return resource_version_;
}

void SharedIndexInformer::SetResourceVersion(const std::string& rv) {
  // An object or list without a version must not wipe out the point to resume from.
  if (rv.empty()) return;
  std::lock_guard lock(rv_mu_);
  resource_version_ = rv;
}

void SharedIndexInformer::Enqueue(Notification n) {
  {
    std::lock_guard lock(queue_mu_);
    queue_.push_back(std::move(n));
  }
  queue_cv_.notify_all();
}

// Waits for `d` or until stop is requested; false means stopped. The predicate is never true, so a
// spurious wakeup does not end the wait early.
bool SharedIndexInformer::SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

void SharedIndexInformer::Dispatch(std::stop_token stop) {
  auto next_resync = std::chrono::steady_clock::now() + resync_;
  while (!stop.stop_requested()) {
    std::deque<Notification> batch;
    {
      std::unique_lock lock(queue_mu_);
      auto ready = [&] { return !queue_.empty(); };
      if (resync_.count() > 0) {
        // Wakes on a new notification, on stop or at the resync time, whichever comes first. A
        // resync of 0 or less waits without a deadline.
        queue_cv_.wait_until(lock, stop, next_resync, ready);
      } else {
        queue_cv_.wait(lock, stop, ready);
      }
      // Notifications still queued at stop are dropped.
      if (stop.stop_requested()) return;
      // Taking the whole queue at once frees the lock before handlers run, so the list and watch
      // side can keep queuing.
      batch.swap(queue_);
    }
    if (resync_.count() > 0 && std::chrono::steady_clock::now() >= next_resync) {
      next_resync = std::chrono::steady_clock::now() + resync_;
      if (synced_.load()) {
        // A resync repeats each cached object as an update with the same old and new object. These
        // come after the real changes taken in this batch.
        for (auto& obj : indexer_->List()) batch.push_back({Notification::Kind::kUpdate, obj, obj, false, -1});
      }
    }
    std::vector<ResourceEventHandler> handlers;
    {
      std::lock_guard lock(handlers_mu_);
      // Handlers run from a copy, without the lock, so one may call AddEventHandler itself.
      // Handlers are only ever appended, which keeps the index in `only` valid.
      handlers = handlers_;
    }
    for (const auto& n : batch) {
      for (int i = 0; i < static_cast<int>(handlers.size()); ++i) {
        if (n.only >= 0 && n.only != i) continue;
        const auto& h = handlers[i];
        // An exception is logged and the next handler still runs; escaping the thread function
        // would end the process.
        try {
          switch (n.kind) {
            case Notification::Kind::kAdd:
              if (h.on_add) h.on_add(n.obj, n.flag);
              break;
            case Notification::Kind::kUpdate:
              if (h.on_update) h.on_update(n.old_obj, n.obj);
              break;
            case Notification::Kind::kDelete:
              if (h.on_delete) h.on_delete(n.obj, n.flag);
              break;
          }
        } catch (const std::exception& e) {
          klog::Error(gofmt::Sprintf("event handler of %s failed: %s", type_name_, e.what()));
        } catch (...) {
          klog::Error(gofmt::Sprintf("event handler of %s failed", type_name_));
        }
      }
    }
  }
}

// Fetches the full list, swaps it into the cache and queues the differences. With a@1, b@2, c@3
// cached and a@1, b@5, d@6 listed, b gives an update, d an add, c a delete and a nothing.
Result<void> SharedIndexInformer::ListOnce(bool initial) {
  ListOptions opts;
  auto list = lw_.list(opts);
  // Failed attempts are counted as well.
  lists_.fetch_add(1);
  if (!list) return Fail(list.error());
  Object& lst = *list;
  std::vector<ObjectPtr> items;
  if (lst.is_object() && lst.contains("items") && lst["items"].is_array()) {
    items.reserve(lst["items"].size());
    // Moved, not copied: a large list would otherwise be held twice.
    for (auto& item : lst["items"]) items.push_back(std::make_shared<const Object>(std::move(item)));
  } else if (!(lst.is_object() && (!lst.contains("items") || lst["items"].is_null()))) {
    // Missing or null items were accepted above as an empty list; any other shape is an error and
    // leaves the cache as it was.
    return Fail(gofmt::Sprintf("unable to understand list result for %s", type_name_));
  }
  std::unordered_map<std::string, ObjectPtr> old;
  // The previous content must be saved before Replace discards it, or there would be nothing to
  // compare with.
  for (auto& o : indexer_->List()) old.emplace(ObjectKey(*o), o);
  // Passes a copy of the pointers, since `items` is still needed below.
  indexer_->Replace(items);
  for (const auto& obj : items) {
    auto it = old.find(ObjectKey(*obj));
    if (it == old.end()) {
      Enqueue({Notification::Kind::kAdd, nullptr, obj, initial, -1});
    } else {
      if (meta::ResourceVersion(*it->second) != meta::ResourceVersion(*obj)) {
        Enqueue({Notification::Kind::kUpdate, it->second, obj, false, -1});
      }
      old.erase(it);
    }
  }
  // What is left vanished between lists. The final state was not seen, so the last cached object
  // is sent, with the flag true to tell it from a watched delete.
  for (auto& [key, obj] : old) Enqueue({Notification::Kind::kDelete, nullptr, obj, true, -1});
  std::string rv;
  if (lst.is_object() && lst.contains("metadata") && lst["metadata"].is_object()) {
    auto m = lst["metadata"].find("resourceVersion");
    if (m != lst["metadata"].end() && m->is_string()) rv = m->get<std::string>();
  }
  SetResourceVersion(rv);
  // Set once the cache is filled and the notifications are queued; handlers may not have run yet.
  synced_.store(true);
  return Ok();
}

void SharedIndexInformer::Apply(const WatchEvent& e) {
  auto obj = std::make_shared<const Object>(e.object);
  // Every event moves the resume point, and for a bookmark that is all there is to do.
  SetResourceVersion(meta::ResourceVersion(*obj));
  if (e.type == EventType::kBookmark) return;
  std::string key = ObjectKey(*obj);
  // Read before the cache changes: whether an entry existed decides between update and add,
  // whatever the event type says.
  ObjectPtr old = indexer_->GetByKey(key);
  if (e.type == EventType::kDeleted) {
    indexer_->Delete(key);
    Enqueue({Notification::Kind::kDelete, nullptr, obj, false, -1});
    return;
  }
  indexer_->Add(obj);
  if (old) {
    Enqueue({Notification::Kind::kUpdate, old, obj, false, -1});
  } else {
    Enqueue({Notification::Kind::kAdd, nullptr, obj, false, -1});
  }
}

// Runs one watch from the last known version until it ends, and returns what Run should do next.
SharedIndexInformer::WatchOutcome SharedIndexInformer::WatchOnce(std::stop_token stop) {
  ListOptions opts;
  opts.resource_version = LastSyncResourceVersion();
  opts.allow_watch_bookmarks = true;
  {
    thread_local std::mt19937 rng{std::random_device{}()};
    // A random length keeps many watches from expiring together. Raising `hi` to at least `lo` is
    // required by the distribution: limits of 300 and 600 give 300 to 600 inclusive, while 300 and
    // 200 give exactly 300.
    auto lo = options_.min_watch_timeout.count(), hi = std::max(lo, options_.max_watch_timeout.count());
    opts.timeout_seconds = std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  }
  auto opened = lw_.watch(opts);
  if (stop.stop_requested()) return WatchOutcome::kStopped;
  if (!opened) {
    if (IsGone(opened.error())) return WatchOutcome::kRelist;
    klog::Error(gofmt::Sprintf("failed to watch %s: %v", type_name_, opened.error()));
    return WatchOutcome::kRelistAfterBackoff;
  }
  std::shared_ptr<WatchStream> stream = *opened;
  {
    std::lock_guard lock(stream_mu_);
    stream_ = stream;
  }
  // Stop may have been requested before `stream_` was set, when the callback in Run found nothing
  // to close. Without this check, Next could go on blocking.
  if (stop.stop_requested()) stream->Stop();
  WatchOutcome outcome = WatchOutcome::kResume;
  while (auto e = stream->Next()) {
    if (e->type == EventType::kError) {
      StatusError s = StatusFromJSON(e->object, 500);
      // The resume version is too old for the server, so only a new list helps, and no delay is
      // needed.
      if (s.code == 410 || s.reason == reason::kGone || s.reason == reason::kExpired) {
        klog::V(4, gofmt::Sprintf("watch of %s closed: %s", type_name_, s.message));
        outcome = WatchOutcome::kRelist;
      } else {
        klog::Error(gofmt::Sprintf("watch of %s ended with an error: %s", type_name_, s.message));
        outcome = WatchOutcome::kRelistAfterBackoff;
      }
      break;
    }
    Apply(*e);
  }
  stream->Stop();
  {
    // From here the stop callback no longer reaches this finished stream.
    std::lock_guard lock(stream_mu_);
    stream_.reset();
  }
  if (stop.stop_requested()) return WatchOutcome::kStopped;
  if (outcome != WatchOutcome::kResume) return outcome;
  // A stream that ends without an error, as on its timeout, is normal: the next watch resumes from
  // the last version without a new list.
  Error err = stream->EndError();
  if (!err.text().empty()) {
    klog::Error(gofmt::Sprintf("watch of %s broke: %v", type_name_, err));
    return WatchOutcome::kRelistAfterBackoff;
  }
  return WatchOutcome::kResume;
}

// Blocks until stop is requested. Works once per informer; further calls return at once.
void SharedIndexInformer::Run(std::stop_token stop) {
  if (started_.exchange(true)) return;
  // Declared before the stop callback and so destroyed after it. The jthread destructor requests
  // stop and joins, so no handler is running once Run has returned.
  std::jthread dispatcher([this](std::stop_token st) { Dispatch(st); });
  // Ends a watch blocked in Next. The pointer is copied under the lock and stopped outside it; if
  // stop was already requested, the callback runs right here.
  std::stop_callback on_stop(stop, [this] {
    std::shared_ptr<WatchStream> open;
    {
      std::lock_guard lock(stream_mu_);
      open = stream_;
    }
    if (open) open->Stop();
  });
  auto backoff = options_.initial_backoff;
  // Doubles up to the limit: 1 s with a maximum of 5 s gives waits of 1, 2, 4, 5, 5.
  auto grow = [&] { backoff = std::min(backoff * 2, options_.max_backoff); };
  bool need_list = true;
  while (!stop.stop_requested()) {
    if (need_list) {
      // Adds count as initial until a list has succeeded, so failed first attempts do not change
      // that.
      auto r = ListOnce(!synced_.load());
      if (!r) {
        if (stop.stop_requested()) break;
        klog::Error(gofmt::Sprintf("failed to list %s: %v", type_name_, r.error()));
        if (!SleepFor(stop, backoff)) break;
        grow();
        continue;
      }
      need_list = false;
      backoff = options_.initial_backoff;
    }
    switch (WatchOnce(stop)) {
      case WatchOutcome::kStopped:
        return;
      case WatchOutcome::kResume:
        backoff = options_.initial_backoff;
        break;
      case WatchOutcome::kRelist:
        need_list = true;
        break;
      case WatchOutcome::kRelistAfterBackoff:
        need_list = true;
        if (!SleepFor(stop, backoff)) return;
        grow();
        break;
    }
  }
}

// Waits for the informers in turn, checking every 100 ms. They must be running elsewhere, as
// nothing is started here. False means stop came while one was unsynced; if all are synced, the
// result is true even after a stop.
bool WaitForCacheSync(std::stop_token stop, const std::vector<std::shared_ptr<SharedIndexInformer>>& informers) {
  for (const auto& inf : informers) {
    while (!inf->HasSynced()) {
      if (stop.stop_requested()) return false;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
    }
  }
  return true;
}

std::shared_ptr<SharedIndexInformer> NewFilteredInformer(ResourceClient client, std::chrono::nanoseconds resync,
                                                         Indexers indexers, TweakListOptionsFunc tweak,
                                                         InformerOptions options) {
  // Built before `client` is moved away in the return statement.
  std::string name = client.info().gvr.GV().String() + "." + client.info().kind;
  // A caller's own function under the namespace name is kept; the default fills in only when it is
  // missing.
  if (!indexers.count(kNamespaceIndex)) indexers[kNamespaceIndex] = MetaNamespaceIndexFunc;
  return std::make_shared<SharedIndexInformer>(NewListWatch(std::move(client), std::move(tweak)), name, resync,
                                               std::move(indexers), options);
}

}  // namespace orvane::kube
