// Init: the realm and client set-up at start. Every step is idempotent: a
// second start updates what the configuration owns and leaves the rest alone.
#include <boost/url/parse.hpp>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/password_policy.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::keycloak {

namespace {

constexpr char kMasterRealm[] = "master";
// Serves both as the alias of the new flow and as the key by which a later start recognises it.
constexpr char kAutoLinkFlow[] = "auto_link_flow";
constexpr char kGroupsMapper[] = "groups";
// Keycloak finds an event listener by its provider id, so this must match the id under which the
// listener is registered there.
constexpr char kEventListener[] = "ext-event-webhook";
// Keycloak takes realm lifetimes in seconds: 24 * 3600 = 86400.
constexpr int64_t kOneDay = 86400;
constexpr int64_t kLeapYear = 31622400;  // 366 days

// A minimum length of 8, in Keycloak's policy text form. It is applied only when the realm is
// created, so a policy changed later survives restarts.
Result<std::string> getDefaultPasswordPolicy() {
  auto p = NewQPasswordPolicy({{"length", "8"}});
  if (!p) return Fail(p.error());
  return p->ToString();
}

}  // namespace

// Reduces the realm's frontendUrl to scheme, host and optional port, dropping the path: https,
// port 8443 and path /auth keep only https, the host and 8443. Callers treat a failure as "no base
// URL to set", not as a reason to stop.
Result<std::string> ProductBaseURL(const config::OrvaneRealmRepresentation& realm) {
  auto it = realm.attributes.find("frontendUrl");
  if (it != realm.attributes.end()) {
    auto url = boost::urls::parse_uri_reference(it->second);
    // A URI reference may be relative, so a successful parse alone does not guarantee a scheme or
    // a host.
    if (url && url->has_scheme() && !url->host().empty()) {
      std::string host = url->host();
      if (url->has_port()) host += ":" + std::string(url->port());
      return gofmt::Sprintf("%v://%v", std::string(url->scheme()), host);
    }
  }
  return Fail("cannot parse frontendUrl");
}

// Runs the steps in dependency order: admin session, realm, client, then what hangs on them. The
// first failure ends the set-up and leaves the finished steps in place; there is no rollback, and
// the next start goes through the steps again.
Result<void> KeycloakClient::Init() {
  const Context ctx = Context::Background();
  auto session = token::NewTokenRefresher(keycloak_, config_.adminUsername, config_.adminPassword,
                                          settings_.refresher);
  if (!session) return Fail(gofmt::Errorf("failed to instantiate refresher: %w", session.error()));
  // Stored before the first realm call below, so the session is in place when the set-up starts
  // talking to the realms.
  refresher_.store(*session);

  if (settings_.masterRealmSSLRequiredNone) {
    if (auto r = setMasterRealmSSLRequiredToNone(); !r) {
      return Fail(gofmt::Errorf("set keycloak master realm ssl to none failed: %w", r.error()));
    }
  }

  auto realm = GetRealm(ctx, realm_);
  // Only a definite "not found" leads to creation. Any other error stops the start, since it says
  // nothing about whether the realm exists.
  if (!realm && IsNotFound(realm.error())) {
    if (auto r = createOrvaneRealm(); !r) {
      return Fail(gofmt::Errorf("create keycloak realm %v failed: %w", realm_, r.error()));
    }
  } else if (!realm) {
    return Fail(gofmt::Errorf("get keycloak realm %v failed: %w", realm_, realm.error()));
  } else if (auto r = updateOrvaneRealm(); !r) {
    return Fail(gofmt::Errorf("update keycloak realm %v failed: %w", realm_, r.error()));
  }

  std::string client_id = config_.orvaneClient ? config_.orvaneClient->clientId : "";
  auto client = GetClientByClientID(ctx, client_id);
  if (!client && IsNotFound(client.error())) {
    if (auto r = createOrvaneClient(); !r) {
      return Fail(gofmt::Errorf("create orvane client %v failed: %w", client_id, r.error()));
    }
    // The client is read back because the server assigns its internal ID, which the mapper step
    // needs. It also covers the case where createOrvaneClient found the client already there.
    client = GetClientByClientID(ctx, client_id);
    if (!client) return Fail(gofmt::Errorf("get orvane client %v failed: %w", client_id, client.error()));
  } else if (!client) {
    return Fail(gofmt::Errorf("get orvane client %v failed: %w", client_id, client.error()));
  } else if (auto r = updateOrvaneClient(*client); !r) {
    return Fail(gofmt::Errorf("update orvane client %v failed: %w", client_id, r.error()));
  }

  // `client` holds a value here: each branch above either returned or left one. After an update it
  // is still the copy read before, which is enough because only its ID is used.
  if (auto r = createOrvaneProtocolMapper(*client); !r) {
    return Fail(gofmt::Errorf("create %v mapper failed: %w", client_id, r.error()));
  }
  if (auto r = createAutoLinkFlow(); !r) return Fail(gofmt::Errorf("create authentication failed: %w", r.error()));
  if (auto r = eventsEnable(); !r) return Fail(gofmt::Errorf("enable events failed: %w", r.error()));
  return Ok();
}

