// The user store. Users live only in the identity server's product realm;
// the store reads and writes their representations there and keeps nothing
// of its own. Errors of the identity server come back unchanged, so callers
// may classify them by their status text ("404 Not Found:", "409 Conflict:").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/user.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// What an operation that needs a user id fails with when it is given "".
inline const Error& ErrUIDEmpty() {
  static const Error e("uid cannot be empty");
  return e;
}

// The payload of GetUserByUsername's error when no account has the name
// (its text names the user name, so no sentinel matches it).
struct NoUserOfThatName {};
inline Error NoUserOfThatNameError(const std::string& username) {
  return Error::WithPayload("user does not exist. username: " + username, NoUserOfThatName{});
}
inline bool IsNoUserOfThatName(const Error& err) { return err.As<NoUserOfThatName>() != nullptr; }

// UpdateUser of the configured administrator with enabled absent or false.
inline const Error& ErrSuperAdminCannotBeDisabled() {
  static const Error e("super administrator cannot be disabled");
  return e;
}

// Attribute name -> value. The store writes each value as a one-element list.
using UserAttributes = std::map<std::string, std::string>;

// A page of users and the number of users matching before the page was cut.
struct UserPage {
  std::vector<User> Users;
  int64_t Total = 0;
};

// A page of groups and the number of groups matching before the page was cut.
struct GroupPage {
  std::vector<Group> Groups;
  int64_t Total = 0;
};

class IUserRepository {
 public:
  virtual ~IUserRepository() = default;

  // Whether the first user found by the search text (user name, e-mail,
  // first or last name) has an e-mail. A failed lookup answers the error;
  // treat it as "taken" (value_or(true)) where an answer is needed anyway.
  virtual Result<bool> CheckUserEmailByNameOrEmail(const Context& ctx, const std::string& nameOrEmail) = 0;
  // Whether a user with exactly this user name exists. A failed lookup answers
  // the error; treat it as "taken" (value_or(true)) where an answer is needed.
  virtual Result<bool> CheckUserName(const Context& ctx, const std::string& username) = 0;
  // Creates an enabled user with the description, an empty locale and the
  // caller's attributes (which may replace both), then sets its password. When
  // the password is refused the user is deleted again. Returns the new id.
  virtual Result<std::string> CreateUser(const Context& ctx, const std::string& username, const std::string& password,
                                         const std::string& description, bool temporary,
                                         const UserAttributes& attributes) = 0;
  // Creates an enabled user with only its user name; returns the new id.
  virtual Result<std::string> CreateUserWithoutPassword(const Context& ctx, const std::string& username) = 0;
  virtual Result<void> DeleteUser(const Context& ctx, const std::string& id) = 0;
  virtual Result<User> GetUser(const Context& ctx, const std::string& id) = 0;
  // The first user holding every given attribute value; nothing when none does.
  virtual Result<std::optional<User>> GetUserByAttributes(const Context& ctx, const UserAttributes& attributes) = 0;
  // The user with this user name (letter case aside); fails with
  // NoUserOfThatNameError ("user does not exist. username: <name>") when
  // there is none.
  virtual Result<User> GetUserByUsername(const Context& ctx, const std::string& username) = 0;
  // The logout address (`logoutUrl`) of the identity provider the user first
  // came through; empty when the user has no federated identity or the
  // provider sets none.
  virtual Result<std::string> GetUserExternalIdentityEndSessionEndpoint(const Context& ctx, const std::string& uid) = 0;
  // The alias of the user's first federated identity; empty when none.
  virtual Result<std::string> GetUserFederatedIdentities(const Context& ctx, const std::string& userID) = 0;
  // The user's groups matching search (page from 1; page 1 with pageSize -1
  // is every group), each with a member count of 0, and their total.
  virtual Result<GroupPage> GetUserGroups(const Context& ctx, const std::string& userID, const std::string& search,
                                          int64_t page, int64_t pageSize) = 0;
  // Users matching search (empty: all) and every attribute, pageSize users
  // after offset (a negative pageSize: all), and the total of matches.
  virtual Result<UserPage> ListUsers(const Context& ctx, const std::string& search, int64_t offset, int64_t pageSize,
                                     const UserAttributes& attributes) = 0;
  // Whether the user has a password credential.
  virtual Result<bool> PasswordExist(const Context& ctx, const std::string& uid) = 0;
  // Sets a permanent password.
  virtual Result<void> SetUserPassword(const Context& ctx, const std::string& id, const std::string& password) = 0;
  // Replaces each given field; absent ones keep their stored values. The
  // configured administrator cannot be disabled: for that user enabled must be
  // given as true.
  virtual Result<void> UpdateUser(const Context& ctx, const std::string& id, const std::optional<std::string>& email,
                                  const std::optional<std::string>& description,
                                  const std::optional<std::string>& firstname,
                                  const std::optional<std::string>& lastname, std::optional<bool> enabled) = 0;

  // Read-modify-write updates of one user: the whole representation is read
  // and written back with one change. There is no version check, so two
  // concurrent updates of one user can lose one of the changes.
  //
  // Sets each given attribute; the others are kept.
  virtual Result<void> UpdateUserAttributes(const Context& ctx, const std::string& uid,
                                            const UserAttributes& attr) = 0;
  virtual Result<void> UpdateUserEmail(const Context& ctx, const std::string& uid, const std::string& email) = 0;
  virtual Result<void> UpdateUserLanguage(const Context& ctx, const std::string& uid, const std::string& locale) = 0;
  // tm: milliseconds since the Unix epoch.
  virtual Result<void> UpdateUserLastLoginTime(const Context& ctx, const std::string& uid, int64_t tm) = 0;
};

}  // namespace orvane::domain
