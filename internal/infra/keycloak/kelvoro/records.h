// The identity server's representations as the admin client exchanges them.
//
// Every record is a JSON object read and written whole: the accessors below
// name the members the system reads or sets, and members nobody names survive
// a read-modify-write round trip untouched. An absent member stays absent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::keycloak::kelvoro {

using Json = nlohmann::json;
using StringMap = std::map<std::string, std::string>;
using MultiValuedMap = std::map<std::string, std::vector<std::string>>;

// A representation kept as a JSON object.
class Rep {
 public:
  // Starts as an empty object rather than JSON null, so Has, Erase and String work on a new record
  // straight away.
  Rep() : j_(Json::object()) {}
  // A value that is not an object is replaced by an empty one without an error, so a caller that
  // must notice a malformed answer has to check before constructing. Keep the parentheses around
  // the initializer: with braces, nlohmann can read it as a list and wrap the object in an array.
  explicit Rep(Json j) : j_(j.is_object() ? std::move(j) : Json::object()) {}

  const Json& json() const { return j_; }
  // Gives direct write access for members without an accessor. The caller must leave an object
  // behind, because Set indexes by string key and nlohmann throws when the value is an array or a
  // scalar.
  Json& json() { return j_; }
  // True also for a member that is present but null, where the typed getters return nullopt. Use
  // this to tell null from absent.
  bool Has(std::string_view key) const { return j_.contains(key); }
  // Removes the member so that it is not written at all, which differs from setting it to null.
  // Erasing an absent key does nothing.
  void Erase(std::string_view key) { j_.erase(std::string(key)); }

  // The typed getters return copies, so changing a result does not alter the record until it is
  // passed to Set. An absent member, a null and a value of the wrong type all give nullopt.
  std::optional<std::string> Str(std::string_view key) const;
  std::optional<bool> Bool(std::string_view key) const;
  std::optional<int64_t> Int(std::string_view key) const;
  std::optional<std::vector<std::string>> Strings(std::string_view key) const;
  std::optional<StringMap> Map(std::string_view key) const;
  std::optional<MultiValuedMap> MultiMap(std::string_view key) const;
  // Inserts the member or replaces its whole value, leaving the other members alone. The C++ type
  // decides the JSON type: a vector becomes an array, a map becomes an object, and nullptr becomes
  // null.
  template <class T>
  void Set(std::string_view key, T value) {
    j_[std::string(key)] = Json(std::move(value));
  }

  // The text form: the JSON encoding, one member per line, a tab per level.
  std::string String() const { return j_.dump(1, '\t'); }

 protected:
  // Holds a JSON object from construction on; the accessors of the derived records are only views
  // of it, with no second copy to keep in step.
  Json j_;
};

// Each of these macros declares a getter and setter pair over one JSON key: ORVANE_REP_STR(Email,
// "email") gives Email() and SetEmail(). The setters take plain values, so unsetting a member
// needs Erase with the key.
#define ORVANE_REP_STR(Name, key)                                        \
  std::optional<std::string> Name() const { return Str(key); }           \
  void Set##Name(std::string v) { Set(key, std::move(v)); }
#define ORVANE_REP_BOOL(Name, key)                                       \
  std::optional<bool> Name() const { return Bool(key); }                 \
  void Set##Name(bool v) { Set(key, v); }
#define ORVANE_REP_INT(Name, key)                                        \
  std::optional<int64_t> Name() const { return Int(key); }               \
  void Set##Name(int64_t v) { Set(key, v); }
// The setter replaces the entire array. Elements that are not strings are skipped by the getter,
// so they do not come back when a list is read, changed and set again.
#define ORVANE_REP_STRS(Name, key)                                       \
  std::optional<std::vector<std::string>> Name() const { return Strings(key); } \
  void Set##Name(std::vector<std::string> v) { Set(key, std::move(v)); }
