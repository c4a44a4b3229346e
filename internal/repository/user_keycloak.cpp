/*
 * Carries out user operations as requests to Keycloak through keycloak_ and turns the answers into
 * domain types. Nothing about a user is kept between calls, so each method asks the server again.
 * Lookups are searches whose arguments set exactness and page, while changes fetch the whole user,
 * alter it in memory and send it back. Most of those changes share modify; UpdateUser has its own
 * sequence because it must inspect the fetched user before changing it. Errors from the client are
 * passed on to the caller.
 */
#include "internal/repository/user_keycloak.h"

#include <algorithm>
#include <cctype>

#include "internal/repository/keycloak_convert.h"
#include "pkg/base/gofmt.h"

namespace orvane::repository {
namespace kv = keycloak::kelvoro;
namespace {

// Turns an empty search text into an absent one, so that no search filter is sent.
keycloak::OptText NonEmpty(const std::string& s) { return s.empty() ? keycloak::OptText() : keycloak::OptText(s); }

// User names are kept in lower case by the identity server, and its searches
// ignore letter case, so user names compare without it.
bool SameUserName(std::string_view a, std::string_view b) {
  // The parameters are unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed. Texts of different length are never equal: "Admin"
  // matches "admin" but not "admin1".
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Wraps the converter's output parameter in a Result, so a user that failed to convert never
// reaches a caller.
Result<domain::User> Convert(const kv::User& in) {
  domain::User out;
  if (auto r = ConvertKeycloakUserToUser(&in, &out); !r) return Fail(r.error());
  return out;
}

}  // namespace

// False has two meanings: no user matched the search, or the user it returned has no email
// address.
Result<bool> UserKeycloak::CheckUserEmailByNameOrEmail(const Context& ctx, const std::string& nameOrEmail) {
  auto users = keycloak_->GetUsers(ctx, std::nullopt, nameOrEmail, false, 0, 1, {});
  if (!users) return Fail(users.error());
  return !users->empty() && !users->front().Email().value_or("").empty();
}

// One result is enough to answer yes or no, hence the page of one.
Result<bool> UserKeycloak::CheckUserName(const Context& ctx, const std::string& username) {
  auto users = keycloak_->GetUsers(ctx, username, std::nullopt, true, 0, 1, {});
  if (!users) return Fail(users.error());
  return !users->empty();
}

Result<std::string> UserKeycloak::CreateUser(const Context& ctx, const std::string& username,
                                             const std::string& password, const std::string& description,
                                             bool temporary, const domain::UserAttributes& attributes) {
  kv::MultiValuedMap attrs{{kAttrDescription, {description}}, {kAttrLocale, {""}}};
  // Runs after the defaults are set, so a caller's value wins: attributes with kAttrLocale set to
  // "en" replace the empty locale.
  for (const auto& [k, v] : attributes) attrs[k] = {v};
  kv::User user;
  user.SetUsername(username);
  user.SetEnabled(true);
  user.SetAttributes(std::move(attrs));
  auto id = keycloak_->CreateUser(ctx, user);
  if (!id) return Fail(id.error());

  // The password needs the id of an existing user, so creation takes two requests and the second
  // can fail alone.
  auto set = keycloak_->SetPassword(ctx, *id, password, temporary);
  if (set) return *id;
  // Take the half-made user away again, so that a refused password leaves
  // nothing behind.
  auto del = keycloak_->DeleteUser(ctx, *id);
  // After a successful clean-up the caller sees only the password error. If the deletion failed
  // too, the user still exists, and the message joins both texts with the password error first.
  if (del) return Fail(set.error());
  return Fail(gofmt::Sprintf("2 error occurred:\n%s\n%s", set.error().text(), del.error().text()), set.error());
}

// A single request, so unlike CreateUser there is nothing to undo on failure. The user starts
// enabled and without the description and locale attributes.
Result<std::string> UserKeycloak::CreateUserWithoutPassword(const Context& ctx, const std::string& username) {
  kv::User user;
  user.SetUsername(username);
  user.SetEnabled(true);
  return keycloak_->CreateUser(ctx, user);
}

// An empty id is refused here, before any request goes out.
Result<void> UserKeycloak::DeleteUser(const Context& ctx, const std::string& id) {
  if (id.empty()) return Fail(domain::ErrUIDEmpty());
  return keycloak_->DeleteUser(ctx, id);
}

Result<domain::User> UserKeycloak::GetUser(const Context& ctx, const std::string& id) {
  if (id.empty()) return Fail(domain::ErrUIDEmpty());
  auto user = keycloak_->GetUserByID(ctx, id);
  if (!user) return Fail(user.error());
  return Convert(*user);
}

Result<std::optional<domain::User>> UserKeycloak::GetUserByAttributes(const Context& ctx,
                                                                      const domain::UserAttributes& attributes) {
  // Without a filter the lookup would answer whichever user comes first.
  if (attributes.empty()) return std::optional<domain::User>();
  // Asks for one user at most; when several carry these attributes, the first one the server lists
  // is the answer.
  auto users = keycloak_->GetUsers(ctx, std::nullopt, std::nullopt, false, 0, 1, attributes);
  if (!users) return Fail(users.error());
  // No match is a normal outcome and gives an empty optional, unlike GetUserByUsername, which
  // reports it as an error.
  if (users->empty()) return std::optional<domain::User>();
  auto user = Convert(users->front());
  if (!user) return Fail(user.error());
  return std::optional<domain::User>(std::move(*user));
}

Result<domain::User> UserKeycloak::GetUserByUsername(const Context& ctx, const std::string& username) {
  // An exact search: a plain user-name search answers every user whose name
  // contains the text, one page of them, and the user itself may lie beyond
  // that page. The answer is still checked, for a server that searches
  // loosely all the same.
  auto users = keycloak_->GetUsers(ctx, username, std::nullopt, true, 0, -1, {});
  if (!users) return Fail(users.error());
  for (const auto& u : *users) {
    if (SameUserName(u.Username().value_or(""), username)) return Convert(u);
  }
  return Fail(domain::NoUserOfThatNameError(username));
}

// Goes from the user to the alias of the linked provider, then to that provider's configuration,
// and answers its "logoutUrl" entry. An empty string means there is no such address, either
// because no provider is linked or because its configuration has no entry.
Result<std::string> UserKeycloak::GetUserExternalIdentityEndSessionEndpoint(const Context& ctx,
                                                                           const std::string& uid) {
  auto alias = GetUserFederatedIdentities(ctx, uid);
  // Returns a failed lookup and an empty alias unchanged, since both already have this method's
  // result type. Going on with an empty alias would ask for a provider without a name.
  if (!alias || alias->empty()) return alias;
  auto provider = keycloak_->GetIdentityProvider(ctx, *alias);
  if (!provider) return Fail(provider.error());
  auto config = provider->Config().value_or(kv::StringMap{});
  auto it = config.find("logoutUrl");
  return it == config.end() ? std::string() : it->second;
}

// Answers the provider alias of the first linked identity only; further identities are not looked
// at. A user with none gets an empty string, not an error.
Result<std::string> UserKeycloak::GetUserFederatedIdentities(const Context& ctx, const std::string& userID) {
  auto identities = keycloak_->GetUserFederatedIdentities(ctx, userID);
  if (!identities) return Fail(identities.error());
  if (identities->empty()) return std::string();
  return identities->front().IdentityProvider().value_or("");
}

Result<domain::GroupPage> UserKeycloak::GetUserGroups(const Context& ctx, const std::string& userID,
                                                      const std::string& search, int64_t page, int64_t pageSize) {
  if (userID.empty()) return Fail(domain::ErrUIDEmpty());
  // Counted first because a request for all groups uses the total as its page size.
  auto total = keycloak_->GetUserGroupsCount(ctx, userID, search);
  if (!total) return Fail(total.error());
  // Pages count from 1: page 3 with a size of 10 starts at 20 and takes 10 groups.
  int64_t first = (page - 1) * pageSize, max = pageSize;
  // Page 1 with size -1 asks for every group. The formula would give a maximum of -1, so the total
  // takes its place: with 7 groups the request is for 7 starting at 0.
  if (page == 1 && pageSize == -1) {
    first = 0;
    max = *total;
  }
  auto groups = keycloak_->GetUserGroups(ctx, userID, search, first, max);
  if (!groups) return Fail(groups.error());
  domain::GroupPage out;
  out.Total = *total;
  for (const auto& g : *groups) {
    auto group = ConvertKeycloakGroupToGroup(g, 0);
    // One group that cannot be converted fails the whole page, so the list is never silently
    // shorter than what the server sent.
    if (!group) return Fail(group.error());
    out.Groups.push_back(std::move(*group));
  }
  return out;
}

Result<domain::UserPage> UserKeycloak::ListUsers(const Context& ctx, const std::string& search, int64_t offset,
                                                 int64_t pageSize, const domain::UserAttributes& attributes) {
  // A negative page size leaves out first and max (the wrapper sees to it).
  auto users = keycloak_->GetUsers(ctx, std::nullopt, NonEmpty(search), false, offset, pageSize, attributes);
  if (!users) return Fail(users.error());
  domain::UserPage out;
  for (const auto& u : *users) {
    auto user = Convert(u);
    if (!user) return Fail(user.error());
    out.Users.push_back(std::move(*user));
  }
  // Uses the same search and attributes as the list, so Total covers all matches and not just this
  // page: with 25 matches, offset 20 and size 10, there are 5 users and a Total of 25.
  auto total = keycloak_->GetUserCount(ctx, NonEmpty(search), attributes);
  if (!total) return Fail(total.error());
  out.Total = *total;
  return out;
}

// Looks for a credential of type "password" among all of the user's credentials, since other
// kinds, such as one-time codes, are listed there as well.
Result<bool> UserKeycloak::PasswordExist(const Context& ctx, const std::string& uid) {
  auto credentials = keycloak_->GetCredentials(ctx, uid);
  if (!credentials) return Fail(credentials.error());
  return std::ranges::any_of(*credentials,
                             [](const kv::CredentialRepresentation& c) { return c.Type() == "password"; });
}

Result<void> UserKeycloak::SetUserPassword(const Context& ctx, const std::string& id, const std::string& password) {
  if (id.empty()) return Fail(domain::ErrUIDEmpty());
  // The false makes the password permanent, so the user is not asked to replace it at the next
  // sign-in; CreateUser leaves that choice to its caller.
  return keycloak_->SetPassword(ctx, id, password, false);
}

Result<void> UserKeycloak::UpdateUser(const Context& ctx, const std::string& id,
                                      const std::optional<std::string>& email,
                                      const std::optional<std::string>& description,
                                      const std::optional<std::string>& firstname,
                                      const std::optional<std::string>& lastname, std::optional<bool> enabled) {
  if (id.empty()) return Fail(domain::ErrUIDEmpty());
  // The stored user is the base of the update, so a field whose argument is absent goes back with
  // the value it had. An empty string does count as given and is written.
  auto user = keycloak_->GetUserByID(ctx, id);
  if (!user) return Fail(user.error());
  auto username = user->Username();
  // The administrator is recognised by the fetched user name, ignoring case, because the id alone
  // does not tell. The check stands before the setters and the update, so a refused call sends
  // nothing.
  if (username && SameUserName(*username, config_.adminUsername) && !enabled.value_or(false)) {
    return Fail(domain::ErrSuperAdminCannotBeDisabled());
  }
  if (email) user->SetEmail(*email);
  if (description) SetAttribute(*user, kAttrDescription, *description);
  if (enabled) user->SetEnabled(*enabled);
  if (firstname) user->SetFirstName(*firstname);
  if (lastname) user->SetLastName(*lastname);
  return keycloak_->UpdateUser(ctx, *user);
}

// Runs change on the freshly fetched user and sends the result. The callback is not called when
// the id is empty or the fetch fails, and it must not keep the reference, which ends with this
// call.
Result<void> UserKeycloak::modify(const Context& ctx, const std::string& uid,
                                  const std::function<void(kv::User&)>& change) {
  if (uid.empty()) return Fail(domain::ErrUIDEmpty());
  auto user = keycloak_->GetUserByID(ctx, uid);
  if (!user) return Fail(user.error());
  change(*user);
  return keycloak_->UpdateUser(ctx, *user);
}

// All given attributes go out in one update, so they are accepted or refused together. Names that
// are not in attr are left alone.
Result<void> UserKeycloak::UpdateUserAttributes(const Context& ctx, const std::string& uid,
                                                const domain::UserAttributes& attr) {
  return modify(ctx, uid, [&](kv::User& u) {
    for (const auto& [k, v] : attr) SetAttribute(u, k, v);
  });
}

Result<void> UserKeycloak::UpdateUserEmail(const Context& ctx, const std::string& uid, const std::string& email) {
  return modify(ctx, uid, [&](kv::User& u) { u.SetEmail(email); });
}

// Writes the same attribute that CreateUser starts as empty text.
Result<void> UserKeycloak::UpdateUserLanguage(const Context& ctx, const std::string& uid, const std::string& locale) {
  return modify(ctx, uid, [&](kv::User& u) { SetAttribute(u, kAttrLocale, locale); });
}

// Attribute values are text, so the number is stored in decimal: 1700000000 becomes "1700000000".
// No unit is applied here, so readers must use the one the caller chose.
Result<void> UserKeycloak::UpdateUserLastLoginTime(const Context& ctx, const std::string& uid, int64_t tm) {
  return modify(ctx, uid, [&](kv::User& u) { SetAttribute(u, kAttrLastLogin, std::to_string(tm)); });
}

}  // namespace orvane::repository
