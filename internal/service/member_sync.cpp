/*
 * Finds where the platform's member records disagree with the identity server's users and groups,
 * and hands each difference to the cleanup object. A run lists the server's members into one
 * in-memory snapshot, reads the ids and names the records hold, then walks the records against the
 * snapshot. Absence from the snapshot is only a hint: the server is asked again about that id or
 * name before anything is removed. Runs come from a background task after each interval or
 * straight from a caller, and both pass through the optional lock. A stop request reaches a run
 * through its context, checked between pages and between members.
 */
#include "internal/service/member_sync.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "internal/domain/role.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"

namespace orvane::service {
namespace member_sync {

struct IdentityListing {
  std::map<std::string, bool> userEnabled;  // by id
  std::set<std::string> userNames;          // lower case, as the identity server keeps them
  std::set<std::string> groupIds;
  std::set<std::string> groupNames;
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 can be where char is signed.
std::string LowerName(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A group and its subgroups, at any depth.
void AddGroupTree(const keycloak::kv::Json& group, IdentityListing& out, int depth = 0) {
  // The top group has depth 0, so levels 0 to 64 are read and deeper ones ignored. A group left
  // out this way is still looked up by id or name before its records are touched.
  if (!group.is_object() || depth > 64) return;
  if (auto id = group.find("id"); id != group.end() && id->is_string()) out.groupIds.insert(id->get<std::string>());
  if (auto name = group.find("name"); name != group.end() && name->is_string()) {
    out.groupNames.insert(name->get<std::string>());
  }
  if (auto subs = group.find("subGroups"); subs != group.end() && subs->is_array()) {
    for (const auto& sub : *subs) AddGroupTree(sub, out, depth + 1);
  }
}

// Every user and group, or the first error: no partial listing is returned.
Result<IdentityListing> ReadListing(const Context& ctx, keycloak::KeycloakInterface& identity, int64_t pageSize) {
  IdentityListing out;
  // The offset grows by the page size until a page comes back short. With a page size of 500 and
  // 1000 users, the pages at 0 and 500 are full and the empty one at 1000 ends the loop.
  for (int64_t offset = 0;; offset += pageSize) {
    if (ctx.Done()) return Fail(Error("list users of the identity server", ctx.Err()));
    auto page = identity.GetUsers(ctx, std::nullopt, std::nullopt, false, offset, pageSize, {});
    if (!page) return Fail(Error("list users of the identity server", page.error()));
    for (const auto& u : *page) {
      auto id = u.ID();
      if (!id || id->empty()) continue;
      // A user sent without an enabled flag counts as disabled.
      out.userEnabled[*id] = u.Enabled().value_or(false);
      if (auto name = u.Username()) out.userNames.insert(LowerName(*name));
    }
    if (static_cast<int64_t>(page->size()) < pageSize) break;
  }
  for (int64_t offset = 0;; offset += pageSize) {
    if (ctx.Done()) return Fail(Error("list groups of the identity server", ctx.Err()));
    auto page = identity.GetGroups(ctx, std::nullopt, offset, pageSize);
    if (!page) return Fail(Error("list groups of the identity server", page.error()));
    for (const auto& g : *page) AddGroupTree(g.json(), out);
    if (static_cast<int64_t>(page->size()) < pageSize) break;
  }
  return out;
}

// Whether no user is named `name` (letter case aside); an error when the
// identity server cannot say.
Result<bool> NoUserNamed(const Context& ctx, keycloak::KeycloakInterface& identity, const std::string& name) {
  auto users = identity.GetUsersByUsername(ctx, name);
  if (!users) return Fail(users.error());
  // The returned names are compared again here, so only an equal name counts, however broadly the
  // server's search matches.
  for (const auto& u : *users) {
    if (LowerName(u.Username().value_or("")) == LowerName(name)) return false;
  }
  return true;
}

// Searches the whole tree of each returned group, so a subgroup with the name counts too. Unlike
// user names, group names must match in letter case.
Result<bool> NoGroupNamed(const Context& ctx, keycloak::KeycloakInterface& identity, const std::string& name) {
  auto groups = identity.GetGroups(ctx, name, 0, 100);
  if (!groups) return Fail(groups.error());
  IdentityListing found;
  for (const auto& g : *groups) AddGroupTree(g.json(), found);
  if (groups->size() >= 100) return false;  // too many look-alikes to be sure: keep the rows
  return !found.groupNames.contains(name);
}

// Sleeps for `d` unless `stop` fires first; false when it fired.
bool SleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is constantly false, so the wait ends only by timeout or stop and returns false
  // either way. The second test tells the two apart.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace member_sync

// A page size of zero would keep the listing loops at the same offset forever, and an interval of
// zero would run comparisons back to back, hence the fallbacks.
MemberSync::MemberSync(std::shared_ptr<keycloak::KeycloakInterface> identity,
                       std::shared_ptr<domain::IMemberRecordsRepository> records,
                       std::shared_ptr<MemberCleanup> cleanup, std::shared_ptr<domain::IDistributedLockService> lock,
                       std::chrono::milliseconds interval, int64_t pageSize)
    : identity_(std::move(identity)),
      records_(std::move(records)),
      cleanup_(std::move(cleanup)),
      lock_(std::move(lock)),
      interval_(interval > std::chrono::milliseconds::zero() ? interval : kDefaultInterval),
      pageSize_(pageSize > 0 ? pageSize : kPageSize) {}

MemberSync::~MemberSync() { Stop(); }

void MemberSync::Start() {
  // A second Start while the task exists does nothing. Stop joins the task, which makes it
  // startable again.
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void MemberSync::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

void MemberSync::loop(std::stop_token stop) {
  // A stop ends the comparison under way at its next step.
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Turns the thread's stop request into a cancelled context, which is what the comparison checks.
  // It must live as long as the loop, since its destruction unregisters the callback.
  std::stop_callback onStop(stop, cancel);
  while (member_sync::SleepUnlessStopped(stop, interval_)) {
    try {
      auto report = RunOnce(ctx);
      // A stopped run usually returns the context's error, so leaving here keeps an ordinary
      // shutdown from being logged as a failure.
      if (stop.stop_requested()) return;
      if (!report) log::Warnw("member comparison with the identity server failed; retried next interval", "error",
                              report.error());
    } catch (const std::exception& e) {
      log::Errorw("member comparison with the identity server failed", "error", e.what());
    }
  }
}

Result<MemberSyncReport> MemberSync::RunOnce(const Context& ctx) {
  if (!lock_) return compare(ctx);
  // The comparison's own result, error included, travels through this variable, because the
  // callback reports success to the lock in every case. An error from WithLock therefore concerns
  // the locking and takes precedence.
  Result<MemberSyncReport> out = MemberSyncReport{};
  auto locked = lock_->WithLock(ctx, kMemberSyncLockName, [&]() -> Result<void> {
    out = compare(ctx);
    return Ok();
  });
  if (!locked) return Fail(locked.error());
  return out;
}

Result<MemberSyncReport> MemberSync::compare(const Context& ctx) {
  // The identity server first: what it does not list is only a candidate.
  auto listing = member_sync::ReadListing(ctx, *identity_, pageSize_);
  if (!listing) return Fail(listing.error());
  auto held = records_->ListMemberRecordIds(ctx);
  if (!held) return Fail(held.error());

  MemberSyncReport report;
  const std::string userType(domain::kMemberTypeUser), groupType(domain::kMemberTypeGroup);
  // Between members: a stop leaves the rest to the next run.
  auto stopped = [&ctx]() { return ctx.Done(); };
  for (const auto& id : held->UserIds) {
    if (listing->userEnabled.contains(id)) continue;
    // Stopping here drops the report, but cleanups already made stay made.
    if (stopped()) return Fail(ctx.Err());
    // Not listed (a service-account user is not, for one): gone only when
    // the identity server says so for this very id.
    auto user = identity_->GetUserByID(ctx, id);
    // The user exists although unlisted, so its state is taken from this answer; the two
    // credential loops below skip ids the listing lacks.
    if (user) {
      const bool enabled = user->Enabled().value_or(false);
      if (!enabled && held->UsersWithEnabledCredentials.contains(id)) {
        if (auto r = cleanup_->UserDisabled(ctx, id); !r) log::Warnw("member comparison", "error", r.error());
        ++report.UsersDisabled;
      } else if (enabled && held->UsersWithDisabledCredentials.contains(id)) {
        if (auto r = cleanup_->UserEnabled(ctx, id); !r) log::Warnw("member comparison", "error", r.error());
        ++report.UsersEnabled;
      }
      continue;
    }
    if (!keycloak::IsNotFound(user.error())) {
      ++report.Unconfirmed;
      continue;
    }
    // Only the id is known here, so the name is passed empty. The counter rises even when the
    // cleanup fails and is logged.
    if (auto r = cleanup_->UserDeleted(ctx, id, ""); !r) log::Warnw("member comparison", "error", r.error());
    ++report.UsersDeleted;
  }
  for (const auto& id : held->UsersWithEnabledCredentials) {
    auto it = listing->userEnabled.find(id);
    // With u1 enabled and u2 disabled in the listing, and both holding enabled credentials, only
    // u2 passes this test.
    if (it == listing->userEnabled.end() || it->second) continue;
    if (stopped()) return Fail(ctx.Err());
    if (auto r = cleanup_->UserDisabled(ctx, id); !r) log::Warnw("member comparison", "error", r.error());
    ++report.UsersDisabled;
  }
  for (const auto& id : held->UsersWithDisabledCredentials) {
    auto it = listing->userEnabled.find(id);
    if (it == listing->userEnabled.end() || !it->second) continue;
    if (stopped()) return Fail(ctx.Err());
    if (auto r = cleanup_->UserEnabled(ctx, id); !r) log::Warnw("member comparison", "error", r.error());
    ++report.UsersEnabled;
  }
  for (const auto& id : held->GroupIds) {
    if (listing->groupIds.contains(id)) continue;
    if (stopped()) return Fail(ctx.Err());
    auto group = identity_->GetGroup(ctx, id);
    // A group that is found is simply kept; an error other than not-found is also counted as
    // unconfirmed.
    if (group || !keycloak::IsNotFound(group.error())) {
      if (!group) ++report.Unconfirmed;
      continue;
    }
    if (auto r = cleanup_->GroupDeleted(ctx, id, ""); !r) log::Warnw("member comparison", "error", r.error());
    ++report.GroupsDeleted;
  }
  for (const auto& [type, name] : held->UnkeyedBindings) {
    // User names match without regard to case, so a binding for "Ann" is carried by user "ann",
    // while group "Ops" is not carried by "ops". A binding of another type counts as carried and
    // is left alone.
    const bool carried = type == userType    ? listing->userNames.contains(member_sync::LowerName(name))
                         : type == groupType ? listing->groupNames.contains(name)
                                             : true;
    if (carried) continue;
    if (stopped()) return Fail(ctx.Err());
    // Confirmed by name, as ids are for the others: a row is removed only
    // when the identity server answers that no member carries the name.
    auto gone = type == userType ? member_sync::NoUserNamed(ctx, *identity_, name)
                                 : member_sync::NoGroupNamed(ctx, *identity_, name);
    // An error counts as unconfirmed; a plain false, which includes a group search too full to
    // judge, just keeps the row.
    if (!gone || !*gone) {
      if (!gone) ++report.Unconfirmed;
      continue;
    }
    if (auto r = cleanup_->UnkeyedBindingsLeft(ctx, type, name); !r) {
      log::Warnw("member comparison", "error", r.error());
      continue;
    }
    ++report.UnkeyedBindingsRemoved;
  }
  // Unconfirmed members are left out of the sum, so a run that found nothing else logs no summary,
  // though the caller still gets the count.
  if (report.UsersDeleted + report.UsersDisabled + report.UsersEnabled + report.GroupsDeleted +
          report.UnkeyedBindingsRemoved >
      0) {
    log::Infow("member comparison with the identity server", "usersDeleted", report.UsersDeleted, "usersDisabled",
               report.UsersDisabled, "usersEnabled", report.UsersEnabled, "groupsDeleted", report.GroupsDeleted, "unkeyedBindingsRemoved",
               report.UnkeyedBindingsRemoved);
  }
  return report;
}

}  // namespace orvane::service