// For objects with single string values. Reading, changing and setting the map writes back only
// the entries the getter returned; to change one entry and keep the rest as they are, go through
// json().
#define ORVANE_REP_MAP(Name, key)                                        \
  std::optional<StringMap> Name() const { return Map(key); }             \
  void Set##Name(StringMap v) { Set(key, std::move(v)); }
// For objects whose values are arrays of strings. One value is still a one-element list: {"team":
// ["a"]}, not {"team": "a"}, which would read as an empty list.
#define ORVANE_REP_MMAP(Name, key)                                       \
  std::optional<MultiValuedMap> Name() const { return MultiMap(key); }   \
  void Set##Name(MultiValuedMap v) { Set(key, std::move(v)); }

// Like the other records derived from Rep, it adds accessors but no data, so it can be built from
// any JSON object and keeps the members it does not name.
struct User : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Username, "username")
  ORVANE_REP_STR(Email, "email")
  ORVANE_REP_STR(FirstName, "firstName")
  ORVANE_REP_STR(LastName, "lastName")
  ORVANE_REP_BOOL(Enabled, "enabled")
  ORVANE_REP_INT(CreatedTimestamp, "createdTimestamp")
  ORVANE_REP_MMAP(Attributes, "attributes")
};

struct Group : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Name, "name")
  ORVANE_REP_STR(Path, "path")
  ORVANE_REP_MMAP(Attributes, "attributes")
};

// ID and ClientID are different members: "id" is the server's own identifier, used in admin paths,
// and "clientId" is the name a client presents when it asks for tokens.
struct Client : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(ClientID, "clientId")
  ORVANE_REP_STR(Name, "name")
  ORVANE_REP_STR(Secret, "secret")
  ORVANE_REP_STR(BaseURL, "baseUrl")
  ORVANE_REP_STR(Protocol, "protocol")
  ORVANE_REP_BOOL(Enabled, "enabled")
  ORVANE_REP_BOOL(PublicClient, "publicClient")
  ORVANE_REP_BOOL(BearerOnly, "bearerOnly")
  ORVANE_REP_BOOL(ServiceAccountsEnabled, "serviceAccountsEnabled")
  ORVANE_REP_BOOL(ImplicitFlowEnabled, "implicitFlowEnabled")
  ORVANE_REP_STRS(RedirectURIs, "redirectUris")
  ORVANE_REP_STRS(WebOrigins, "webOrigins")
};

// ContainerID depends on ClientRole: it is the client's "id" for a client role and the realm's for
// a realm role.
struct Role : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Name, "name")
  ORVANE_REP_STR(Description, "description")
  ORVANE_REP_BOOL(Composite, "composite")
  ORVANE_REP_BOOL(ClientRole, "clientRole")
  ORVANE_REP_STR(ContainerID, "containerId")
  ORVANE_REP_MMAP(Attributes, "attributes")
};

struct ClientScope : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Name, "name")
  ORVANE_REP_STR(Protocol, "protocol")
};

// Config is multi-valued, so even a single setting is written as a one-element list. The Config of
// protocol mappers and identity providers maps each key to one string instead.
struct Component : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Name, "name")
  ORVANE_REP_STR(ProviderID, "providerId")
  ORVANE_REP_STR(ProviderType, "providerType")
  ORVANE_REP_STR(ParentID, "parentId")
  ORVANE_REP_STR(SubType, "subType")
  ORVANE_REP_MMAP(Config, "config")
};
using LdapMapperRepresentation = Component;

struct CredentialRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Type, "type")
  ORVANE_REP_STR(Value, "value")
  ORVANE_REP_BOOL(Temporary, "temporary")
  ORVANE_REP_INT(CreatedDate, "createdDate")
};

struct ProtocolMapperRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Name, "name")
  ORVANE_REP_STR(Protocol, "protocol")
  ORVANE_REP_STR(ProtocolMapper, "protocolMapper")
  ORVANE_REP_MAP(Config, "config")
};