Result<void> KeycloakClient::setMasterRealmSSLRequiredToNone() {
  const Context ctx = Context::Background();
  auto master = GetRealm(ctx, kMasterRealm);
  if (!master) return Fail(gofmt::Errorf("get keycloak realm master failed: %w", master.error()));
  // Changes one field of the representation just read and sends it all back, so the other master
  // realm settings go back as they were.
  master->SetSslRequired("none");
  if (auto r = UpdateRealm(ctx, *master); !r) {
    return Fail(gofmt::Errorf("update keycloak realm master failed: %w", r.error()));
  }
  return Ok();
}

Result<void> KeycloakClient::createOrvaneRealm() {
  // Without a realm section in the configuration, the defaults of the empty representation are
  // used.
  const auto rc = config_.orvaneRealmRepresentation.value_or(config::OrvaneRealmRepresentation{});
  // Built before anything is sent, so a policy error creates no realm.
  auto policy = getDefaultPasswordPolicy();
  if (!policy) return Fail(policy.error());
  kv::RealmRepresentation rep;
  // The realm gets its name as its ID too, instead of a generated one.
  rep.SetID(realm_);
  rep.SetRealm(realm_);
  rep.SetEnabled(true);
  rep.SetInternationalizationEnabled(true);
  rep.SetSupportedLocales(rc.supportedLocales);
  rep.SetDefaultLocale(rc.defaultLocale);
  rep.SetAttributes(rc.attributes);
  rep.SetAccessTokenLifespan(kOneDay);
  // The two session limits work together: a session ends after a day without activity, and after
  // 366 days even if it is used daily.
  rep.SetSsoSessionIdleTimeout(kOneDay);
  rep.SetSsoSessionMaxLifespan(kLeapYear);
  rep.SetAccessCodeLifespanLogin(kLeapYear);
  rep.SetSslRequired("none");
  rep.SetPasswordPolicy(*policy);
  rep.SetResetPasswordAllowed(true);
  // With no theme configured the field is not sent, and the server's own default applies.
  if (!rc.defaultRealmTheme.empty()) {
    rep.SetAdminTheme(rc.defaultRealmTheme);
    rep.SetLoginTheme(rc.defaultRealmTheme);
  }
  auto created = CreateRealm(Context::Background(), rep);
  // Another instance may create the realm between the lookup in Init and this call; that counts as
  // success, and the existing realm is not changed here.
  if (!created && !IsAlreadyExists(created.error())) return Fail(created.error());
  return Ok();
}

