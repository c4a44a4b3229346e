// The identity server's admin REST client: admin operations under
// {base}/auth/admin/realms/{realm}, the OIDC token, logout, userinfo and key
// set endpoints under {base}/auth/realms/{realm}, and access-token checking
// against a realm's published keys (cached for ten minutes).
//
// Every failure is an Error whose text has one form: for an answer with status
// 400 or more the status line ("404 Not Found"), then ": " and the parts of the
// JSON error body when it has any; for a failed exchange, the operation's
// message, ": " and the cause. The APIError payload carries the status, the
// body's parts and the type of its OAuth error: callers classify by it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/infra/keycloak/kelvoro/records.h"
#include "internal/infra/keycloak/kelvoro/transport.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/jwt/rsa_key.h"

namespace orvane::keycloak::kelvoro {

using APIErrType = std::string;
// Callers compare the payload's Type with this text to tell a refused grant from other failures,
// so changing it changes their behaviour.
inline constexpr std::string_view kAPIErrTypeInvalidGrant = "oauth: invalid grant";
// Stands for every failure without a recognised OAuth error, failed exchanges included.
inline constexpr std::string_view kAPIErrTypeUnknown = "unknown";

// The error value of every identity-server call (the Error's payload).
struct APIError {
  int Code = 0;         // HTTP status; 0 when no answer was judged
  std::string Message;  // the whole error text
  // Holds one of the two texts above for errors raised by Send.
  APIErrType Type;
  // What the answer said of its failure: the parts of its error body
  // (empty when it had none), or this client's own reason for an answer it
  // gives itself. A status without a reason is not taken as the identity
  // server's verdict on the request (a proxy in between may have given it).
  std::string Reason;
};
// For failures without a judged answer: Send passes code 0 and the operation's message with the
// cause. Unlike StatusError it adds no status line and leaves Reason empty.
Error NewAPIError(int code, std::string message, APIErrType type);
// The error of an answer with status `code`: the status line ("404 Not
// Found"), then ": " and `reason` when there is one.
Error StatusError(int code, std::string reason, APIErrType type = std::string(kAPIErrTypeUnknown));
// The type of an answer's OAuth "error" member: "oauth: invalid grant" for
// "invalid_grant", else "unknown".
APIErrType ParseAPIErrType(std::string_view oauth_error);

// A verified token: its header and its claims (claim name -> JSON value).
struct DecodedToken {
  DecodedAccessTokenHeader header;
  // Starts as an empty object and not as null, so a default token has the same shape as one with
  // claims.
  Json claims = Json::object();
};

// Declared ahead because Option takes a reference to the class before its definition.
class Kelvoro;
using KeyCloak = Kelvoro;
using Option = std::function<void(Kelvoro&)>;

// Sets the trust bundle of the connection (the certificate is always verified).
Option TLSTrust(TrustSettings trust);
// Sends through `transport` instead of the default HTTP client.
Option WithTransport(std::shared_ptr<Transport> transport);
// Writes trace headers of a context into outgoing requests.
Option WithTracePropagator(std::function<void(const Context&, http::Headers&)> inject);
// Changes how long a fetched key set is kept (ten minutes by default).
Option WithCertsInvalidateTime(std::chrono::milliseconds ttl);
// Bounds every exchange of the default HTTP transport, connecting included,
// by `limit` (none by default: a call then ends only with its context).
Option WithRequestTimeout(std::chrono::milliseconds limit);

// Builds the client; options run in order after the defaults are set.
std::shared_ptr<Kelvoro> NewClient(std::string base_path, std::vector<Option> options = {});

// Operations build a Request from an address and a token, pass it to Send and turn the answer into
// a record. The key cache has its own locks, but the settings have none: options must have run
// before the client is shared between threads.
class Kelvoro {
 public:
  // The path texts have no slash at either end, because the URL builders add one on both sides.
  // The options in this header change CertsInvalidateTime alone.
  struct Config {
    std::chrono::milliseconds CertsInvalidateTime{std::chrono::minutes(10)};
    std::string authAdminRealms = "auth/admin/realms";
    std::string authRealms = "auth/realms";
    std::string tokenEndpoint = "protocol/openid-connect/token";
    std::string logoutEndpoint = "protocol/openid-connect/logout";
    std::string openIDConnect = "protocol/openid-connect";
  };

