// A short-lived, shared copy of one fixed row of the appearance settings
// (themes, top navigation, login page): the console loads these on every
// page, and the rows carry image texts of up to a megabyte.
//
// The slot holds an immutable entry {record, expiry} and is replaced whole.
// Concurrent misses collapse into one database read per key; a read holds
// its key for at most 500 ms, so a slow read does not hold back later
// callers. Clear() empties the slot after a write and makes every read that
// started before it unable to store its (possibly older) record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "pkg/base/result.h"
#include "pkg/singleflight/singleflight.h"

namespace orvane::repository {

template <class T>
class CachedRow {
 public:
  using Ptr = std::shared_ptr<const T>;
  using Clock = std::chrono::steady_clock;

  struct Entry {
    Ptr data;
    Clock::time_point expireAt;
  };

  CachedRow(std::string key, Clock::duration lifetime) : key_(std::move(key)), lifetime_(lifetime) {}

  // The fresh cached record, else the result of `read` (shared with the
  // callers that arrive while it runs). Failures are not cached.
  Result<Ptr> Get(const std::function<Result<Ptr>()>& read) {
    if (auto e = slot_.load(); e && e->data && Clock::now() < e->expireAt) return e->data;
    const uint64_t generation = generation_.load();
    Result<Ptr> r = group_.Do(key_, kKeyHold, read);
    if (r && *r && generation_.load() == generation) {
      slot_.store(std::make_shared<const Entry>(Entry{*r, Clock::now() + lifetime_}));
    }
    return r;
  }

  // The entry as it stands, fresh or expired; null when the slot is empty.
  std::shared_ptr<const Entry> Peek() const { return slot_.load(); }

  // After a successful write: the next read goes to the database.
  void Clear() {
    generation_.fetch_add(1);
    group_.Forget(key_);
    slot_.store(nullptr);
  }

  static constexpr std::chrono::milliseconds kKeyHold{500};

 private:
  const std::string key_;
  const Clock::duration lifetime_;
  std::atomic<std::shared_ptr<const Entry>> slot_;
  std::atomic<uint64_t> generation_{0};
  singleflight::Group<Result<Ptr>> group_;
};

}  // namespace orvane::repository
