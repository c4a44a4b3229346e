// Look-ups of a realm's users that do not read every user: by username, by
// e-mail, by the client a service account stands for, and the users in
// username order for pages. The users themselves stay in the realm
// document; this is kept beside it.
//
// Writers of the users either report their change (Added, Removed) or drop
// the index (the server drops every index after any other admin write that
// may touch users); an index whose user count differs from the document's
// is rebuilt, and a look-up whose answer no longer fits the document
// rebuilds it and looks again. So a writer that forgets costs a rebuild,
// never a wrong answer about who exists.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace orvane::standins::identity {

class UserIndex {
 public:
  using Json = nlohmann::json;
  using Ordered = std::set<std::pair<std::string, std::string>>;  // (username, id)

  // Rebuilds from `users` (the realm's "users" object) when stale.
  void Sync(const Json& users);
  void Added(const Json& user);
  void Removed(const Json& user);

  // The id of the user with this username (already lower-case).
  std::optional<std::string> ByUsername(const Json& users, const std::string& username);
  // Whether a user other than `except_id` has this e-mail (lower-case).
  bool EmailTaken(const Json& users, const std::string& email, const std::string& except_id);
  // The service-account user of the client with this id.
  std::optional<std::string> ByServiceLink(const Json& users, const std::string& client_uuid);
  // Every user, service accounts included, by username then id.
  const Ordered& InUsernameOrder() const { return ordered_; }
  size_t ServiceAccounts() const { return service_links_.size(); }

 private:
  void Rebuild(const Json& users);
  bool built_ = false;
  size_t count_ = 0;
  Ordered ordered_;
  std::map<std::string, std::string> by_username_;
  std::map<std::string, std::set<std::string>> by_email_;
  std::map<std::string, std::string> service_links_;  // client uuid -> user id
};

}  // namespace orvane::standins::identity