  // Leaves the transport unset, and Send uses it without a check. Build clients with NewClient,
  // which fills it in.
  explicit Kelvoro(std::string base_path);
  ~Kelvoro();
  // The mutexes and the key cache belong to one instance; share a client through the pointer from
  // NewClient.
  Kelvoro(const Kelvoro&) = delete;
  Kelvoro& operator=(const Kelvoro&) = delete;

  // Trailing slashes are already cut. The reference is valid as long as the client lives.
  const std::string& basePath() const { return basePath_; }

  // ---- tokens and OIDC ----
  Result<JWT> GetToken(const Context& ctx, const std::string& realm, const TokenOptions& options);
  // The realm comes last here but second in GetToken. All are plain strings, so the compiler does
  // not notice swapped arguments.
  Result<JWT> RefreshToken(const Context& ctx, const std::string& refresh_token, const std::string& client_id,
                           const std::string& client_secret, const std::string& realm);
  // The realm is where the account logs in, which need not be the realm that is administered with
  // the token afterwards.
  Result<JWT> LoginAdmin(const Context& ctx, const std::string& username, const std::string& password,
                         const std::string& realm);
  // Ends the session behind the refresh token. Note that the realm stands before the token here,
  // unlike in RefreshToken.
  Result<void> Logout(const Context& ctx, const std::string& client_id, const std::string& client_secret,
                      const std::string& realm, const std::string& refresh_token);
  Result<void> LogoutAllSessions(const Context& ctx, const std::string& token, const std::string& realm,
                                 const std::string& user_id);
  // Takes the id of a session and not of a user; LogoutAllSessions is the call for a whole user.
  Result<void> LogoutUserSession(const Context& ctx, const std::string& token, const std::string& realm,
                                 const std::string& session);
  // Expects the user's own access token, not an administrator's.
  Result<UserInfo> GetUserInfo(const Context& ctx, const std::string& access_token, const std::string& realm);
  // May block on another thread's fetch, even one for a different realm, when the cache has no
  // fresh entry. The result is a copy and does not follow later changes of the cache.
  Result<CertResponse> GetCerts(const Context& ctx, const std::string& realm);
  // Drops the cached key set of `realm`, so the next GetCerts fetches it.
  void InvalidateCerts(const std::string& realm);
  Result<DecodedToken> DecodeAccessToken(const Context& ctx, const std::string& access_token,
                                         const std::string& realm);

  // ---- groups ----
  Result<std::string> CreateGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                  const Group& group);
  // The id is Keycloak's internal one, not the group's name or path.
  Result<Group> GetGroup(const Context& ctx, const std::string& token, const std::string& realm,
                         const std::string& group_id);
  Result<std::vector<Group>> GetGroups(const Context& ctx, const std::string& token, const std::string& realm,
                                       const GetGroupsParams& params);
  // Takes the same parameter type as GetGroups. Keycloak answers with an object that holds the
  // count, where its user count is a bare number.
  Result<int64_t> GetGroupsCount(const Context& ctx, const std::string& token, const std::string& realm,
                                 const GetGroupsParams& params);
  // Keycloak lists direct members; users of subgroups are not among them. The parameters are of
  // the type for group listings though the result is users.
  Result<std::vector<User>> GetGroupMembers(const Context& ctx, const std::string& token, const std::string& realm,
                                            const std::string& group_id, const GetGroupsParams& params);
  // There is no id parameter, so the group record itself must say which group is meant.
  Result<void> UpdateGroup(const Context& ctx, const std::string& token, const std::string& realm,
                           const Group& group);
  // Keycloak removes the subgroups along with the group.
  Result<void> DeleteGroup(const Context& ctx, const std::string& token, const std::string& realm,
                           const std::string& group_id);

