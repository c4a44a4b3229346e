// The identity-server wrapper: one KeycloakClient per process holds the admin
// client, the product realm's name, the identity-server configuration and the
// admin session, and implements KeycloakInterface on top of them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"
#include "internal/infra/keycloak/token/token_refresher.h"

namespace orvane::keycloak {

using Config = config::KeycloakConfig;

// Settings of the wrapper that the configuration file does not carry (yet).
// The defaults reproduce the established behaviour; each weakening can be
// switched off where a deployment does not rely on it.
struct Settings {
  // Trust bundle for the identity server's certificate (always verified).
  kv::TrustSettings trust;
  // At start, set the master realm's TLS requirement to "none".
  bool masterRealmSSLRequiredNone = true;
  // At start, set the master realm's token lifespans to one day.
  token::RefresherOptions refresher;
  // The product client's redirect URIs when it is created.
  std::vector<std::string> clientRedirectURIs = {"*"};
  // Extra admin-client options (tests hand in a transport).
  std::vector<kv::Option> clientOptions;
};

// Classifiers: whether an error, or one it wraps, is the identity server's
// answer with the outcome's status and a reason for it (an answer without an
// error body is not classified). An absent error is false; so is one that
// merely reads like an answer.
bool IsAlreadyExists(const Error* err);
bool IsBadRequest(const Error* err);
bool IsNotFound(const Error* err);
bool IsUnauthorized(const Error* err);
bool IsUnknownError(const Error* err);
bool IsUnauthorizedOrUnknownError(const Error* err);
inline bool IsAlreadyExists(const Error& err) { return IsAlreadyExists(&err); }
inline bool IsBadRequest(const Error& err) { return IsBadRequest(&err); }
inline bool IsNotFound(const Error& err) { return IsNotFound(&err); }
inline bool IsUnauthorized(const Error& err) { return IsUnauthorized(&err); }
inline bool IsUnknownError(const Error& err) { return IsUnknownError(&err); }
inline bool IsUnauthorizedOrUnknownError(const Error& err) { return IsUnauthorizedOrUnknownError(&err); }
// The status of the identity server's answer carried by `err` or an error it
// wraps, with a reason or without; 0 when it carries none (a failed exchange
// or an error of another origin).
int AnswerStatus(const Error& err);

// Three attempts, 10 ms apart.
struct Backoff {
  int Steps = 3;
  std::chrono::milliseconds Duration{10};
};
inline constexpr Backoff DefaultRetry{};

class KeycloakClient final : public KeycloakInterface {
 public:
  KeycloakClient(Config config, Settings settings);
  ~KeycloakClient() override;

  // Brings the identity server into the shape the system expects (admin
  // session, master realm, product realm and client, groups mapper, first
  // login flow, event listener). Runs once at start.
  Result<void> Init();

  void Close() override;
#define ORVANE_KEYCLOAK_OVERRIDE(R, Name, Params) Result<R> Name ORVANE_KEYCLOAK_PARAMS Params override;
  ORVANE_KEYCLOAK_OPERATIONS(ORVANE_KEYCLOAK_OVERRIDE)
#undef ORVANE_KEYCLOAK_OVERRIDE

  // The number of sessions of the product client (outside the interface:
  // the login service calls it on the wrapper itself).
  Result<kv::ClientSessionCount> GetClientSessionCount(const Context& ctx);

  // Runs `attempt` up to DefaultRetry.Steps times while it fails with 401 or
  // 500, logging in afresh after each such failure (a failed login ends it).
  Result<void> RetryOnUnauthorizedOrUnknownError(const std::function<Result<void>()>& attempt);

  Result<std::string> getAccessToken() const;
  const std::string& realm() const { return realm_; }
  const std::shared_ptr<kv::KeyCloak>& admin_client() const { return keycloak_; }

 private:
  // One retried admin call: `call(token)` gets a fresh admin token each attempt.
  template <class T, class F>
  Result<T> Admin(F&& call);
  Result<void> secretStep(const Context& ctx, const std::string& token, kv::Client& client);
  // Registers the client exactly as given (CreateClient sets the flows of
  // the client applications).
  Result<std::string> createClientAsGiven(const Context& ctx, const kv::Client& client);

  // Start-up steps.
  Result<void> setMasterRealmSSLRequiredToNone();
  Result<void> createOrvaneRealm();
  Result<void> updateOrvaneRealm();
  Result<void> createOrvaneClient();
  Result<void> updateOrvaneClient(kv::Client client);
  Result<void> createOrvaneProtocolMapper(const kv::Client& client);
  Result<void> createAutoLinkFlow();
  Result<void> eventsEnable();

  std::string realm_;
  std::shared_ptr<kv::KeyCloak> keycloak_;
  std::atomic<std::shared_ptr<token::TokenRefresher>> refresher_;
  Config config_;
  Settings settings_;
};

// The limit of one identity-server call under `config`: its
// requestTimeoutSeconds, or the default when that is not positive.
std::chrono::milliseconds RequestTimeout(const Config& config);

// Builds the wrapper and its admin client; sends nothing and never fails.
Result<std::shared_ptr<KeycloakClient>> NewKeycloakClient(const Config& config, Settings settings = {});

// "%v://%v" of the scheme and host (with port) of the realm configuration's
// attribute "frontendUrl"; else the error "cannot parse frontendUrl".
Result<std::string> ProductBaseURL(const config::OrvaneRealmRepresentation& realm);

}  // namespace orvane::keycloak
