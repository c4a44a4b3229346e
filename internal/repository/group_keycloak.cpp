#include "internal/repository/group_keycloak.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/infra/log/log.h"
#include "internal/infra/types/time.h"
#include "internal/repository/keycloak_convert.h"
#include "pkg/base/gofmt.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
namespace {

// How many search hits GetGroupIdByName reads per request when the first hit
// is not the group itself, and how many such pages at most: a server that
// ignores `first` would answer the same full page for ever.
constexpr int64_t kNameScanPage = 100;
constexpr int kNameScanMaxPages = 100;

// The ids of a page in order: two pages with the same ids are one page
// answered twice.
std::vector<std::string> PageIds(const std::vector<kv::Group>& page) {
  std::vector<std::string> ids;
  ids.reserve(page.size());
  for (const auto& g : page) ids.push_back(g.ID().value_or(""));
  return ids;
}

uint32_t Count(size_t n) {
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

Result<void> GroupKeycloak::AddUserToGroup(const Context& ctx, const std::string& id, const std::string& userId) {
  return keycloak_->AddUserToGroup(ctx, id, userId);
}

Result<std::string> GroupKeycloak::CreateGroup(const Context& ctx, const std::string& name,
                                               const std::string& description) {
  kv::Group group;
  group.SetName(name);
  SetAttribute(group, kAttrGroupCreatedAt, types::Time::Now().Format(kRFC3339Layout));
  SetAttribute(group, kAttrGroupDescription, description);
  auto id = keycloak_->CreateGroup(ctx, group);
  if (!id) return Fail(gofmt::Sprintf("Create Group failed: %s", id.error().text()), id.error());
  return id;
}

Result<void> GroupKeycloak::DeleteGroup(const Context& ctx, const std::string& id) {
  return keycloak_->DeleteGroup(ctx, id);
}

Result<void> GroupKeycloak::DeleteUserFromGroup(const Context& ctx, const std::string& id,
                                                const std::string& userId) {
  return keycloak_->DeleteUserFromGroup(ctx, id, userId);
}

Result<uint32_t> GroupKeycloak::memberCount(const Context& ctx, const std::string& id) {
  auto members = keycloak_->GetGroupMembers(ctx, id, std::nullopt);
  if (!members) return Fail(members.error());
  return Count(members->size());
}

Result<domain::Group> GroupKeycloak::GetGroup(const Context& ctx, const std::string& id) {
  auto group = keycloak_->GetGroup(ctx, id);
  if (!group) return Fail(group.error());
  auto count = memberCount(ctx, id);
  if (!count) return Fail(count.error());
  return ConvertKeycloakGroupToGroup(*group, *count);
}

Result<std::string> GroupKeycloak::GetGroupIdByName(const Context& ctx, const std::string& name) {
  auto notFound = [&] { return Fail(gofmt::Sprintf("group does not exist. name: %s", name)); };
  auto groups = keycloak_->GetGroups(ctx, name, 0, 1);
  if (!groups) return Fail(groups.error());
  if (groups->empty()) return notFound();
  if (groups->front().Name() == name) return groups->front().ID().value_or("");
  // The search matches names that contain the text; the first hit can be
  // another group. Look through the hits for this very name, until a short
  // page, a page seen just before, or the page limit.
  std::vector<std::string> previous;
  for (int pages = 0; pages < kNameScanMaxPages; ++pages) {
    auto page = keycloak_->GetGroups(ctx, name, pages * kNameScanPage, kNameScanPage);
    if (!page) return Fail(page.error());
    for (const auto& g : *page) {
      if (g.Name() == name) return g.ID().value_or("");
    }
    if (static_cast<int64_t>(page->size()) < kNameScanPage) return notFound();
    auto ids = PageIds(*page);
    if (ids == previous) {
      log::Warnf("group search for %q answers the same page again; the name scan stops", name);
      return notFound();
    }
    previous = std::move(ids);
  }
  log::Warnf("group search for %q still has hits after %d pages; the name scan stops", name, kNameScanMaxPages);
  return notFound();
}

Result<domain::UserPage> GroupKeycloak::GroupMembers(const Context& ctx, const std::string& id,
                                                     const std::string& search, int64_t offset, int64_t pageSize) {
  auto members =
      keycloak_->GetGroupMembers(ctx, id, search.empty() ? keycloak::OptText() : keycloak::OptText(search));
  if (!members) return Fail(members.error());
  std::vector<const kv::User*> kept;
  for (const auto& m : *members) {
    // The server's search ignores letter case; here it counts.
    if (search.empty() || m.Username().value_or("").find(search) != std::string::npos) kept.push_back(&m);
  }
  domain::UserPage out;
  out.Total = static_cast<int64_t>(kept.size());
  offset = std::max<int64_t>(offset, 0);
  if (kept.empty() || out.Total < offset) return out;
  int64_t end = pageSize < 0 ? out.Total : std::min(out.Total, offset + pageSize);
  for (int64_t i = offset; i < end; ++i) {
    domain::User user;
    if (auto r = ConvertKeycloakUserToUser(kept[i], &user); !r) return Fail(r.error());
    out.Users.push_back(std::move(user));
  }
  return out;
}

Result<domain::GroupPage> GroupKeycloak::ListGroups(const Context& ctx, const std::string& search, int64_t offset,
                                                    int64_t pageSize) {
  auto groups = keycloak_->GetGroups(ctx, search, offset, pageSize);
  if (!groups) return Fail(groups.error());

  // Member counts, several groups at a time. Workers take the next group by
  // index; the counts and the first failure are shared under one mutex.
  std::vector<std::string> ids;
  for (const auto& g : *groups) {
    if (auto id = g.ID()) ids.push_back(*id);
  }
  std::map<std::string, uint32_t> counts;
  std::optional<Error> firstError;
  std::mutex mu;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < ids.size(); i = next++) {
      Result<uint32_t> count = Fail("");
      try {
        count = memberCount(ctx, ids[i]);
      } catch (const std::exception& e) {
        count = Fail(gofmt::Sprintf("get group user count error: %+v", e.what()));
      } catch (...) {
        count = Fail(gofmt::Sprintf("get group user count error: %+v", "unknown exception"));
      }
      std::lock_guard lock(mu);
      if (count) {
        counts[ids[i]] = *count;
      } else if (!firstError) {
        firstError = count.error();
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    size_t n = std::min(ids.size(), kCountWorkers);
    for (size_t w = 1; w < n; ++w) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no more threads to be had: the others share the work
      }
    }
    if (n > 0) work();
  }
  if (firstError) return Fail(*firstError);