  // ---- components ----
  Result<std::string> CreateComponent(const Context& ctx, const std::string& token, const std::string& realm,
                                      const Component& component);
  // Keycloak keeps user federation providers as components too, so an id taken from GetUserStorage
  // names one of these.
  Result<void> DeleteComponent(const Context& ctx, const std::string& token, const std::string& realm,
                               const std::string& component_id);

  // ---- clients ----
  Result<std::string> CreateClient(const Context& ctx, const std::string& token, const std::string& realm,
                                   const Client& client);
  // In this and the following calls id_of_client is Keycloak's internal id of the client, not the
  // clientId that applications log in with.
  Result<Client> GetClient(const Context& ctx, const std::string& token, const std::string& realm,
                            const std::string& id_of_client);
  // The way from a public clientId to the internal id: Keycloak can filter this listing by
  // clientId, and the result is a list even for a single match.
  Result<std::vector<Client>> GetClients(const Context& ctx, const std::string& token, const std::string& realm,
                                          const GetClientsParams& params);
  // The client to change has to be identified by the record, as no separate id is passed.
  Result<void> UpdateClient(const Context& ctx, const std::string& token, const std::string& realm,
                            const Client& client);
  Result<void> DeleteClient(const Context& ctx, const std::string& token, const std::string& realm,
                            const std::string& id_of_client);
  // Reads the present secret without changing it. The result holds a credential in plain form and
  // should not reach logs.
  Result<CredentialRepresentation> GetClientSecret(const Context& ctx, const std::string& token,
                                                   const std::string& realm, const std::string& id_of_client);
  // Makes Keycloak replace the secret, so applications that use the old value have to be given the
  // one returned here.
  Result<CredentialRepresentation> RegenerateClientSecret(const Context& ctx, const std::string& token,
                                                          const std::string& realm, const std::string& id_of_client);
  Result<ClientSessionCount> GetClientSessionCount(const Context& ctx, const std::string& token,
                                                   const std::string& realm, const std::string& id_of_client);
  // The mapper is added to this one client; mappers of client scopes are not reached this way.
  Result<std::string> CreateClientProtocolMapper(const Context& ctx, const std::string& token,
                                                 const std::string& realm, const std::string& id_of_client,
                                                 const ProtocolMapperRepresentation& mapper);
  // Lists the scopes defined in the realm; there is no client parameter, so the result is not tied
  // to one client.
  Result<std::vector<ClientScope>> GetClientScopes(const Context& ctx, const std::string& token,
                                                   const std::string& realm);

