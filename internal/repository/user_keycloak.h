// The user store over the identity server: every operation goes through the
// wrapper's operation set (admin session, product realm, retries) and keeps
// no state, cache or retry of its own.
#pragma once

#include <functional>
#include <memory>

#include "internal/domain/user_repository.h"
#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

// Implements the domain's user repository by turning each operation into calls on the shared
// Keycloak wrapper and handing failures back as `Result` errors. Lookups convert the server's user
// record into a `domain::User`, while the field updaters rewrite the whole record through
// `modify`. An empty user id is refused before a request is sent by the operations that read,
// change or delete by id.
class UserKeycloak : public domain::IUserRepository {
 public:
  // Of the configuration only adminUsername is read: that user cannot be
  // disabled.
  UserKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::KeycloakConfig config)
      : keycloak_(std::move(keycloak)), config_(std::move(config)) {}

  Result<bool> CheckUserEmailByNameOrEmail(const Context& ctx, const std::string& nameOrEmail) override;
  Result<bool> CheckUserName(const Context& ctx, const std::string& username) override;
  // Creates the user first and sets the password with a second request. If the password is
  // refused, the new user is deleted again, and if that fails too the error carries both texts.
  Result<std::string> CreateUser(const Context& ctx, const std::string& username, const std::string& password,
                                 const std::string& description, bool temporary,
                                 const domain::UserAttributes& attributes) override;
  Result<std::string> CreateUserWithoutPassword(const Context& ctx, const std::string& username) override;
  Result<void> DeleteUser(const Context& ctx, const std::string& id) override;
  Result<domain::User> GetUser(const Context& ctx, const std::string& id) override;
  // Finding nobody is a success with an empty optional, and so is an empty attribute map, which
  // sends no request.
  Result<std::optional<domain::User>> GetUserByAttributes(const Context& ctx,
                                                          const domain::UserAttributes& attributes) override;
  // Unlike the lookup by attributes, an unknown name is an error here.
  Result<domain::User> GetUserByUsername(const Context& ctx, const std::string& username) override;
  Result<std::string> GetUserExternalIdentityEndSessionEndpoint(const Context& ctx, const std::string& uid) override;
  Result<std::string> GetUserFederatedIdentities(const Context& ctx, const std::string& userID) override;
  // `page` counts from 1, so page 2 of size 2 starts at group 2. A `pageSize` of -1 asks for as
  // many groups as were counted.
  Result<domain::GroupPage> GetUserGroups(const Context& ctx, const std::string& userID, const std::string& search,
                                          int64_t page, int64_t pageSize) override;
  // `offset` counts users, not pages.
  Result<domain::UserPage> ListUsers(const Context& ctx, const std::string& search, int64_t offset, int64_t pageSize,
                                     const domain::UserAttributes& attributes) override;
  Result<bool> PasswordExist(const Context& ctx, const std::string& uid) override;
  Result<void> SetUserPassword(const Context& ctx, const std::string& id, const std::string& password) override;
  // An absent optional leaves that field as it is, but for the administrator an absent `enabled`
  // is refused just like false.
  Result<void> UpdateUser(const Context& ctx, const std::string& id, const std::optional<std::string>& email,
                          const std::optional<std::string>& description, const std::optional<std::string>& firstname,
                          const std::optional<std::string>& lastname, std::optional<bool> enabled) override;
  Result<void> UpdateUserAttributes(const Context& ctx, const std::string& uid,
                                    const domain::UserAttributes& attr) override;
  Result<void> UpdateUserEmail(const Context& ctx, const std::string& uid, const std::string& email) override;
  Result<void> UpdateUserLanguage(const Context& ctx, const std::string& uid, const std::string& locale) override;
  Result<void> UpdateUserLastLoginTime(const Context& ctx, const std::string& uid, int64_t tm) override;

 private:
  // Reads the user, applies `change` and writes the whole representation back.
  Result<void> modify(const Context& ctx, const std::string& uid,
                      const std::function<void(keycloak::kelvoro::User&)>& change);

  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  config::KeycloakConfig config_;
};

}  // namespace orvane::repository
