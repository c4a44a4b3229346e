/*
 * Answers come from a table read under a shared lock; a missing or expired name goes through one
 * shared read, which calls the look-up with no lock held and then stores what it got. The
 * invalidation count, taken before the look-up and compared after it, decides whether that answer
 * stays fresh for a lifetime or expires at once.
 */
#include "internal/service/group_directory.h"

#include <mutex>

#include "internal/infra/log/log.h"

namespace orvane::service {

GroupDirectory::GroupDirectory(Lookup lookup, std::chrono::milliseconds lifetime,
                               std::function<Clock::time_point()> now)
    : lookup_(std::move(lookup)), lifetime_(lifetime), now_(std::move(now)) {
  if (lifetime_ <= std::chrono::milliseconds::zero()) lifetime_ = kDefaultLifetime;
  if (!now_) now_ = [] { return Clock::now(); };
}

std::vector<std::string> GroupDirectory::IdsOf(const std::vector<std::string>& names) const {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    if (auto id = IdOf(name)) out.push_back(std::move(*id));
  }
  return out;
}

std::optional<std::string> GroupDirectory::IdOf(const std::string& name) const {
  if (name.empty()) return std::nullopt;
  {
    std::shared_lock lock(mu_);
    if (auto it = entries_.find(name); it != entries_.end() && now_() < it->second.expires) return it->second.id;
  }
  // The window only bounds a read that hangs; the identity server's own
  // time limit ends it sooner.
  return reads_.Do(name, lifetime_ * 10, [&] { return refresh(name); });
}

std::optional<std::string> GroupDirectory::refresh(const std::string& name) const {
  uint64_t before;
  {
    std::shared_lock lock(mu_);
    // A read that ended between this request's look-up and its turn here
    // has left a fresh answer.
    if (auto it = entries_.find(name); it != entries_.end() && now_() < it->second.expires) return it->second.id;
    before = invalidations_;
  }
  // Not the request's context: the read serves every request waiting on it.
  auto found = lookup_ ? lookup_(Context::Background(), name) : Result<std::optional<std::string>>(std::nullopt);
  if (!found) {
    std::shared_lock lock(mu_);
    // A failed read stores nothing, so the grace runs from the last answer: learnt at 0s, an id
    // still serves a failure at 3s but not one at 303s. An invalidated name has no entry left to
    // fall back on.
    if (auto it = entries_.find(name); it != entries_.end() && now_() < it->second.learnt + kStaleGrace) {
      log::Warnw("group id not read: the last known one is used", "group", name, "error", found.error());
      return it->second.id;
    }
    log::Warnw("group id not read: the group grants nothing", "group", name, "error", found.error());
    return std::nullopt;
  }
  std::optional<std::string> id = std::move(*found);
  if (id && id->empty()) id.reset();
  bool unchanged;
  {
    std::shared_lock lock(mu_);
    unchanged = invalidations_ == before;
  }
  store(name, id, unchanged);
  return id;
}

void GroupDirectory::store(const std::string& name, std::optional<std::string> id, bool cacheable) const {
  const auto now = now_();
  std::unique_lock lock(mu_);
  if (entries_.size() >= kMaxNames && !entries_.contains(name)) {
    std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
    if (entries_.size() >= kMaxNames) entries_.clear();
  }
  // Without a lifetime, expires equals now, and the strict comparison in IdOf makes the next
  // look-up read again.
  entries_[name] = Entry{std::move(id), now, cacheable ? now + lifetime_ : now};
}

void GroupDirectory::InvalidateName(const std::string& name) const {
  std::unique_lock lock(mu_);
  // Counted even when no entry is erased, since a read of the name may be running. The count is
  // shared by all names, so reads of other names running now expire at once too, at the cost of
  // one more read.
  ++invalidations_;
  entries_.erase(name);
}

void GroupDirectory::InvalidateId(const std::string& id) const {
  if (id.empty()) return;
  std::unique_lock lock(mu_);
  ++invalidations_;
  // An entry for a missing group holds nullopt, which equals no id, so it stays.
  std::erase_if(entries_, [&](const auto& e) { return e.second.id == id; });
}

}  // namespace orvane::service
