/*
 * Answers look-ups from maps derived from the users object, and checks each hit against that
 * object before returning it. Sync builds the maps on first use or when the counts differ, and
 * Added and Removed keep maps and count in step between look-ups. A hit that the document
 * contradicts leads to one Rebuild and a second try, while a miss is answered from the maps as
 * they stand.
 */
#include "standins/identity-server/user_index.h"

#include "standins/identity-server/identity_server.h"

namespace orvane::standins::identity {

namespace {
std::string LowerText(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}
}  // namespace

void UserIndex::Sync(const Json& users) {
  if (!built_ || count_ != users.size()) Rebuild(users);
}

void UserIndex::Rebuild(const Json& users) {
  ordered_.clear();
  by_username_.clear();
  by_email_.clear();
  service_links_.clear();
  count_ = 0;
  // Must be set before the loop, because Added returns at once while built_ is false.
  built_ = true;
  for (const auto& [id, user] : users.items()) Added(user);
}

void UserIndex::Added(const Json& user) {
  if (!built_) return;  // built whole on first use
  const std::string id = StringMember(user, "id"), username = StringMember(user, "username");
  ordered_.emplace(username, id);
  by_username_[username] = id;
  if (const std::string email = LowerText(StringMember(user, "email")); !email.empty()) by_email_[email].insert(id);
  if (const std::string link = StringMember(user, "serviceAccountClientLink"); !link.empty()) service_links_[link] = id;
  ++count_;
}

void UserIndex::Removed(const Json& user) {
  if (!built_) return;
  const std::string id = StringMember(user, "id"), username = StringMember(user, "username");
  // The pair is the exact key. A user whose username changed before this call is not found under
  // the new name, so the index is marked stale instead of keeping the old entry.
  if (ordered_.erase({username, id}) == 0) {
    built_ = false;  // not what was indexed: build again on next use
    return;
  }
  // The username may by now point at another id, since Added overwrites the entry; it goes only if
  // it is still this user's.
  if (auto it = by_username_.find(username); it != by_username_.end() && it->second == id) by_username_.erase(it);
  if (const std::string email = LowerText(StringMember(user, "email")); !email.empty()) {
    if (auto it = by_email_.find(email); it != by_email_.end()) {
      it->second.erase(id);
      if (it->second.empty()) by_email_.erase(it);
    }
  }
  if (const std::string link = StringMember(user, "serviceAccountClientLink"); !link.empty()) service_links_.erase(link);
  --count_;
}

std::optional<std::string> UserIndex::ByUsername(const Json& users, const std::string& username) {
  Sync(users);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = by_username_.find(username);
    if (it == by_username_.end()) return std::nullopt;
    auto user = users.find(it->second);
    if (user != users.end() && StringMember(*user, "username") == username) return it->second;
    Rebuild(users);
  }
  // Reached when the entry fails the check even after a rebuild, for example when a user's "id"
  // member differs from its key.
  return std::nullopt;
}

bool UserIndex::EmailTaken(const Json& users, const std::string& email, const std::string& except_id) {
  if (email.empty()) return false;
  Sync(users);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = by_email_.find(email);
    if (it == by_email_.end()) return false;
    bool fits = true, taken = false;
    for (const auto& id : it->second) {
      auto user = users.find(id);
      // One id that no longer fits discredits the whole set, even if another id has already shown
      // the address as taken.
      if (user == users.end() || LowerText(StringMember(*user, "email")) != email) fits = false;
      else if (id != except_id) taken = true;
    }
    if (fits) return taken;
    Rebuild(users);
  }
  return false;
}

std::optional<std::string> UserIndex::ByServiceLink(const Json& users, const std::string& client_uuid) {
  Sync(users);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto it = service_links_.find(client_uuid);
    if (it == service_links_.end()) return std::nullopt;
    auto user = users.find(it->second);
    if (user != users.end() && StringMember(*user, "serviceAccountClientLink") == client_uuid) return it->second;
    Rebuild(users);
  }
  return std::nullopt;
}

}  // namespace orvane::standins::identity