  // ---- client roles ----
  Result<std::string> CreateClientRole(const Context& ctx, const std::string& token, const std::string& realm,
                                       const std::string& id_of_client, const Role& role);
  // A role name is unique only within its client, which is why the client's id is needed too.
  // GetClientRoleByID needs neither.
  Result<Role> GetClientRole(const Context& ctx, const std::string& token, const std::string& realm,
                             const std::string& id_of_client, const std::string& role_name);
  Result<std::vector<Role>> GetClientRoles(const Context& ctx, const std::string& token, const std::string& realm,
                                           const std::string& id_of_client, const GetRoleParams& params);
  // The second id names the client, not the role; the role record has to tell which of its roles
  // is changed.
  Result<void> UpdateRole(const Context& ctx, const std::string& token, const std::string& realm,
                          const std::string& id_of_client, const Role& role);
  Result<void> DeleteClientRole(const Context& ctx, const std::string& token, const std::string& realm,
                                const std::string& id_of_client, const std::string& role_name);
  // Role ids are unique across the realm, so no client is passed.
  Result<Role> GetClientRoleByID(const Context& ctx, const std::string& token, const std::string& realm,
                                 const std::string& role_id);
  // Gives the roles assigned directly. GetCompositeClientRolesByUserID also counts those that come
  // through groups and composite roles.
  Result<std::vector<Role>> GetClientRolesByUserID(const Context& ctx, const std::string& token,
                                                   const std::string& realm, const std::string& id_of_client,
                                                   const std::string& user_id);
  // Like the call for users, with a group as the holder. Swapping group and user ids compiles, so
  // check the parameter names.
  Result<std::vector<Role>> GetClientRolesByGroupID(const Context& ctx, const std::string& token,
                                                    const std::string& realm, const std::string& id_of_client,
                                                    const std::string& group_id);
  // Here role_id is the composite role and id_of_client picks whose roles are listed among its
  // parts; the two need not belong together.
  Result<std::vector<Role>> GetCompositeClientRolesByRoleID(const Context& ctx, const std::string& token,
                                                            const std::string& realm,
                                                            const std::string& id_of_client,
                                                            const std::string& role_id);
  // The effective roles, which is what decides on access: a role inherited through a group appears
  // here but not in GetClientRolesByUserID.
  Result<std::vector<Role>> GetCompositeClientRolesByUserID(const Context& ctx, const std::string& token,
                                                            const std::string& realm,
                                                            const std::string& id_of_client,
                                                            const std::string& user_id);
  // Keycloak checks both name and id of each role in the list, so records filled with just one of
  // them are refused. All roles have to belong to the given client.
  Result<void> AddClientRoleToUser(const Context& ctx, const std::string& token, const std::string& realm,
                                   const std::string& id_of_client, const std::string& user_id,
                                   const std::vector<Role>& roles);
  // Removes direct assignments. A role the user also has through a group stays effective.
  Result<void> DeleteClientRoleFromUser(const Context& ctx, const std::string& token, const std::string& realm,
                                        const std::string& id_of_client, const std::string& user_id,
                                        const std::vector<Role>& roles);
  // Members of the group gain these roles through their membership, without an assignment of their
  // own.
  Result<void> AddClientRoleToGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                    const std::string& id_of_client, const std::string& group_id,
                                    const std::vector<Role>& roles);
  // Affects all members of the group at once, except where a user holds the same role directly or
  // through another group.
  Result<void> DeleteClientRoleFromGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                         const std::string& id_of_client, const std::string& group_id,
                                         const std::vector<Role>& roles);
  // Puts the listed roles inside the role role_id, so whoever holds that role has them too. No
  // client is passed because the role is found by id.
  Result<void> AddClientRoleComposite(const Context& ctx, const std::string& token, const std::string& realm,
                                      const std::string& role_id, const std::vector<Role>& roles);
  // Takes the listed roles out of the composite role; the roles themselves go on existing.
  Result<void> DeleteClientRoleComposite(const Context& ctx, const std::string& token, const std::string& realm,
                                         const std::string& role_id, const std::vector<Role>& roles);
  // Takes the role by name, together with its client, where the composite calls above take a role
  // id.
  Result<std::vector<User>> GetUsersByClientRoleName(const Context& ctx, const std::string& token,
                                                     const std::string& realm, const std::string& id_of_client,
                                                     const std::string& role_name,
                                                     const GetUsersByRoleParams& params);
  // The counterpart for groups: a user who has the role through a group is found by way of this
  // list.
  Result<std::vector<Group>> GetGroupsByClientRoleName(const Context& ctx, const std::string& token,
                                                       const std::string& realm, const std::string& id_of_client,
                                                       const std::string& role_name,
                                                       const GetGroupsByRoleParams& params);
  // Deletes the role itself and not an assignment, so every user, group and composite role loses
  // it.
  Result<void> DeleteClientRoleById(const Context& ctx, const std::string& token, const std::string& realm,
                                    const std::string& role_id);

  // ---- realms ----
  Result<RealmRepresentation> GetRealm(const Context& ctx, const std::string& token, const std::string& realm);
  // The realm's name is part of the record. Creating a realm is the one admin call in this class
  // without a realm or id beside it, apart from UpdateRealm.
  Result<std::string> CreateRealm(const Context& ctx, const std::string& token, const RealmRepresentation& realm);
  // The record has to name the realm, as there is no other parameter for it.
  Result<void> UpdateRealm(const Context& ctx, const std::string& token, const RealmRepresentation& realm);
  // Removes the realm with all its users, clients and groups; Keycloak has no undo for it.
  Result<void> DeleteRealm(const Context& ctx, const std::string& token, const std::string& realm);

  // ---- authentication flows ----
  Result<std::vector<AuthenticationFlowRepresentation>> GetAuthenticationFlows(const Context& ctx,
                                                                               const std::string& token,
                                                                               const std::string& realm);
  Result<void> CreateAuthenticationFlow(const Context& ctx, const std::string& token, const std::string& realm,
                                        const AuthenticationFlowRepresentation& flow);
  // Takes the flow's id, while the execution calls below take its alias.
  Result<void> DeleteAuthenticationFlow(const Context& ctx, const std::string& token, const std::string& realm,
                                        const std::string& flow_id);
  // In Keycloak this address takes the alias of the flow, not its id.
  Result<std::vector<ModifyAuthenticationExecutionRepresentation>> GetAuthenticationExecutions(
      const Context& ctx, const std::string& token, const std::string& realm, const std::string& flow);
  Result<void> CreateAuthenticationExecution(const Context& ctx, const std::string& token, const std::string& realm,
                                             const std::string& flow,
                                             const CreateAuthenticationExecutionRepresentation& execution);
  // The flow is only the container; the record has to say which of its executions is changed.
  Result<void> UpdateAuthenticationExecution(const Context& ctx, const std::string& token, const std::string& realm,
                                             const std::string& flow,
                                             const ModifyAuthenticationExecutionRepresentation& execution);

  // ---- users ----
  Result<std::string> CreateUser(const Context& ctx, const std::string& token, const std::string& realm,
                                 const User& user);
  // Expects the internal user id. To look up a login name, use GetUsers.
  Result<User> GetUserByID(const Context& ctx, const std::string& token, const std::string& realm,
                           const std::string& user_id);
  Result<std::vector<User>> GetUsers(const Context& ctx, const std::string& token, const std::string& realm,
                                     const GetUsersParams& params);
  // A count from the server, so a caller that pages through GetUsers can learn the total without
  // loading it. Keycloak answers with a bare number.
  Result<int64_t> GetUserCount(const Context& ctx, const std::string& token, const std::string& realm,
                               const GetUsersParams& params);
  // The user is identified by the record alone.
  Result<void> UpdateUser(const Context& ctx, const std::string& token, const std::string& realm, const User& user);
  Result<void> DeleteUser(const Context& ctx, const std::string& token, const std::string& realm,
                          const std::string& user_id);
  // The user id stands before the realm here, against the order of the neighbouring calls, and a
  // swap compiles. With temporary set, Keycloak makes the user choose a new password at the next
  // login.
  Result<void> SetPassword(const Context& ctx, const std::string& token, const std::string& user_id,
                           const std::string& realm, const std::string& password, bool temporary);
  // Lists the groups the user is a member of, as opposed to GetGroups, which lists those of the
  // realm.
  Result<std::vector<Group>> GetUserGroups(const Context& ctx, const std::string& token, const std::string& realm,
                                           const std::string& user_id, const GetGroupsParams& params);
  Result<int64_t> GetUserGroupsCount(const Context& ctx, const std::string& token, const std::string& realm,
                                     const std::string& user_id, const GetGroupsParams& params);
  // Adding a member twice changes nothing in Keycloak. Mind the order: first the user, then the
  // group.
  Result<void> AddUserToGroup(const Context& ctx, const std::string& token, const std::string& realm,
                              const std::string& user_id, const std::string& group_id);
  Result<void> DeleteUserFromGroup(const Context& ctx, const std::string& token, const std::string& realm,
                                   const std::string& user_id, const std::string& group_id);
  // The ids in these records are the ones LogoutUserSession takes.
  Result<std::vector<UserSessionRepresentation>> GetUserSessions(const Context& ctx, const std::string& token,
                                                                 const std::string& realm,
                                                                 const std::string& user_id);
  Result<std::vector<FederatedIdentityRepresentation>> GetUserFederatedIdentities(const Context& ctx,
                                                                                  const std::string& token,
                                                                                  const std::string& realm,
                                                                                  const std::string& user_id);
  // In Keycloak the provider is named by its alias, and a user can have one link per provider, so
  // a second one is refused.
  Result<void> CreateUserFederatedIdentity(const Context& ctx, const std::string& token, const std::string& realm,
                                           const std::string& user_id, const std::string& provider_id,
                                           const FederatedIdentityRepresentation& identity);
  // Cuts the link to the outside account; the user stays.
  Result<void> DeleteUserFederatedIdentity(const Context& ctx, const std::string& token, const std::string& realm,
                                           const std::string& user_id, const std::string& provider_id);
  // Keycloak describes the stored credentials without giving out their secret part, so a password
  // cannot be read here.
  Result<std::vector<CredentialRepresentation>> GetCredentials(const Context& ctx, const std::string& token,
                                                               const std::string& realm, const std::string& user_id);
  // Removes a single credential; its id comes from GetCredentials.
  Result<void> DeleteCredentials(const Context& ctx, const std::string& token, const std::string& realm,
                                 const std::string& user_id, const std::string& credential_id);

  // ---- identity providers ----
  Result<std::string> CreateIdentityProvider(const Context& ctx, const std::string& token, const std::string& realm,
                                             const IdentityProviderRepresentation& provider);
  Result<std::vector<IdentityProviderRepresentation>> GetIdentityProviders(const Context& ctx,
                                                                           const std::string& token,
                                                                           const std::string& realm);
  // Providers are addressed by alias throughout this group; Keycloak's internal provider id does
  // not work here.
  Result<IdentityProviderRepresentation> GetIdentityProvider(const Context& ctx, const std::string& token,
                                                             const std::string& realm, const std::string& alias);
  // The alias parameter names the provider to change, and the record carries the new state, its
  // own alias included.
  Result<void> UpdateIdentityProvider(const Context& ctx, const std::string& token, const std::string& realm,
                                      const std::string& alias, const IdentityProviderRepresentation& provider);
  Result<void> DeleteIdentityProvider(const Context& ctx, const std::string& token, const std::string& realm,
                                      const std::string& alias);
  // The address is fetched by Keycloak and not by this process, so it has to be reachable from
  // there. The result is a set of settings to build a provider from; nothing is created yet.
  Result<StringMap> ImportIdentityProviderConfig(const Context& ctx, const std::string& token,
                                                 const std::string& realm, const std::string& from_url,
                                                 const std::string& provider_id);
  Result<std::string> CreateIdentityProviderMapper(const Context& ctx, const std::string& token,
                                                   const std::string& realm, const std::string& alias,
                                                   const IdentityProviderMapper& mapper);
  Result<std::vector<IdentityProviderMapper>> GetIdentityProviderMappers(const Context& ctx,
                                                                         const std::string& token,
                                                                         const std::string& realm,
                                                                         const std::string& alias);

  // ---- user federation, tests, synchronisation, discovery ----
  Result<ProviderJSON> GetWellKnownConfig(const Context& ctx, const std::string& realm);
  // Keycloak stores user federation providers as components, hence the result type.
  Result<std::vector<Component>> GetUserStorage(const Context& ctx, const std::string& token,
                                                const std::string& realm);
  Result<Component> GetUserStorageByID(const Context& ctx, const std::string& token, const std::string& realm,
                                       const std::string& component_id);
  Result<std::vector<LdapMapperRepresentation>> GetUserStorageMappers(const Context& ctx, const std::string& token,
                                                                      const std::string& realm,
                                                                      const std::string& federation_id);
  // No provider id is passed, so the mapper record has to name the one it belongs to.
  Result<void> CreateUserStorageMappers(const Context& ctx, const std::string& token, const std::string& realm,
                                        const LdapMapperRepresentation& mapper);
  Result<std::string> UpdateUserFederatedIdentities(const Context& ctx, const std::string& token,
                                                    const std::string& realm, const std::string& user_fed_id,
                                                    const Component& component);
  // The connection is opened by Keycloak and not by this process, so the outcome speaks for the
  // server's view of the network.
  Result<std::string> SmtpConnTest(const Context& ctx, const std::string& token, const std::string& realm,
                                   const SmtpConnectionRepresentation& conn);
  // Also tried from the Keycloak server, like the SMTP test.
  Result<std::string> LdapConnTest(const Context& ctx, const std::string& token, const std::string& realm,
                                   const LdapConnectionRepresentation& conn);
  // Starts a synchronisation of the provider's users and reports what it did, so the call can last
  // long; a request time limit applies to it as well.
  Result<LdapSyncUserJSON> SyncLdapUsers(const Context& ctx, const std::string& token, const std::string& realm,
                                         const std::string& user_storage_id);
  // Needs a mapper id on top of the provider's, because in Keycloak groups are synchronised by an
  // LDAP mapper and not by the provider itself.
  Result<LdapSyncUserJSON> SyncLdapGroups(const Context& ctx, const std::string& token, const std::string& realm,
                                          const std::string& user_storage_id, const std::string& mapper_id);

  // Only declared here; a source file that builds a Request or calls Send needs their full
  // definition.
  struct Request;
  struct Answer;

 private:
  // The options write private settings directly, so each one has to be named as a friend.
  friend Option TLSTrust(TrustSettings);
  friend Option WithTransport(std::shared_ptr<Transport>);
  friend Option WithTracePropagator(std::function<void(const Context&, http::Headers&)>);
  friend Option WithCertsInvalidateTime(std::chrono::milliseconds);
  friend Option WithRequestTimeout(std::chrono::milliseconds);
  // Sets transport_ and reads the trust settings and the time limit, all private.
  friend std::shared_ptr<Kelvoro> NewClient(std::string, std::vector<Option>);
  friend struct Exchange;

  // {base}/{authAdminRealms or authRealms}/{realm}/{segments...}, each value
  // one escaped segment; a value that cannot be one (http::PathSegment) is
  // an error, which Send answers as not found without sending anything.
  Result<std::string> AdminURL(const std::string& realm, std::initializer_list<std::string_view> segments) const;
  // Same as AdminURL for the public endpoints, but a refusal always reads "Realm not found.",
  // whichever value caused it.
  Result<std::string> PublicURL(const std::string& realm, std::initializer_list<std::string_view> segments) const;
  // Takes the request by value, refused address included. The message is put in front of the cause
  // when the exchange fails; it is not part of the text for an error status.
  Result<Answer> Send(const Context& ctx, Request request, std::string_view err_message);
  // Goes to the network on each call. GetCerts calls it with certsLock_ held, so it must not take
  // that lock itself.
  Result<CertResponse> getNewCerts(const Context& ctx, const std::string& realm);

  std::string basePath_;
  Config config_;
  // Read once, when NewClient builds the default transport; a later change has no effect on it.
  TrustSettings trust_;
  // Zero stands for no limit.
  std::chrono::milliseconds request_timeout_{0};
  // Filled by NewClient at the latest. It can be shared with other clients and is called without a
  // lock, so it has to cope with calls from several threads.
  std::shared_ptr<Transport> transport_;
  // May be empty; Send then adds no trace headers.
  std::function<void(const Context&, http::Headers&)> inject_tracing_;

  // Key sets by realm with their fetch time; an entry is dropped
  // CertsInvalidateTime after it was stored, whether used or not.
  std::mutex cache_mu_;
  // Guarded by cache_mu_. The age is checked when GetCerts looks a realm up, and no timer runs, so
  // an expired entry takes up memory until then but is not handed out.
  std::map<std::string, std::pair<CertResponse, std::chrono::steady_clock::time_point>> certsCache_;
  // Taken before cache_mu_ when both are needed; the reverse order could deadlock with GetCerts.
  std::mutex certsLock_;  // serialises fetches for all realms
};

// The RSA public key of a key-set entry: n as an unsigned big-endian modulus,
// e left-padded to 8 bytes (its first 8 when longer) as the exponent.
Result<jwt::RsaPublicKey> decodePublicKey(const std::string& n, const std::string& e);

// The text after the last "/" of the Location header; the whole header when
// it has no "/"; empty when there is none.
std::string getID(const http::Headers& headers);

}  // namespace orvane::keycloak::kelvoro
