// One watch's queue of events. The store pushes under its own lock and never
// waits: a queue that grows past its capacity is marked overflowed, and the
// watch ends with an error event instead of slowing the store down.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "standins/kube-apiserver/selector.h"

namespace orvane::standins::kubeapiserver {

using ObjectPtr = std::shared_ptr<const nlohmann::json>;

// Which objects a watch sees.
struct WatchFilter {
  std::string resource;   // Kind::ResourceKey()
  std::string namespace_; // empty: every namespace
  LabelSelector labels;
  FieldSelector fields;

  bool Matches(const nlohmann::json& object) const;
};

struct WatchItem {
  std::string type;  // ADDED, MODIFIED, DELETED
  ObjectPtr object;
  bool initial = false;  // part of what the watch started with, not a live change
};

class Watcher {
 public:
  Watcher(WatchFilter filter, size_t capacity) : filter_(std::move(filter)), capacity_(capacity) {}

  enum class State { kItem, kTimeout, kOverflow, kClosed };
  // Waits until an item is ready or `until` passes. `progress` receives the
  // resource version up to which every change has been looked at for this
  // watch (the version a bookmark may carry) when the queue is empty.
  State Next(std::chrono::steady_clock::time_point until, WatchItem* out, uint64_t* progress);
  // Ends the watch: Next() returns kClosed once the queue is drained.
  void Close();

  // The store's version when the watch was registered.
  uint64_t start_version() const { return start_version_; }

  // Store side (called with the store's lock held). Offer() turns a change
  // into the event this watch sees, if any; initial items bypass the capacity.
  void Offer(const std::string& resource, const std::string& type, const ObjectPtr& object,
             const ObjectPtr& old_object, uint64_t rv);
  void PushInitial(WatchItem item);
  void SetProgress(uint64_t rv);
  void SetStartVersion(uint64_t rv) { start_version_ = rv; }

 private:
  void PushLocked(WatchItem item);

  const WatchFilter filter_;
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WatchItem> queue_;
  size_t initial_ = 0;  // initial items still queued (not counted against capacity)
  uint64_t progress_ = 0;
  uint64_t start_version_ = 0;
  bool overflow_ = false;
  bool closed_ = false;
};

}  // namespace orvane::standins::kubeapiserver
