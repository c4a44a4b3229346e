/*
 * Finds the RSA key that verifies a token of one realm. Lookup first refuses issuers that Serves
 * does not accept, then searches the client's key set by kid, and on a miss may drop the cached
 * set and fetch again. The refetch time is shared between callers and guarded by mu_.
 */
#include "internal/infra/keycloak/realm_key_source.h"

#include <algorithm>

#include "pkg/base/gofmt.h"
#include "pkg/http/client.h"

namespace orvane::keycloak {

RealmKeySource::RealmKeySource(std::shared_ptr<kelvoro::Kelvoro> client, std::string realm, Options options)
    : client_(std::move(client)), realm_(std::move(realm)), options_(std::move(options)) {}

bool RealmKeySource::Serves(std::string_view issuer) const {
  if (!options_.issuers.empty()) {
    return std::find(options_.issuers.begin(), options_.issuers.end(), issuer) != options_.issuers.end();
  }
  std::string suffix = "/realms/" + http::PathEscape(realm_);
  return issuer.size() > suffix.size() && issuer.substr(issuer.size() - suffix.size()) == suffix;
}

// The result points into set, so it is valid only while that set lives unchanged.
const kelvoro::CertResponseKey* RealmKeySource::Find(const kelvoro::CertResponse& set, std::string_view kid) {
  if (!set.Keys) return nullptr;
  for (const auto& k : *set.Keys) {
    if (k.Kid && *k.Kid == kid) return &k;
  }
  return nullptr;
}

Result<jwt::RsaPublicKey> RealmKeySource::Lookup(const Context& ctx, std::string_view issuer, std::string_view kid) {
  if (!Serves(issuer)) return Fail(gofmt::Sprintf("token issuer %q is not served by realm %q", issuer, realm_));
  auto set = client_->GetCerts(ctx, realm_);
  if (!set) return Fail(set.error());
  const kelvoro::CertResponseKey* key = Find(*set, kid);
  if (!key) {
    bool refetch = false;
    {
      // The lock covers only the time check, so no caller waits on another's network call. The
      // time is recorded before fetching, so a failed fetch also uses up the interval: with 30
      // seconds, a miss 10 seconds later does not refetch.
      std::lock_guard lock(mu_);
      auto now = std::chrono::steady_clock::now();
      if (last_refetch_ == std::chrono::steady_clock::time_point{} || now - last_refetch_ >= options_.refetch_interval) {
        last_refetch_ = now;
        refetch = true;
      }
    }
    if (refetch) {
      client_->InvalidateCerts(realm_);
      // Assigning set ends the life of the old keys, so key has to be searched for again.
      set = client_->GetCerts(ctx, realm_);
      if (!set) return Fail(set.error());
      key = Find(*set, kid);
    }
  }
  if (!key) return Fail("cannot find a key to decode the token");
  auto public_key = kelvoro::decodePublicKey(key->N.value_or(""), key->E.value_or(""));
  if (!public_key) return Fail(gofmt::Sprintf("could not decode public key: %s", public_key.error().text()));
  return *public_key;
}

}  // namespace orvane::keycloak