  domain::GroupPage out;
  for (const auto& g : *groups) {
    uint32_t count = 0;
    if (auto id = g.ID(); id && counts.contains(*id)) count = counts[*id];
    auto group = ConvertKeycloakGroupToGroup(g, count);
    if (!group) return Fail(group.error());
    out.Groups.push_back(std::move(*group));
  }
  auto total = keycloak_->GetGroupsCount(ctx, search);
  if (!total) return Fail(total.error());
  out.Total = *total;
  return out;
}

Result<void> GroupKeycloak::UpdateGroup(const Context& ctx, const std::string& id,
                                        const std::optional<std::string>& name,
                                        const std::optional<std::string>& description) {
  auto group = keycloak_->GetGroup(ctx, id);
  if (!group) return Fail(group.error());
  // Only id, name and attributes go back.
  kv::Group out;
  out.SetID(group->ID().value_or(id));
  if (name) {
    out.SetName(*name);
  } else if (auto old = group->Name()) {
    out.SetName(*old);
  }
  if (auto it = group->json().find("attributes"); it != group->json().end() && it->is_object()) {
    out.json()["attributes"] = *it;
  }
  if (description) SetAttribute(out, kAttrGroupDescription, *description);
  return keycloak_->UpdateGroup(ctx, out);
}

}  // namespace orvane::repository