// Attributes maps each key to one string here, while users, groups and roles hold a list per key.
// The lifespan and timeout members are in seconds.
struct RealmRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Realm, "realm")
  ORVANE_REP_BOOL(Enabled, "enabled")
  ORVANE_REP_BOOL(InternationalizationEnabled, "internationalizationEnabled")
  ORVANE_REP_STRS(SupportedLocales, "supportedLocales")
  ORVANE_REP_STR(DefaultLocale, "defaultLocale")
  ORVANE_REP_MAP(Attributes, "attributes")
  ORVANE_REP_STR(SslRequired, "sslRequired")
  ORVANE_REP_STR(PasswordPolicy, "passwordPolicy")
  ORVANE_REP_BOOL(ResetPasswordAllowed, "resetPasswordAllowed")
  ORVANE_REP_STR(AdminTheme, "adminTheme")
  ORVANE_REP_STR(LoginTheme, "loginTheme")
  ORVANE_REP_STRS(EventsListeners, "eventsListeners")
  ORVANE_REP_INT(AccessTokenLifespan, "accessTokenLifespan")
  ORVANE_REP_INT(SsoSessionIdleTimeout, "ssoSessionIdleTimeout")
  ORVANE_REP_INT(SsoSessionMaxLifespan, "ssoSessionMaxLifespan")
  ORVANE_REP_INT(AccessCodeLifespanLogin, "accessCodeLifespanLogin")
};

struct AuthenticationFlowRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Alias, "alias")
  ORVANE_REP_STR(Description, "description")
  ORVANE_REP_STR(ProviderID, "providerId")
  ORVANE_REP_BOOL(TopLevel, "topLevel")
  ORVANE_REP_BOOL(BuiltIn, "builtIn")
};

struct CreateAuthenticationExecutionRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(Provider, "provider")
};

// Written with `flowId` and `description` always present (null when unset).
struct ModifyAuthenticationExecutionRepresentation : Rep {
  using Rep::Rep;
  // The getters return nullopt for both null and absent, so check Has("flowId") or
  // Has("description") to see whether the member is really there.
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(ProviderID, "providerId")
  ORVANE_REP_STR(Requirement, "requirement")
  ORVANE_REP_STR(DisplayName, "displayName")
  ORVANE_REP_STR(FlowID, "flowId")
  ORVANE_REP_STR(Description, "description")
  ORVANE_REP_STR(Alias, "alias")
  ORVANE_REP_INT(Level, "level")
  ORVANE_REP_INT(Index, "index")
};

struct UserSessionRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Username, "username")
  ORVANE_REP_STR(UserID, "userId")
  ORVANE_REP_INT(Start, "start")
  ORVANE_REP_INT(LastAccess, "lastAccess")
  ORVANE_REP_MAP(Clients, "clients")
};

// Config holds strings only, so flags inside it travel as "true" or "false"; a JSON boolean there
// would be skipped by the getter.
struct IdentityProviderRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(Alias, "alias")
  ORVANE_REP_STR(ProviderID, "providerId")
  ORVANE_REP_STR(DisplayName, "displayName")
  ORVANE_REP_BOOL(Enabled, "enabled")
  ORVANE_REP_STR(FirstBrokerLoginFlowAlias, "firstBrokerLoginFlowAlias")
  ORVANE_REP_MAP(Config, "config")
};

// Written with `config` always present (null when unset).
struct IdentityProviderMapper : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(ID, "id")
  ORVANE_REP_STR(Name, "name")
  ORVANE_REP_STR(IdentityProviderAlias, "identityProviderAlias")
  ORVANE_REP_STR(IdentityProviderMapperType, "identityProviderMapper")
  ORVANE_REP_MAP(Config, "config")
};

// UserID and UserName identify the account at the external provider, not the local user. Note the
// key "userName", where User has "username".
struct FederatedIdentityRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(IdentityProvider, "identityProvider")
  ORVANE_REP_STR(UserID, "userId")
  ORVANE_REP_STR(UserName, "userName")
};

