// KeycloakInterface: the identity-server operations the stores use, all on
// the product realm unless an operation names its realm. Admin operations
// read the admin token afresh for every attempt and are retried after a fresh
// admin login when the server answers 401 or 500 (three attempts in all).
//
// The operation list is written once, as ORVANE_KEYCLOAK_OPERATIONS, so the
// interface and its implementation cannot drift apart.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/infra/keycloak/kelvoro/client.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::keycloak {

namespace kv = kelvoro;
using Attributes = std::map<std::string, std::string>;
using OptText = std::optional<std::string>;
using Roles = std::vector<kv::Role>;

// X(result, name, parameters after the context)
#define ORVANE_KEYCLOAK_OPERATIONS(X)                                                                            \
  X(void, AddClientRoleComposite, (const std::string& role_id, const Roles& roles))                             \
  X(void, AddClientRoleToGroup, (const std::string& id_of_client, const std::string& group_id, const Roles& roles)) \
  X(void, AddClientRoleToUser, (const std::string& id_of_client, const std::string& user_id, const Roles& roles)) \
  X(void, AddUserToGroup, (const std::string& group_id, const std::string& user_id))                            \
  X(void, CreateAuthenticationExecution,                                                                         \
    (const std::string& flow_alias, const kv::CreateAuthenticationExecutionRepresentation& execution))          \
  X(void, CreateAuthenticationFlow, (const kv::AuthenticationFlowRepresentation& flow))                         \
  X(std::string, CreateClient, (const kv::Client& client))                                                       \
  X(std::string, CreateClientProtocolMapper,                                                                     \
    (const std::string& id_of_client, const kv::ProtocolMapperRepresentation& mapper))                          \
  X(std::string, CreateClientRole, (const std::string& id_of_client, const kv::Role& role))                     \
  X(std::string, CreateComponent, (kv::Component & component))                                                 \
  X(std::string, CreateGroup, (const kv::Group& group))                                                          \
  X(std::string, CreateIdentityProvider, (const kv::IdentityProviderRepresentation& provider))                  \
  X(std::string, CreateIdentityProviderMapper, (const std::string& alias, const kv::IdentityProviderMapper& mapper)) \
  X(std::string, CreateRealm, (const kv::RealmRepresentation& realm))                                            \
  X(std::string, CreateUser, (const kv::User& user))                                                             \
  X(void, CreateUserFederatedIdentity,                                                                           \
    (const std::string& user_id, const std::string& provider_id, const kv::FederatedIdentityRepresentation& identity)) \
  X(void, CreateUserStorageMapper, (const kv::LdapMapperRepresentation& mapper))                                \
  X(void, DeleteAuthenticationFlow, (const std::string& flow_id))                                               \
  X(void, DeleteClient, (const std::string& id_of_client))                                                      \
  X(void, DeleteClientRole, (const std::string& id_of_client, const std::string& role_name))                    \
  X(void, DeleteClientRoleById, (const std::string& role_id))                                                   \
  X(void, DeleteClientRoleComposite, (const std::string& role_id, const Roles& roles))                          \
  X(void, DeleteClientRoleFromGroup, (const std::string& id_of_client, const std::string& group_id, const Roles& roles)) \
  X(void, DeleteClientRoleFromUser, (const std::string& id_of_client, const std::string& user_id, const Roles& roles)) \
  X(void, DeleteComponent, (const std::string& component_id))                                                   \
  X(void, DeleteCredentials, (const std::string& user_id, const std::string& credential_id))                    \
  X(void, DeleteGroup, (const std::string& group_id))                                                           \
  X(void, DeleteIdentityProvider, (const std::string& alias))                                                   \
  X(void, DeleteRealm, (const std::string& realm))                                                              \
  X(void, DeleteUser, (const std::string& user_id))                                                             \
  X(void, DeleteUserFederatedIdentity, (const std::string& user_id, const std::string& provider_id))            \
  X(void, DeleteUserFromGroup, (const std::string& group_id, const std::string& user_id))                       \
  X(void, DeleteUserSession, (const std::string& session_id))                                                   \
  X(std::vector<kv::ModifyAuthenticationExecutionRepresentation>, GetAuthenticationExecutions,                  \
    (const std::string& flow_alias))                                                                             \
  X(std::vector<kv::AuthenticationFlowRepresentation>, GetAuthenticationFlows, ())                              \
  X(kv::Client, GetClientByClientID, (const std::string& client_id))                                            \
  X(kv::Client, GetClientByID, (const std::string& id_of_client))                                               \
  X(kv::Role, GetClientRole, (const std::string& id_of_client, const std::string& role_name))                   \
  X(kv::Role, GetClientRoleByID, (const std::string& role_id))                                                  \
  X(std::vector<kv::Role>, GetClientRoles,                                                                      \
    (const std::string& id_of_client, const std::string& search, int64_t offset, int64_t size))                 \
  X(std::vector<kv::Role>, GetClientRolesByGroupID, (const std::string& id_of_client, const std::string& group_id)) \
  X(std::vector<kv::Role>, GetClientRolesByUserID, (const std::string& id_of_client, const std::string& user_id)) \
  X(std::vector<kv::ClientScope>, GetClientScopes, (const std::string& realm))                                  \
  X(std::vector<kv::Client>, GetClients, (const OptText& client_id, int64_t offset, int64_t size))              \
  X(std::vector<kv::Role>, GetCompositeClientRolesByRoleID, (const std::string& id_of_client, const std::string& role_id)) \
  X(std::vector<kv::Role>, GetCompositeClientRolesByUserID, (const std::string& id_of_client, const std::string& user_id)) \
  X(std::vector<kv::CredentialRepresentation>, GetCredentials, (const std::string& user_id))                    \
  X(kv::Group, GetGroup, (const std::string& group_id))                                                          \
  X(std::vector<kv::User>, GetGroupMembers, (const std::string& group_id, const OptText& search))              \
  X(std::vector<kv::Group>, GetGroups, (const OptText& search, int64_t offset, int64_t size))                   \
  X(std::vector<kv::Group>, GetGroupsByClientRoleName, (const std::string& id_of_client, const std::string& role_name)) \
  X(int64_t, GetGroupsCount, (const OptText& search))                                                            \
  X(kv::IdentityProviderRepresentation, GetIdentityProvider, (const std::string& alias))                        \
  X(std::vector<kv::IdentityProviderMapper>, GetIdentityProviderMappers, (const std::string& alias))            \
  X(std::vector<kv::IdentityProviderRepresentation>, GetIdentityProviders, ())                                  \
  X(kv::RealmRepresentation, GetRealm, (const std::string& realm))                                              \
  X(kv::JWT, GetTokenInfo, (const kv::TokenOptions& options))                                                   \
  X(kv::User, GetUserByID, (const std::string& user_id))                                                        \
  X(int64_t, GetUserCount, (const OptText& search, const Attributes& attributes))                               \
  X(std::vector<kv::FederatedIdentityRepresentation>, GetUserFederatedIdentities, (const std::string& user_id)) \
  X(std::vector<kv::Group>, GetUserGroups,                                                                      \
    (const std::string& user_id, const OptText& search, std::optional<int64_t> offset, std::optional<int64_t> size)) \
  X(int64_t, GetUserGroupsCount, (const std::string& user_id, const OptText& search))                           \
  X(kv::UserInfo, GetUserInfo, (const std::string& access_token))                                               \
  X(std::vector<kv::UserSessionRepresentation>, GetUserSessions, (const std::string& user_id))                  \
  X(kv::Component, GetUserStorageComponent, (const std::string& component_id))                                  \
  X(std::vector<kv::Component>, GetUserStorageComponents, ())                                                   \
  X(std::vector<kv::LdapMapperRepresentation>, GetUserStorageMapper, (const std::string& component_id))         \
  X(std::vector<kv::User>, GetUsers,                                                                            \
    (const OptText& username, const OptText& search, bool exact, int64_t offset, int64_t size,                  \
     const Attributes& attributes))                                                                              \
  X(std::vector<kv::User>, GetUsersByClientRoleName, (const std::string& id_of_client, const std::string& role_name)) \
  X(std::vector<kv::User>, GetUsersByUsername, (const std::string& username))                                   \
  X(kv::ProviderJSON, GetWellKnownConfig, ())                                                                   \
  X(kv::StringMap, ImportIdentityProviderConfig, (const std::string& from_url, const std::string& provider_id)) \
  X(std::string, LdapConnTest, (const kv::LdapConnectionRepresentation& conn))                                  \
  X(void, LogoutAllSession, (const std::string& user_id))                                                       \
  X(void, LogoutClientUser,                                                                                      \
    (const std::string& client_id, const std::string& client_secret, const std::string& refresh_token))        \
  X(kv::JWT, RefreshUserToken, (const std::string& refresh_token))                                              \
  X(std::string, ResetSecret, (const std::string& id_of_client))                                                \
  X(void, SetPassword, (const std::string& user_id, const std::string& password, bool temporary))               \
  X(std::string, SmtpConnTest, (const kv::SmtpConnectionRepresentation& conn))                                  \
  X(kv::LdapSyncUserJSON, SyncLdapGroups, (const std::string& component_id, const std::string& mapper_id))      \
  X(kv::LdapSyncUserJSON, SyncLdapUser, (const std::string& component_id))                                      \
  X(void, UpdateAuthenticationExecution,                                                                         \
    (const std::string& flow_alias, const kv::ModifyAuthenticationExecutionRepresentation& execution))          \
  X(void, UpdateClient, (const kv::Client& client))                                                              \
  X(std::string, UpdateComponent, (const std::string& component_id, const kv::Component& component))            \
  X(void, UpdateGroup, (const kv::Group& group))                                                                 \
  X(void, UpdateIdentityProvider, (const std::string& alias, const kv::IdentityProviderRepresentation& provider)) \
  X(void, UpdateRealm, (const kv::RealmRepresentation& realm))                                                  \
  X(void, UpdateRole, (const std::string& id_of_client, const kv::Role& role))                                  \
  X(void, UpdateUser, (const kv::User& user))                                                                    \
  X(kv::DecodedToken, VerifyAccessToken, (const std::string& access_token))