// Overwrites only the name, locales, attributes and configured themes. Lifetimes, SSL mode and
// password policy go back as read, so changes made to them on the server persist.
Result<void> KeycloakClient::updateOrvaneRealm() {
  const Context ctx = Context::Background();
  const auto rc = config_.orvaneRealmRepresentation.value_or(config::OrvaneRealmRepresentation{});
  auto rep = GetRealm(ctx, realm_);
  if (!rep) return Fail(gofmt::Errorf("get keycloak realm %v failed: %w", realm_, rep.error()));
  rep->SetRealm(realm_);
  rep->SetSupportedLocales(rc.supportedLocales);
  rep->SetDefaultLocale(rc.defaultLocale);
  // Passes the configured attributes alone, without merging in those read from the server.
  rep->SetAttributes(rc.attributes);
  // An empty theme leaves the current one in place, so removing the setting does not reset the
  // realm's theme.
  if (!rc.defaultRealmTheme.empty()) {
    rep->SetAdminTheme(rc.defaultRealmTheme);
    rep->SetLoginTheme(rc.defaultRealmTheme);
  }
  return UpdateRealm(ctx, *rep);
}

namespace {

// The product client's redirect addresses and flows as the settings have
// them: codes go only to the console's addresses, tokens only through the
// code exchange.
void SetConsoleFlows(const Settings& settings, kv::Client& client) {
  // Shared by creation and update, so both end with the same addresses and flows.
  client.SetRedirectURIs(settings.clientRedirectURIs);
  client.Set("standardFlowEnabled", true);
  // Tokens travel only through the code exchange, never in a redirect.
  client.SetImplicitFlowEnabled(false);
  // Only a warning: the set-up goes on, and the rest of the product client is still registered.
  if (settings.clientRedirectURIs.empty()) {
    log::Warn("no console addresses are configured (ORVANE_CONSOLE_ADDRESSES): the product client has "
              "no redirect address, so the code sign-in cannot complete");
  }
}

}  // namespace

Result<void> KeycloakClient::createOrvaneClient() {
  std::string client_id = config_.orvaneClient ? config_.orvaneClient->clientId : "";
  kv::Client client;
  client.SetClientID(client_id);
  client.SetName(client_id);
  client.SetEnabled(true);
  // A confidential OIDC client with a service account, as every client
  // of the product; registered with the console's flows as they are (the
  // client applications' creation would turn the implicit flow on).
  client.SetServiceAccountsEnabled(true);
  // Not public means the client must authenticate with its own credentials at the token endpoint.
  client.SetPublicClient(false);
  client.SetBearerOnly(false);
  client.SetProtocol("openid-connect");
  SetConsoleFlows(settings_, client);
  if (config_.orvaneRealmRepresentation) {
    // An absent or unusable frontendUrl just leaves the base URL unset.
    if (auto base = ProductBaseURL(*config_.orvaneRealmRepresentation)) client.SetBaseURL(*base);
  }
  auto created = createClientAsGiven(Context::Background(), client);
  // If the client appeared in the meantime, Init reads it back and goes on with it; its flows are
  // then set by the update of a later start.
  if (!created && !IsAlreadyExists(created.error())) return Fail(created.error());
  return Ok();
}

// Takes its own copy of the client Init fetched, changes the flows, addresses and base URL, and
// sends it back whole, so other settings return as read.
Result<void> KeycloakClient::updateOrvaneClient(kv::Client client) {
  // Whatever an earlier start or an operator registered, the client hands
  // codes only to the console's addresses.
  SetConsoleFlows(settings_, client);
  if (config_.orvaneRealmRepresentation) {
    if (auto base = ProductBaseURL(*config_.orvaneRealmRepresentation)) client.SetBaseURL(*base);
  }
  return UpdateClient(Context::Background(), client);
}