// Every member is a string, including the timeout and the switches, so numbers and booleans must
// be converted to text before they are set.
struct LdapConnectionRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(Action, "action")
  ORVANE_REP_STR(BindCredential, "bindCredential")
  ORVANE_REP_STR(BindDN, "bindDn")
  ORVANE_REP_STR(ConnectionTimeout, "connectionTimeout")
  ORVANE_REP_STR(ConnectionUrl, "connectionUrl")
  ORVANE_REP_STR(StartTls, "startTls")
  ORVANE_REP_STR(UseTruststoreSpi, "useTruststoreSpi")
  ORVANE_REP_STR(ComponentId, "componentId")
};

// Port and the switches are strings too: "587" reads back as given, while a JSON number 587 reads
// as nullopt. The key is "starttls" here but "startTls" in the LDAP record.
struct SmtpConnectionRepresentation : Rep {
  using Rep::Rep;
  ORVANE_REP_STR(From, "from")
  ORVANE_REP_STR(Host, "host")
  ORVANE_REP_STR(User, "user")
  ORVANE_REP_STR(Password, "password")
  ORVANE_REP_STR(Port, "port")
  ORVANE_REP_STR(Ssl, "ssl")
  ORVANE_REP_STR(Starttls, "starttls")
  ORVANE_REP_STR(FromDisplayName, "fromDisplayName")
  ORVANE_REP_STR(Auth, "auth")
};

// An unset counter means the answer did not carry it, which is not the same as a count of 0.
struct LdapSyncUserJSON : Rep {
  using Rep::Rep;
  ORVANE_REP_INT(Added, "added")
  ORVANE_REP_INT(Failed, "failed")
  ORVANE_REP_BOOL(Ignored, "ignored")
  ORVANE_REP_INT(Removed, "removed")
  ORVANE_REP_STR(Status, "status")
  ORVANE_REP_INT(Updated, "updated")
};

// The realm's discovery document: only these members are kept, and all of
// them are written back (null when absent).
struct ProviderJSON {
  std::optional<std::string> Issuer, AuthorizationEndpoint, TokenEndpoint, JwksUri, UserinfoEndpoint,
      IntrospectionEndpoint, EndSessionEndpoint;
  // Unset and empty survive a round trip as different values: unset is written as null and read
  // back as unset, and an empty list is written as [].
  std::optional<std::vector<std::string>> IdTokenSigningAlgValuesSupported;
  static ProviderJSON FromJson(const Json& j);
  Json ToJson() const;
};

// Optional, so that a missing count is not mistaken for zero sessions.
struct ClientSessionCount {
  std::optional<int64_t> Count;
};

// The defaults describe a permanent password. Value has no useful default and must be filled in,
// because ToJson writes all three members whatever they hold.
struct SetPasswordRequest {
  std::string Type = "password";
  bool Temporary = false;
  std::string Value;
  // A braced list of pairs that each begin with a string becomes a JSON object in nlohmann, not an
  // array of arrays.
  Json ToJson() const { return Json{{"type", Type}, {"temporary", Temporary}, {"value", Value}}; }
};

// ---- The token endpoint and OIDC answers ----

struct JWT {
  std::string AccessToken, IDToken, RefreshToken, TokenType, SessionState, Scope;
  // The two expiry values are durations in seconds counted from when the answer was issued, not
  // points in time.
  int64_t ExpiresIn = 0, RefreshExpiresIn = 0, NotBeforePolicy = 0;
  static JWT FromJson(const Json& j);
};

struct TokenOptions {
  std::optional<std::string> ClientID, ClientSecret, GrantType, RefreshToken;
  // When not empty, Scopes takes the place of Scope, and ResponseTypes likewise takes the place of
  // ResponseType.
  std::vector<std::string> Scopes;
  std::optional<std::string> Scope;
  std::vector<std::string> ResponseTypes;
  std::optional<std::string> ResponseType, Permission, Username, Password, Totp, Code, RedirectURI,
      ClientAssertionType, ClientAssertion, SubjectToken, RequestedSubject, Audience, RequestedTokenType;
  // The form fields of the request (the secret never among them).
  std::map<std::string, std::string> FormData() const;
};

