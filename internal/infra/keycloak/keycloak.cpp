// The wrapper's operations: the admin token of the session, the product
// realm, and three attempts with a fresh login after a 401 or 500 answer.
#include "internal/infra/keycloak/keycloak.h"

#include <thread>

#include "pkg/base/gofmt.h"
#include "pkg/http/message.h"

namespace orvane::keycloak {

namespace {

// The identity server's answer carried by `err` or an error it wraps: its
// status, and a reason for it (a bare status line is not classified).
bool HasStatus(const Error* err, int code) {
  // Null gives false, so the predicates below can be called without checking for an error first.
  if (!err) return false;
  const auto* answer = err->As<kv::APIError>();
  // Both parts must hold. A 404 with an empty Reason fails this test, so IsNotFound says false for
  // it even though AnswerStatus would return 404. Code that needs the number alone should use
  // AnswerStatus.
  return answer != nullptr && answer->Code == code && !answer->Reason.empty();
}

}  // namespace

// These predicates differ in the one status they ask HasStatus for, so an error with no APIError
// in its chain answers false to all of them.
bool IsAlreadyExists(const Error* err) { return HasStatus(err, 409); }
bool IsBadRequest(const Error* err) { return HasStatus(err, 400); }
bool IsNotFound(const Error* err) { return HasStatus(err, 404); }
bool IsUnauthorized(const Error* err) { return HasStatus(err, 401); }
// Matches 500 exactly. Other server errors, such as 502 or 503, are not counted here and so are
// not repeated by the retry loop.
bool IsUnknownError(const Error* err) { return HasStatus(err, 500); }
// The test that decides whether RetryOnUnauthorizedOrUnknownError logs in again. Adding a status
// here makes the calls that go through Admin, and RefreshUserToken, repeat on it.
bool IsUnauthorizedOrUnknownError(const Error* err) { return IsUnauthorized(err) || IsUnknownError(err); }

// The raw status, without the Reason check of HasStatus. Zero means that no answer from the
// identity server is carried by the error, for example when the request failed before any status
// arrived.
int AnswerStatus(const Error& err) {
  const auto* answer = err.As<kv::APIError>();
  return answer != nullptr ? answer->Code : 0;
}

std::chrono::milliseconds RequestTimeout(const Config& config) {
  // Zero and negative settings both select the default. Passing zero through would matter, because
  // the HTTP transport reads a zero timeout as no bound of its own beyond the context's deadline.
  const int64_t seconds = config.requestTimeoutSeconds > 0 ? config.requestTimeoutSeconds
                                                           : config::kDefaultKeycloakRequestTimeoutSeconds;
  // The conversion from seconds to milliseconds is implicit and exact: a setting of 5 becomes 5000
  // ms.
  return std::chrono::seconds(seconds);
}

// Builds the client without a session: neither this function nor the constructor stores one in
// refresher_. Until one is stored, getAccessToken fails and so does each operation that needs the
// admin token.
Result<std::shared_ptr<KeycloakClient>> NewKeycloakClient(const Config& config, Settings settings) {
  return std::make_shared<KeycloakClient>(config, std::move(settings));
}

// The parameters are moved from in the initialiser list, so the body has to read config_ and
// settings_. Reading config or settings there would see emptied values.
KeycloakClient::KeycloakClient(Config config, Settings settings)
    : config_(std::move(config)), settings_(std::move(settings)) {
  // The realm named here is the one nearly all operations below work on. Without a realm
  // representation in the configuration, realm_ keeps its initial value; the operations do not
  // check for that.
  if (config_.orvaneRealmRepresentation) realm_ = config_.orvaneRealmRepresentation->realm;
  // Every call is bounded: a server that accepts and never answers would
  // otherwise hold a request task, or Init at start, for good.
  std::vector<kv::Option> options{kv::TLSTrust(settings_.trust), kv::WithRequestTimeout(RequestTimeout(config_))};
  // The caller's options are placed after the trust and timeout options, in the order in which
  // they were given. Keep this order if more defaults are added above.
  for (auto& o : settings_.clientOptions) options.push_back(o);
  keycloak_ = kv::NewClient(config_.url, std::move(options));
}

KeycloakClient::~KeycloakClient() = default;

void KeycloakClient::Close() {
  // Does nothing when no session was stored. The pointer is loaded once, so the check and the call
  // concern the same session even if another thread replaces it in between. refresher_ is not
  // cleared, so later calls still find the closed session.
  if (auto r = refresher_.load()) r->Close();
}

// Reads the token of the current session and hands out a copy of its text. It does not log in by
// itself: a new login happens in RetryOnUnauthorizedOrUnknownError, after which the next call here
// reads the session again.
Result<std::string> KeycloakClient::getAccessToken() const {
  auto r = refresher_.load();
  // No session yet is reported as a missing token, before any request is sent. The retry loop
  // cannot repair this case, since it also needs a session to refresh.
  if (!r) return Fail(token::MissingTokenError());
  auto jwt = r->GetToken();
  if (!jwt) return Fail(jwt.error());
  return jwt->AccessToken;
}

// Runs `attempt` until it succeeds, fails for a reason other than 401 or 500, or the steps are
// used up. With three steps and a server that keeps answering 500, the order is attempt, login,
// pause, attempt, login, pause, attempt, login, and then the last 500 is returned. The attempt
// must fetch the token itself, or it would repeat with the old one.
Result<void> KeycloakClient::RetryOnUnauthorizedOrUnknownError(const std::function<Result<void>()>& attempt) {
  Result<void> last = Ok();
  // The count goes down at the end of the body, after the login. DefaultRetry.Steps must be at
  // least 1: with 0 the attempt would not run, yet Ok would be returned, and Admin would then read
  // an empty slot.
  for (int steps = DefaultRetry.Steps; steps > 0;) {
    last = attempt();
    // Success and errors such as 400, 404 or 409 leave at once, because a fresh login would not
    // change those answers.
    if (last || !IsUnauthorizedOrUnknownError(last.error())) return last;
    auto session = refresher_.load();
    // Without a session there is nothing to log in with, so the original error is returned
    // unchanged.
    if (!session) return last;
    // A failed login ends the loop, and its error replaces that of the attempt: the caller sees
    // why the login failed, not the 401 or 500 that led to it.
    if (auto login = session->Refresh(); !login) return Fail(login.error());
    // The pause comes between attempts and is skipped after the last one, where it would only
    // delay the error. It blocks the calling thread.
    if (--steps > 0) std::this_thread::sleep_for(DefaultRetry.Duration);
  }
  return last;
}

// Runs `call` with the admin token inside the retry loop and returns its typed result. The loop
// handles Result<void>, so the value travels through `slot` while the loop sees just success or
// the error. `call` may run several times, so it must not move from or use up what it captured.
template <class T, class F>
Result<T> KeycloakClient::Admin(F&& call) {
  // Optional because no result exists until an attempt gets as far as the call. A later attempt
  // overwrites what an earlier one left here.
  std::optional<Result<T>> slot;
  auto outcome = RetryOnUnauthorizedOrUnknownError([&]() -> Result<void> {
    // Fetched inside the attempt on purpose: after a 401 and a new login, the next round picks up
    // the new token here. Moving this line out of the lambda would repeat the request with the
    // rejected token.
    auto token = getAccessToken();
    if (!token) return Fail(token.error());
    slot = call(*token);
    // The error is passed on as it is, so that the loop can find the status in it and decide
    // whether to try again.
    if (!*slot) return Fail(slot->error());
    return Ok();
  });
  if (!outcome) return Fail(outcome.error());
  // An Ok outcome means that the last attempt stored a successful result, so the slot is filled
  // here.
  return std::move(*slot);
}

// `expr` is pasted as a call on keycloak_, and the word `token` in it binds to the lambda's
// parameter, so operations must spell it exactly so. The macro contains the `return` and therefore
// has to be the last statement. A type with a bare comma, such as a map of two types, would be
// split into two macro arguments. Locals like `p` are captured by reference, which holds because
// the retries finish before the method returns.
#define ADMIN(T, expr) \
  return Admin<T>([&](const std::string& token) -> Result<T> { return keycloak_->expr; })

Result<void> KeycloakClient::AddClientRoleComposite(const Context& ctx, const std::string& role_id, const Roles& roles) {
  ADMIN(void, AddClientRoleComposite(ctx, token, realm_, role_id, roles));
}
Result<void> KeycloakClient::AddClientRoleToGroup(const Context& ctx, const std::string& id_of_client,
                                                  const std::string& group_id, const Roles& roles) {
  ADMIN(void, AddClientRoleToGroup(ctx, token, realm_, id_of_client, group_id, roles));
}
Result<void> KeycloakClient::AddClientRoleToUser(const Context& ctx, const std::string& id_of_client,
                                                 const std::string& user_id, const Roles& roles) {
  ADMIN(void, AddClientRoleToUser(ctx, token, realm_, id_of_client, user_id, roles));
}
Result<void> KeycloakClient::AddUserToGroup(const Context& ctx, const std::string& group_id,
                                            const std::string& user_id) {
  // The order of the ids turns round here: this method takes the group first, the admin client
  // takes the user first. Both are strings, so the compiler would not notice a swap.
  ADMIN(void, AddUserToGroup(ctx, token, realm_, user_id, group_id));
}
Result<void> KeycloakClient::CreateAuthenticationExecution(
    const Context& ctx, const std::string& flow_alias, const kv::CreateAuthenticationExecutionRepresentation& e) {
  ADMIN(void, CreateAuthenticationExecution(ctx, token, realm_, flow_alias, e));
}
Result<void> KeycloakClient::CreateAuthenticationFlow(const Context& ctx,
                                                      const kv::AuthenticationFlowRepresentation& flow) {
  ADMIN(void, CreateAuthenticationFlow(ctx, token, realm_, flow));
}
Result<std::string> KeycloakClient::CreateClient(const Context& ctx, const kv::Client& client) {
  // The product's clients are always confidential OIDC clients with service
  // accounts and the implicit flow, whatever the caller set.
  kv::Client c = client;
  c.SetServiceAccountsEnabled(true);
  c.SetImplicitFlowEnabled(true);
  c.SetPublicClient(false);
  c.SetBearerOnly(false);
  c.SetProtocol("openid-connect");
  ADMIN(std::string, CreateClient(ctx, token, realm_, c));
}
// Sends the client unchanged, without the flags and protocol that CreateClient forces. Use it
// where the caller's own settings have to reach the server.
Result<std::string> KeycloakClient::createClientAsGiven(const Context& ctx, const kv::Client& client) {
  ADMIN(std::string, CreateClient(ctx, token, realm_, client));
}
Result<std::string> KeycloakClient::CreateClientProtocolMapper(const Context& ctx, const std::string& id_of_client,
                                                               const kv::ProtocolMapperRepresentation& mapper) {
  ADMIN(std::string, CreateClientProtocolMapper(ctx, token, realm_, id_of_client, mapper));
}
Result<std::string> KeycloakClient::CreateClientRole(const Context& ctx, const std::string& id_of_client,
                                                     const kv::Role& role) {
  ADMIN(std::string, CreateClientRole(ctx, token, realm_, id_of_client, role));
}
Result<std::string> KeycloakClient::CreateComponent(const Context& ctx, kv::Component& component) {
  // The default parent is written into the caller's own object, which is why the parameter is not
  // const. It stays there even when the request fails. A parent that is already set is kept.
  if (!component.ParentID()) component.SetParentID(realm_);
  ADMIN(std::string, CreateComponent(ctx, token, realm_, component));
}
Result<std::string> KeycloakClient::CreateGroup(const Context& ctx, const kv::Group& group) {
  ADMIN(std::string, CreateGroup(ctx, token, realm_, group));
}
Result<std::string> KeycloakClient::CreateIdentityProvider(const Context& ctx,
                                                           const kv::IdentityProviderRepresentation& provider) {
  ADMIN(std::string, CreateIdentityProvider(ctx, token, realm_, provider));
}
Result<std::string> KeycloakClient::CreateIdentityProviderMapper(const Context& ctx, const std::string& alias,
                                                                 const kv::IdentityProviderMapper& mapper) {
  ADMIN(std::string, CreateIdentityProviderMapper(ctx, token, realm_, alias, mapper));
}
Result<std::string> KeycloakClient::CreateRealm(const Context& ctx, const kv::RealmRepresentation& realm) {
  // The realm comes from the argument, not from realm_. The same goes for DeleteRealm, GetRealm
  // and UpdateRealm, which can therefore act on a realm other than the product's.
  ADMIN(std::string, CreateRealm(ctx, token, realm));
}
Result<std::string> KeycloakClient::CreateUser(const Context& ctx, const kv::User& user) {
  ADMIN(std::string, CreateUser(ctx, token, realm_, user));
}
Result<void> KeycloakClient::CreateUserFederatedIdentity(const Context& ctx, const std::string& user_id,
                                                         const std::string& provider_id,
                                                         const kv::FederatedIdentityRepresentation& identity) {
  ADMIN(void, CreateUserFederatedIdentity(ctx, token, realm_, user_id, provider_id, identity));
}
Result<void> KeycloakClient::CreateUserStorageMapper(const Context& ctx, const kv::LdapMapperRepresentation& mapper) {
  ADMIN(void, CreateUserStorageMappers(ctx, token, realm_, mapper));
}
Result<void> KeycloakClient::DeleteAuthenticationFlow(const Context& ctx, const std::string& flow_id) {
  ADMIN(void, DeleteAuthenticationFlow(ctx, token, realm_, flow_id));
}
Result<void> KeycloakClient::DeleteClient(const Context& ctx, const std::string& id_of_client) {
  ADMIN(void, DeleteClient(ctx, token, realm_, id_of_client));
}
Result<void> KeycloakClient::DeleteClientRole(const Context& ctx, const std::string& id_of_client,
                                              const std::string& role_name) {
  ADMIN(void, DeleteClientRole(ctx, token, realm_, id_of_client, role_name));
}
Result<void> KeycloakClient::DeleteClientRoleById(const Context& ctx, const std::string& role_id) {
  // The role id is enough to find the role, so no client id is needed, unlike DeleteClientRole,
  // which looks the role up by name within a client.
  ADMIN(void, DeleteClientRoleById(ctx, token, realm_, role_id));
}
Result<void> KeycloakClient::DeleteClientRoleComposite(const Context& ctx, const std::string& role_id,
                                                       const Roles& roles) {
  ADMIN(void, DeleteClientRoleComposite(ctx, token, realm_, role_id, roles));
}
Result<void> KeycloakClient::DeleteClientRoleFromGroup(const Context& ctx, const std::string& id_of_client,
                                                       const std::string& group_id, const Roles& roles) {
  ADMIN(void, DeleteClientRoleFromGroup(ctx, token, realm_, id_of_client, group_id, roles));
}
Result<void> KeycloakClient::DeleteClientRoleFromUser(const Context& ctx, const std::string& id_of_client,
                                                      const std::string& user_id, const Roles& roles) {
  ADMIN(void, DeleteClientRoleFromUser(ctx, token, realm_, id_of_client, user_id, roles));
}
Result<void> KeycloakClient::DeleteComponent(const Context& ctx, const std::string& component_id) {
  ADMIN(void, DeleteComponent(ctx, token, realm_, component_id));
}
Result<void> KeycloakClient::DeleteCredentials(const Context& ctx, const std::string& user_id,
                                               const std::string& credential_id) {
  ADMIN(void, DeleteCredentials(ctx, token, realm_, user_id, credential_id));
}
Result<void> KeycloakClient::DeleteGroup(const Context& ctx, const std::string& group_id) {
  ADMIN(void, DeleteGroup(ctx, token, realm_, group_id));
}
Result<void> KeycloakClient::DeleteIdentityProvider(const Context& ctx, const std::string& alias) {
  ADMIN(void, DeleteIdentityProvider(ctx, token, realm_, alias));
}
Result<void> KeycloakClient::DeleteRealm(const Context& ctx, const std::string& realm) {
  ADMIN(void, DeleteRealm(ctx, token, realm));
}
Result<void> KeycloakClient::DeleteUser(const Context& ctx, const std::string& user_id) {
  ADMIN(void, DeleteUser(ctx, token, realm_, user_id));
}
Result<void> KeycloakClient::DeleteUserFederatedIdentity(const Context& ctx, const std::string& user_id,
                                                         const std::string& provider_id) {
  ADMIN(void, DeleteUserFederatedIdentity(ctx, token, realm_, user_id, provider_id));
}
Result<void> KeycloakClient::DeleteUserFromGroup(const Context& ctx, const std::string& group_id,
                                                 const std::string& user_id) {
  // As in AddUserToGroup, the group and user ids change places between this signature and the
  // admin client's.
  ADMIN(void, DeleteUserFromGroup(ctx, token, realm_, user_id, group_id));
}
Result<void> KeycloakClient::DeleteUserSession(const Context& ctx, const std::string& session_id) {
  // Ends the one session with this id. LogoutAllSession is the counterpart that takes a user id.
  ADMIN(void, LogoutUserSession(ctx, token, realm_, session_id));
}
Result<std::vector<kv::ModifyAuthenticationExecutionRepresentation>> KeycloakClient::GetAuthenticationExecutions(
    const Context& ctx, const std::string& flow_alias) {
  ADMIN(std::vector<kv::ModifyAuthenticationExecutionRepresentation>,
        GetAuthenticationExecutions(ctx, token, realm_, flow_alias));
}
Result<std::vector<kv::AuthenticationFlowRepresentation>> KeycloakClient::GetAuthenticationFlows(const Context& ctx) {
  ADMIN(std::vector<kv::AuthenticationFlowRepresentation>, GetAuthenticationFlows(ctx, token, realm_));
}

// The client's secret replaces its `secret` member (secret step).
Result<void> KeycloakClient::secretStep(const Context& ctx, const std::string& token, kv::Client& client) {
  // Takes the token as a parameter instead of going through Admin, because it runs inside an
  // attempt of its callers: a 401 here makes the whole attempt start again with a new token. A
  // client without an id is looked up with an empty one.
  auto cred = keycloak_->GetClientSecret(ctx, token, realm_, client.ID().value_or(""));
  if (!cred) return Fail(cred.error());
  // A 2xx answer can still hold no credential. This error and the next are plain texts without a
  // server status, so they are not retried.
  if (cred->json().empty()) return Fail("cred is nil");
  // The credential must be of type "secret" and carry a value; a missing type counts as a
  // mismatch. A client that authenticates in another way therefore makes both client getters fail,
  // not return without a secret. A value that is present but empty passes.
  if (cred->Type().value_or("") != "secret" || !cred->Value()) return Fail("not found cred secret");
  // Reached after all checks, so a failed step leaves the client's `secret` member as it was.
  client.SetSecret(*cred->Value());
  return Ok();
}

// Finds the client by its public client id, then completes it with its secret. Both requests
// belong to one attempt and share one token, so a 401 or 500 on the second repeats the lookup as
// well.
Result<kv::Client> KeycloakClient::GetClientByClientID(const Context& ctx, const std::string& client_id) {
  return Admin<kv::Client>([&](const std::string& token) -> Result<kv::Client> {
    kv::GetClientsParams p;
    // Search stays unset, and Keycloak then matches the client id exactly. GetClients sets it and
    // so also finds partial matches.
    p.ClientID = client_id;
    auto clients = keycloak_->GetClients(ctx, token, realm_, p);
    if (!clients) return Fail(clients.error());
    if (clients->empty()) {
      // An empty list is a successful answer, so the 404 is made here to give callers a status to
      // test. 404 is not a retried status, so the error is returned at once.
      return Fail(kv::StatusError(404, "not found client by ClientID"));
    }
    kv::Client c = clients->front();
    if (auto s = secretStep(ctx, token, c); !s) return Fail(s.error());
    return c;
  });
}

// Like GetClientByClientID, but addressed by the internal id, so an unknown client is reported by
// the server's own answer. The secret step applies here too and can fail the whole call.
Result<kv::Client> KeycloakClient::GetClientByID(const Context& ctx, const std::string& id_of_client) {
  return Admin<kv::Client>([&](const std::string& token) -> Result<kv::Client> {
    auto c = keycloak_->GetClient(ctx, token, realm_, id_of_client);
    if (!c) return Fail(c.error());
    if (auto s = secretStep(ctx, token, *c); !s) return Fail(s.error());
    return *c;
  });
}

Result<kv::Role> KeycloakClient::GetClientRole(const Context& ctx, const std::string& id_of_client,
                                               const std::string& role_name) {
  ADMIN(kv::Role, GetClientRole(ctx, token, realm_, id_of_client, role_name));
}
Result<kv::Role> KeycloakClient::GetClientRoleByID(const Context& ctx, const std::string& role_id) {
  ADMIN(kv::Role, GetClientRoleByID(ctx, token, realm_, role_id));
}
Result<std::vector<kv::Role>> KeycloakClient::GetClientRoles(const Context& ctx, const std::string& id_of_client,
                                                             const std::string& search, int64_t offset,
                                                             int64_t size) {
  kv::GetRoleParams p;
  // Offset and size are passed on whatever their value: a negative size does not switch paging off
  // here, as it does in GetClients and GetUsers.
  p.First = offset;
  p.Max = size;
  p.Search = search;
  // Asks for the full roles; Keycloak's brief form leaves out their attributes.
  p.BriefRepresentation = false;
  ADMIN(std::vector<kv::Role>, GetClientRoles(ctx, token, realm_, id_of_client, p));
}
Result<std::vector<kv::Role>> KeycloakClient::GetClientRolesByGroupID(const Context& ctx,
                                                                      const std::string& id_of_client,
                                                                      const std::string& group_id) {
  ADMIN(std::vector<kv::Role>, GetClientRolesByGroupID(ctx, token, realm_, id_of_client, group_id));
}
Result<std::vector<kv::Role>> KeycloakClient::GetClientRolesByUserID(const Context& ctx,
                                                                     const std::string& id_of_client,
                                                                     const std::string& user_id) {
  ADMIN(std::vector<kv::Role>, GetClientRolesByUserID(ctx, token, realm_, id_of_client, user_id));
}
// The second parameter is unnamed and has no effect: the scopes of the whole realm are returned,
// whatever text is passed.
Result<std::vector<kv::ClientScope>> KeycloakClient::GetClientScopes(const Context& ctx, const std::string&) {
  ADMIN(std::vector<kv::ClientScope>, GetClientScopes(ctx, token, realm_));
}
Result<std::vector<kv::Client>> KeycloakClient::GetClients(const Context& ctx, const OptText& client_id,
                                                           int64_t offset, int64_t size) {
  kv::GetClientsParams p;
  if (client_id) {
    p.ClientID = *client_id;
    // Set together with the client id, which turns the filter into a partial match. Without a
    // client id, neither parameter is set.
    p.Search = true;
  }
  // A negative size means no paging, and the offset is then dropped too. Offset 20 with size 10
  // sends First 20 and Max 10; offset 20 with size -1 sends neither. A size of 0 still counts as
  // paging and sends Max 0.
  if (size >= 0) {
    p.First = offset;
    p.Max = size;
  }
  ADMIN(std::vector<kv::Client>, GetClients(ctx, token, realm_, p));
}
Result<std::vector<kv::Role>> KeycloakClient::GetCompositeClientRolesByRoleID(const Context& ctx,
                                                                              const std::string& id_of_client,
                                                                              const std::string& role_id) {
  ADMIN(std::vector<kv::Role>, GetCompositeClientRolesByRoleID(ctx, token, realm_, id_of_client, role_id));
}
Result<std::vector<kv::Role>> KeycloakClient::GetCompositeClientRolesByUserID(const Context& ctx,
                                                                              const std::string& id_of_client,
                                                                              const std::string& user_id) {
  ADMIN(std::vector<kv::Role>, GetCompositeClientRolesByUserID(ctx, token, realm_, id_of_client, user_id));
}
Result<std::vector<kv::CredentialRepresentation>> KeycloakClient::GetCredentials(const Context& ctx,
                                                                                 const std::string& user_id) {
  ADMIN(std::vector<kv::CredentialRepresentation>, GetCredentials(ctx, token, realm_, user_id));
}
Result<kv::Group> KeycloakClient::GetGroup(const Context& ctx, const std::string& group_id) {
  ADMIN(kv::Group, GetGroup(ctx, token, realm_, group_id));
}
Result<std::vector<kv::User>> KeycloakClient::GetGroupMembers(const Context& ctx, const std::string& group_id,
                                                              const OptText& search) {
  kv::GetGroupsParams p;
  // The signature offers no paging, so Max is set explicitly instead of being left unset, and
  // First is not sent.
  p.Max = -1;
  p.Search = search;
  ADMIN(std::vector<kv::User>, GetGroupMembers(ctx, token, realm_, group_id, p));
}
Result<std::vector<kv::Group>> KeycloakClient::GetGroups(const Context& ctx, const OptText& search, int64_t offset,
                                                         int64_t size) {
  kv::GetGroupsParams p;
  // Paging values go out unconditionally, as in GetClientRoles; only GetClients and GetUsers treat
  // a negative size as a request for everything.
  p.First = offset;
  p.Max = size;
  p.Search = search;
  p.Full = true;
  ADMIN(std::vector<kv::Group>, GetGroups(ctx, token, realm_, p));
}
Result<std::vector<kv::Group>> KeycloakClient::GetGroupsByClientRoleName(const Context& ctx,
                                                                         const std::string& id_of_client,
                                                                         const std::string& role_name) {
  // The empty braces are default parameters: no filter or page is set, and the caller has no way
  // to give one. GetUsersByClientRoleName does the same.
  ADMIN(std::vector<kv::Group>, GetGroupsByClientRoleName(ctx, token, realm_, id_of_client, role_name, {}));
}
Result<int64_t> KeycloakClient::GetGroupsCount(const Context& ctx, const OptText& search) {
  kv::GetGroupsParams p;
  // Takes the same search text as GetGroups, so that a count and a page can be asked for with one
  // filter.
  p.Search = search;
  ADMIN(int64_t, GetGroupsCount(ctx, token, realm_, p));
}
Result<kv::IdentityProviderRepresentation> KeycloakClient::GetIdentityProvider(const Context& ctx,
                                                                               const std::string& alias) {
  ADMIN(kv::IdentityProviderRepresentation, GetIdentityProvider(ctx, token, realm_, alias));
}
Result<std::vector<kv::IdentityProviderMapper>> KeycloakClient::GetIdentityProviderMappers(const Context& ctx,
                                                                                           const std::string& alias) {
  ADMIN(std::vector<kv::IdentityProviderMapper>, GetIdentityProviderMappers(ctx, token, realm_, alias));
}
Result<std::vector<kv::IdentityProviderRepresentation>> KeycloakClient::GetIdentityProviders(const Context& ctx) {
  ADMIN(std::vector<kv::IdentityProviderRepresentation>, GetIdentityProviders(ctx, token, realm_));
}
Result<kv::RealmRepresentation> KeycloakClient::GetRealm(const Context& ctx, const std::string& realm) {
  ADMIN(kv::RealmRepresentation, GetRealm(ctx, token, realm));
}
Result<kv::JWT> KeycloakClient::GetTokenInfo(const Context& ctx, const kv::TokenOptions& options) {
  // The admin client works on a local copy, so the caller's options are not the object handed to
  // it. The login described by the options is sent once, without the admin token and without the
  // retry loop, so a 401 for wrong credentials goes straight back to the caller.
  kv::TokenOptions copy = options;
  return keycloak_->GetToken(ctx, realm_, copy);
}
Result<kv::User> KeycloakClient::GetUserByID(const Context& ctx, const std::string& user_id) {
  ADMIN(kv::User, GetUserByID(ctx, token, realm_, user_id));
}

namespace {
// "k:v k:v" of the attribute filter, names and values as given.
std::string transferGetUsersAttributes(const Attributes& attributes) {
  // Pairs follow the iteration order of `attributes`, with one space between them and none at the
  // front. For example, dept=a and city=b, in that order, become "dept:a city:b".
  std::string q;
  for (const auto& [k, v] : attributes) q += (q.empty() ? "" : " ") + gofmt::Sprintf("%v:%v", k, v);
  return q;
}
}  // namespace

Result<int64_t> KeycloakClient::GetUserCount(const Context& ctx, const OptText& search,
                                             const Attributes& attributes) {
  kv::GetUsersParams p;
  p.Search = search;
  // Q stays unset for an empty filter, so that no empty query is sent. GetUsers builds Q with the
  // same helper, so equal attributes select by the same text in both.
  if (!attributes.empty()) p.Q = transferGetUsersAttributes(attributes);
  ADMIN(int64_t, GetUserCount(ctx, token, realm_, p));
}
Result<std::vector<kv::FederatedIdentityRepresentation>> KeycloakClient::GetUserFederatedIdentities(
    const Context& ctx, const std::string& user_id) {
  ADMIN(std::vector<kv::FederatedIdentityRepresentation>, GetUserFederatedIdentities(ctx, token, realm_, user_id));
}
Result<std::vector<kv::Group>> KeycloakClient::GetUserGroups(const Context& ctx, const std::string& user_id,
                                                             const OptText& search, std::optional<int64_t> offset,
                                                             std::optional<int64_t> size) {
  kv::GetGroupsParams p;
  // Offset and size are optional here, and an absent one stays unset in the request. There is no
  // special meaning for a negative size, unlike in GetUsers.
  p.First = offset;
  p.Max = size;
  p.Search = search;
  ADMIN(std::vector<kv::Group>, GetUserGroups(ctx, token, realm_, user_id, p));
}
Result<int64_t> KeycloakClient::GetUserGroupsCount(const Context& ctx, const std::string& user_id,
                                                   const OptText& search) {
  kv::GetGroupsParams p;
  p.Search = search;
  ADMIN(int64_t, GetUserGroupsCount(ctx, token, realm_, user_id, p));
}
Result<kv::UserInfo> KeycloakClient::GetUserInfo(const Context& ctx, const std::string& access_token) {
  // Uses the caller's access token, not the admin one, so it bypasses Admin: a new admin login
  // could not renew a user's token. Note that the token comes before the realm in this call.
  return keycloak_->GetUserInfo(ctx, access_token, realm_);
}
Result<std::vector<kv::UserSessionRepresentation>> KeycloakClient::GetUserSessions(const Context& ctx,
                                                                                   const std::string& user_id) {
  ADMIN(std::vector<kv::UserSessionRepresentation>, GetUserSessions(ctx, token, realm_, user_id));
}
Result<kv::Component> KeycloakClient::GetUserStorageComponent(const Context& ctx, const std::string& component_id) {
  ADMIN(kv::Component, GetUserStorageByID(ctx, token, realm_, component_id));
}
Result<std::vector<kv::Component>> KeycloakClient::GetUserStorageComponents(const Context& ctx) {
  ADMIN(std::vector<kv::Component>, GetUserStorage(ctx, token, realm_));
}
Result<std::vector<kv::LdapMapperRepresentation>> KeycloakClient::GetUserStorageMapper(
    const Context& ctx, const std::string& component_id) {
  ADMIN(std::vector<kv::LdapMapperRepresentation>, GetUserStorageMappers(ctx, token, realm_, component_id));
}
Result<std::vector<kv::User>> KeycloakClient::GetUsers(const Context& ctx, const OptText& username,
                                                       const OptText& search, bool exact, int64_t offset,
                                                       int64_t size, const Attributes& attributes) {
  kv::GetUsersParams p;
  p.Search = search;
  // `exact` matters only together with a username; without one it is ignored. The search text is
  // independent and may be given along with the username.
  if (username) {
    p.Username = *username;
    p.Exact = exact;
  }
  // Same rule as in GetClients: a negative size drops the offset as well and sends no paging,
  // while 0 is sent as a real limit.
  if (size >= 0) {
    p.First = offset;
    p.Max = size;
  }
  if (!attributes.empty()) p.Q = transferGetUsersAttributes(attributes);
  ADMIN(std::vector<kv::User>, GetUsers(ctx, token, realm_, p));
}
Result<std::vector<kv::User>> KeycloakClient::GetUsersByClientRoleName(const Context& ctx,
                                                                       const std::string& id_of_client,
                                                                       const std::string& role_name) {
  ADMIN(std::vector<kv::User>, GetUsersByClientRoleName(ctx, token, realm_, id_of_client, role_name, {}));
}
Result<std::vector<kv::User>> KeycloakClient::GetUsersByUsername(const Context& ctx, const std::string& username) {
  kv::GetUsersParams p;
  // Exact is left unset, so Keycloak may also return users whose names merely contain the text. A
  // caller that wants one particular user has to compare the usernames in the list, or call
  // GetUsers with exact set.
  p.Username = username;
  ADMIN(std::vector<kv::User>, GetUsers(ctx, token, realm_, p));
}
Result<kv::ProviderJSON> KeycloakClient::GetWellKnownConfig(const Context& ctx) {
  // The discovery document is public, so no token is needed, and the call works before a session
  // exists. It is sent once, without retries.
  return keycloak_->GetWellKnownConfig(ctx, realm_);
}
Result<kv::StringMap> KeycloakClient::ImportIdentityProviderConfig(const Context& ctx, const std::string& from_url,
                                                                   const std::string& provider_id) {
  ADMIN(kv::StringMap, ImportIdentityProviderConfig(ctx, token, realm_, from_url, provider_id));
}
Result<std::string> KeycloakClient::LdapConnTest(const Context& ctx, const kv::LdapConnectionRepresentation& conn) {
  ADMIN(std::string, LdapConnTest(ctx, token, realm_, conn));
}
Result<void> KeycloakClient::LogoutAllSession(const Context& ctx, const std::string& user_id) {
  ADMIN(void, LogoutAllSessions(ctx, token, realm_, user_id));
}
Result<void> KeycloakClient::LogoutClientUser(const Context& ctx, const std::string& client_id,
                                              const std::string& client_secret, const std::string& refresh_token) {
  // The client's credentials and the user's refresh token authorise this request, not the admin
  // session, so a 401 here does not cause a new admin login.
  return keycloak_->Logout(ctx, client_id, client_secret, realm_, refresh_token);
}
// Exchanges a user's refresh token as the configured client. The admin session is needed only to
// read that client's current secret, so the work is wrapped in the retry loop directly: Admin
// would supply a token that the exchange does not use.
Result<kv::JWT> KeycloakClient::RefreshUserToken(const Context& ctx, const std::string& refresh_token) {
  std::string client_id = config_.orvaneClient ? config_.orvaneClient->clientId : "";
  std::optional<Result<kv::JWT>> slot;
  auto outcome = RetryOnUnauthorizedOrUnknownError([&]() -> Result<void> {
    // Looked up again on each attempt, so a secret changed in the meantime is picked up. This call
    // has a retry loop of its own: with three steps in both loops, a lookup that keeps answering
    // 500 is tried up to 3 x 3 = 9 times before the error comes back.
    auto client = GetClientByClientID(ctx, client_id);
    if (!client) return Fail(client.error());
    // GetClientByClientID succeeds only after secretStep has set the secret, so the empty fallback
    // merely satisfies the optional. An expired or revoked refresh token is normally answered with
    // 400, which ends the loop at once.
    slot = keycloak_->RefreshToken(ctx, refresh_token, client_id, client->Secret().value_or(""), realm_);
    if (!*slot) return Fail(slot->error());
    return Ok();
  });
  if (!outcome) return Fail(outcome.error());
  return std::move(*slot);
}
Result<std::string> KeycloakClient::ResetSecret(const Context& ctx, const std::string& id_of_client) {
  return Admin<std::string>([&](const std::string& token) -> Result<std::string> {
    auto cred = keycloak_->RegenerateClientSecret(ctx, token, realm_, id_of_client);
    if (!cred) return Fail(cred.error());
    // These checks mirror secretStep, but they run after the server has answered the regenerate
    // request. An error from them therefore does not mean that the old secret is still in force.
    if (cred->json().empty()) return Fail("cred is nil");
    if (cred->Type().value_or("") != "secret" || !cred->Value()) return Fail("not found cred secret");
    return *cred->Value();
  });
}
Result<void> KeycloakClient::SetPassword(const Context& ctx, const std::string& user_id, const std::string& password,
                                         bool temporary) {
  // The user id comes before the realm in this call, the reverse of the order in most others. Both
  // are strings, so a swap would compile.
  ADMIN(void, SetPassword(ctx, token, user_id, realm_, password, temporary));
}
Result<std::string> KeycloakClient::SmtpConnTest(const Context& ctx, const kv::SmtpConnectionRepresentation& conn) {
  ADMIN(std::string, SmtpConnTest(ctx, token, realm_, conn));
}
Result<kv::LdapSyncUserJSON> KeycloakClient::SyncLdapGroups(const Context& ctx, const std::string& component_id,
                                                            const std::string& mapper_id) {
  ADMIN(kv::LdapSyncUserJSON, SyncLdapGroups(ctx, token, realm_, component_id, mapper_id));
}
Result<kv::LdapSyncUserJSON> KeycloakClient::SyncLdapUser(const Context& ctx, const std::string& component_id) {
  ADMIN(kv::LdapSyncUserJSON, SyncLdapUsers(ctx, token, realm_, component_id));
}
Result<void> KeycloakClient::UpdateAuthenticationExecution(
    const Context& ctx, const std::string& flow_alias, const kv::ModifyAuthenticationExecutionRepresentation& e) {
  ADMIN(void, UpdateAuthenticationExecution(ctx, token, realm_, flow_alias, e));
}
Result<void> KeycloakClient::UpdateClient(const Context& ctx, const kv::Client& client) {
  // The client goes out as given: the flags that CreateClient forces are not applied again, so an
  // update can change them.
  ADMIN(void, UpdateClient(ctx, token, realm_, client));
}
Result<std::string> KeycloakClient::UpdateComponent(const Context& ctx, const std::string& component_id,
                                                    const kv::Component& component) {
  // The admin client's method for this has a different name, but it takes the component id and the
  // component. A missing parent id is not filled in here, as CreateComponent does.
  ADMIN(std::string, UpdateUserFederatedIdentities(ctx, token, realm_, component_id, component));
}
Result<void> KeycloakClient::UpdateGroup(const Context& ctx, const kv::Group& group) {
  ADMIN(void, UpdateGroup(ctx, token, realm_, group));
}
Result<void> KeycloakClient::UpdateIdentityProvider(const Context& ctx, const std::string& alias,
                                                    const kv::IdentityProviderRepresentation& provider) {
  ADMIN(void, UpdateIdentityProvider(ctx, token, realm_, alias, provider));
}
Result<void> KeycloakClient::UpdateRealm(const Context& ctx, const kv::RealmRepresentation& realm) {
  ADMIN(void, UpdateRealm(ctx, token, realm));
}
Result<void> KeycloakClient::UpdateRole(const Context& ctx, const std::string& id_of_client, const kv::Role& role) {
  ADMIN(void, UpdateRole(ctx, token, realm_, id_of_client, role));
}
Result<void> KeycloakClient::UpdateUser(const Context& ctx, const kv::User& user) {
  ADMIN(void, UpdateUser(ctx, token, realm_, user));
}
Result<kv::DecodedToken> KeycloakClient::VerifyAccessToken(const Context& ctx, const std::string& access_token) {
  // Decodes the caller's token without the admin session or the retry loop, so the result does not
  // depend on a login having taken place.
  return keycloak_->DecodeAccessToken(ctx, access_token, realm_);
}

// Works in two stages: the configured client id is resolved to the internal id, then the count is
// asked for with that id. Each stage has its own retry loop, so a 500 on the count does not repeat
// the lookup. The lookup includes the secret step, so a client without a usable secret fails here
// too.
Result<kv::ClientSessionCount> KeycloakClient::GetClientSessionCount(const Context& ctx) {
  std::string client_id = config_.orvaneClient ? config_.orvaneClient->clientId : "";
  auto client = GetClientByClientID(ctx, client_id);
  // Wrapped with %w so that the original error stays in the chain, and IsNotFound and AnswerStatus
  // still see its status behind the added text.
  if (!client) return Fail(gofmt::Errorf("get orvane client %v failed: %w", client_id, client.error()));
  std::string id = client->ID().value_or("");
  ADMIN(kv::ClientSessionCount, GetClientSessionCount(ctx, token, realm_, id));
}

#undef ADMIN

}  // namespace orvane::keycloak