// Adds the user's groups to the access token, ID token and userinfo reply as the claim "groups".
// With full.path off, a group at /a/dev appears as "dev".
Result<void> KeycloakClient::createOrvaneProtocolMapper(const kv::Client& client) {
  kv::ProtocolMapperRepresentation mapper;
  mapper.SetName(kGroupsMapper);
  mapper.SetProtocol("openid-connect");
  mapper.SetProtocolMapper("oidc-group-membership-mapper");
  // Keycloak keeps mapper options as strings, hence "true" and "false" in quotes.
  mapper.SetConfig({{"access.token.claim", "true"},
                    {"claim.name", "groups"},
                    {"full.path", "false"},
                    {"id.token.claim", "true"},
                    {"userinfo.token.claim", "true"}});
  // Takes the server's internal ID of the client, not the readable clientId.
  auto created = CreateClientProtocolMapper(Context::Background(), client.ID().value_or(""), mapper);
  // A mapper that already exists is accepted as it is, so a change to the options above does not
  // reach realms that have one.
  if (!created && !IsAlreadyExists(created.error())) {
    return Fail(gofmt::Errorf("create orvane groups mapper failed: %w", created.error()));
  }
  return Ok();
}

// Builds the flow in three passes: the flow itself, its two executions, then their requirement. A
// flow with this alias is left untouched.
Result<void> KeycloakClient::createAutoLinkFlow() {
  const Context ctx = Context::Background();
  auto flows = GetAuthenticationFlows(ctx);
  if (!flows) return Fail(gofmt::Errorf("get auto link flows failed: %v", flows.error()));
  for (const auto& f : *flows) {
    if (f.Alias().value_or("") == kAutoLinkFlow) {
      log::Infof("There is already has an auto link flow.");
      return Ok();
    }
  }
  kv::AuthenticationFlowRepresentation flow;
  flow.SetAlias(kAutoLinkFlow);
  flow.SetDescription("auto link idp user by email or username");
  flow.SetProviderID("basic-flow");
  flow.SetTopLevel(true);
  flow.SetBuiltIn(false);
  if (auto r = CreateAuthenticationFlow(ctx, flow); !r) {
    return Fail(gofmt::Errorf("create auto link flow failed: %v", r.error()));
  }
  // The order matters, as Keycloak tries executions in sequence: the first creates a user when no
  // account matches, and the second links the login to the existing account when one does.
  for (const char* provider : {"idp-create-user-if-unique", "idp-auto-link"}) {
    kv::CreateAuthenticationExecutionRepresentation e;
    e.SetProvider(provider);
    if (auto r = CreateAuthenticationExecution(ctx, kAutoLinkFlow, e); !r) {
      return Fail(gofmt::Errorf("add execution %v failed: %v", provider, r.error()));
    }
  }
  // Read back because the server assigns the execution ids, which the updates need.
  auto executions = GetAuthenticationExecutions(ctx, kAutoLinkFlow);
  if (!executions) return Fail(gofmt::Errorf("get auto link flow execution failed: %v", executions.error()));
  for (auto e : *executions) {
    // As alternatives, one success is enough: a new user finishes at the first execution, a known
    // one at the second.
    e.SetRequirement("ALTERNATIVE");
    if (auto r = UpdateAuthenticationExecution(ctx, kAutoLinkFlow, e); !r) {
      return Fail(gofmt::Errorf("set auto link flow execution alternative failed: %v", r.error()));
    }
  }
  return Ok();
}

// Reads the realm afresh, since the steps before may have created or changed it, and adds the
// listener to whatever list it has.
Result<void> KeycloakClient::eventsEnable() {
  const Context ctx = Context::Background();
  auto rep = GetRealm(ctx, realm_);
  if (!rep) return Fail(gofmt::Errorf("get keycloak realm %v failed: %w", realm_, rep.error()));
  auto listeners = rep->EventsListeners().value_or(std::vector<std::string>{});
  // Already listed: returning here avoids a duplicate entry and a needless write on later starts.
  if (std::find(listeners.begin(), listeners.end(), kEventListener) != listeners.end()) return Ok();
  // Appended rather than set alone, so listeners configured by others stay active.
  listeners.push_back(kEventListener);
  rep->SetEventsListeners(listeners);
  if (auto r = UpdateRealm(ctx, *rep); !r) {
    return Fail(gofmt::Errorf("update keycloak realm %v failed: %w", realm_, r.error()));
  }
  return Ok();
}

}  // namespace orvane::keycloak