struct UserInfoAddress {
  std::optional<std::string> Formatted, StreetAddress, Locality, Region, PostalCode, Country;
};

struct UserInfo {
  std::optional<std::string> Sub, Name, GivenName, FamilyName, MiddleName, Nickname, PreferredUsername, Profile,
      Picture, Website, Email, Gender, ZoneInfo, Locale, PhoneNumber;
  // Only JSON booleans count: the string "true" reads as unset, so treat unset as not verified.
  std::optional<bool> EmailVerified, PhoneNumberVerified;
  std::optional<UserInfoAddress> Address;
  // Seconds since the Unix epoch, as OpenID Connect defines this claim.
  std::optional<int64_t> UpdatedAt;
  std::string Language;
  static UserInfo FromJson(const Json& j);
};

struct CertResponseKey {
  // N and E keep the base64url text of the RSA modulus and exponent; decodePublicKey turns them
  // into bytes.
  std::optional<std::string> Kid, Kty, Alg, Use, N, E, X5u, X5t, X5tS256;
  std::optional<std::vector<std::string>> KeyOps, X5c;
};

struct CertResponse {
  // Unset when the answer had no key array, so test it before dereferencing.
  std::optional<std::vector<CertResponseKey>> Keys;
  static CertResponse FromJson(const Json& j);
};

// Filled before the signature is checked; DecodeAccessToken returns it to the caller only after
// verification succeeds.
struct DecodedAccessTokenHeader {
  std::string Alg, Typ, Kid;
};

// ---- Query records: only set members become query parameters ----

struct GetGroupsParams {
  std::optional<int64_t> First, Max;
  std::optional<std::string> Search;
  // Opposites of one another: setting either makes GetQueryParams send both, and
  // BriefRepresentation decides if they disagree.
  std::optional<bool> Full, BriefRepresentation;
};

struct GetRoleParams {
  std::optional<int64_t> First, Max;
  std::optional<std::string> Search;
  std::optional<bool> BriefRepresentation;
};

struct GetClientsParams {
  std::optional<std::string> ClientID;
  std::optional<bool> ViewableOnly;
  std::optional<int64_t> First, Max;
  // Selects search matching for ClientID rather than holding a search text itself.
  std::optional<bool> Search;
  std::optional<std::string> Q;
};

struct GetUsersParams {
  std::optional<bool> BriefRepresentation;
  std::optional<std::string> Email;
  std::optional<bool> Enabled, Exact;
  std::optional<int64_t> First;
  std::optional<std::string> FirstName, IdpAlias, IdpUserID, LastName;
  std::optional<int64_t> Max;
  std::optional<std::string> Q, Search, Username;
};

struct GetUsersByRoleParams {
  std::optional<int64_t> First, Max;
};

struct GetGroupsByRoleParams {
  std::optional<bool> BriefRepresentation;
  std::optional<int64_t> First, Max;
};

using QueryParams = std::map<std::string, std::string>;
// The record type selects the overload, so a bare {} argument would be ambiguous. Values are
// returned as plain text without URL escaping, ordered by parameter name.
QueryParams GetQueryParams(const GetGroupsParams& p);
QueryParams GetQueryParams(const GetRoleParams& p);
QueryParams GetQueryParams(const GetClientsParams& p);
QueryParams GetQueryParams(const GetUsersParams& p);
QueryParams GetQueryParams(const GetUsersByRoleParams& p);
QueryParams GetQueryParams(const GetGroupsByRoleParams& p);

// The body of an error answer.
struct HTTPErrorResponse {
  // An empty string stands for a member the answer did not supply.
  std::string Error, Message, Description;
  // True exactly when String() would return some text.
  bool NotEmpty() const { return !Error.empty() || !Message.empty() || !Description.empty(); }
  // The non-empty members joined with ": ".
  std::string String() const;
};

}  // namespace orvane::keycloak::kelvoro