// The parameter list of an operation: the context, then its own parameters.
#define ORVANE_KEYCLOAK_PARAMS(...) (const Context& ctx __VA_OPT__(, ) __VA_ARGS__)

// The body is generated from the operation list, so a new X entry becomes a pure virtual here and
// an override declaration in KeycloakClient at once; the program then does not link until that
// override is defined. An implementation that does not expand the list stays abstract until it
// adds the method by hand. Many parameters are plain strings, so the compiler does not notice two
// swapped arguments: AddUserToGroup and DeleteUserFromGroup take the group first, then the user. A
// client has two identifiers: for the record {"id":"c1","clientId":"orvane"}, GetClientByClientID
// takes "orvane", while GetClientByID and the id_of_client parameters take "c1".
class KeycloakInterface {
 public:
  // Virtual, so that deleting an implementation through a KeycloakInterface pointer runs the
  // derived destructor; without it that delete would be undefined behaviour. It does not call
  // Close and could not usefully do so: when a base destructor runs, the derived part is already
  // gone and the pure virtual Close has no body to reach. Stopping the session is therefore left
  // to the owner or to the derived class. Close stands outside the operation list because it takes
  // no context and returns no Result, which is the shape the list's entries expand to.
  virtual ~KeycloakInterface() = default;
  // Stops the admin session's refresh task.
  virtual void Close() = 0;
// Params arrives with its own parentheses, so its commas do not split the macro argument, and
// placed after ORVANE_KEYCLOAK_PARAMS it becomes that macro's argument list when the result is
// scanned again. X(void, DeleteUser, (const std::string& user_id)) thus gives "virtual
// Result<void> DeleteUser(const Context& ctx, const std::string& user_id) = 0;". For an empty list
// such as that of GetAuthenticationFlows, __VA_OPT__ drops the comma and only the context remains.
// The semicolon belongs to this macro, since the list puts nothing between its entries.
#define ORVANE_KEYCLOAK_DECLARE(R, Name, Params) virtual Result<R> Name ORVANE_KEYCLOAK_PARAMS Params = 0;
  // A result type in the list has no parentheses round it, so it must not contain a bare comma:
  // std::map<K, V> would be read as two arguments, and an alias such as kv::StringMap is needed
  // instead. The helper macro is undefined right after use, but ORVANE_KEYCLOAK_OPERATIONS and
  // ORVANE_KEYCLOAK_PARAMS must stay defined, because keycloak.h expands them again for the
  // overrides. CreateComponent is the entry that takes its record by non-const reference: the
  // implementation writes the parent ID into the caller's object, so a const or temporary
  // component cannot be passed.
  ORVANE_KEYCLOAK_OPERATIONS(ORVANE_KEYCLOAK_DECLARE)
#undef ORVANE_KEYCLOAK_DECLARE
};

}  // namespace orvane::keycloak
