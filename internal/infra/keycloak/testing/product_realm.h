// An in-process identity-server stand-in with an admin client of the product
// realm set up against it, as the store and handler tests use them.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/keycloak/testing/transports.h"
#include "standins/identity-server/identity_server.h"

namespace orvane::keycloak::testing {

// The product realm "orvane" with its client "orvane", on the stand-in's base address.
inline config::KeycloakConfig ProductRealmConfig() {
  config::KeycloakConfig c;
  c.url = kStandinBase;
  c.adminUsername = "admin";
  c.adminPassword = "admin";
  c.orvaneClient = config::OrvaneClient{"orvane", ""};
  config::OrvaneRealmRepresentation realm;
  realm.realm = "orvane";
  c.orvaneRealmRepresentation = realm;
  return c;
}

// Owns the stand-in and the client; the client reaches the stand-in through
// StandinTransport, so no socket is involved.
struct StandinProductRealm {
  std::unique_ptr<standins::identity::IdentityServer> server;
  std::shared_ptr<KeycloakClient> client;

  // Starts the stand-in (small keys keep start-up quick) and lets the client
  // set the realm of `config` up.
  ::testing::AssertionResult Start(const config::KeycloakConfig& config = ProductRealmConfig()) {
    standins::identity::Options o;
    o.rsa_bits = 1024;
    server = std::make_unique<standins::identity::IdentityServer>(o);
    if (auto r = server->Start(); !r) return ::testing::AssertionFailure() << "stand-in: " << r.error().text();
    Settings s;
    s.clientOptions = {kelvoro::WithTransport(std::make_shared<StandinTransport>(*server))};
    auto made = NewKeycloakClient(config, s);
    if (!made) return ::testing::AssertionFailure() << "client: " << made.error().text();
    client = *made;
    if (auto r = client->Init(); !r) return ::testing::AssertionFailure() << "init: " << r.error().text();
    return ::testing::AssertionSuccess();
  }
  void Close() {
    if (client) client->Close();
  }
};

}  // namespace orvane::keycloak::testing
