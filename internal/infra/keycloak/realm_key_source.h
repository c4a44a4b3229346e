// The product realm's published signing keys as a key source of the request
// identity checks: keys come from the realm's key set (cached by the admin
// client for ten minutes); an unknown kid triggers one fresh fetch, at most
// once per `refetch_interval`, so rotated keys are picked up without letting
// callers with made-up kids hammer the identity server.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/infra/keycloak/kelvoro/client.h"
#include "internal/infra/utils/token_verifier.h"

namespace orvane::keycloak {

class RealmKeySource final : public utils::IKeySource {
 public:
  struct Options {
    std::chrono::milliseconds refetch_interval{std::chrono::seconds(30)};
    // Issuers accepted; empty: any issuer whose path ends in /realms/<realm>.
    std::vector<std::string> issuers;
  };

  RealmKeySource(std::shared_ptr<kelvoro::Kelvoro> client, std::string realm, Options options);
  RealmKeySource(std::shared_ptr<kelvoro::Kelvoro> client, std::string realm)
      : RealmKeySource(std::move(client), std::move(realm), Options{}) {}

  Result<jwt::RsaPublicKey> Lookup(const Context& ctx, std::string_view issuer, std::string_view kid) override;

 private:
  bool Serves(std::string_view issuer) const;
  static const kelvoro::CertResponseKey* Find(const kelvoro::CertResponse& set, std::string_view kid);

  std::shared_ptr<kelvoro::Kelvoro> client_;
  std::string realm_;
  Options options_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point last_refetch_{};
};

}  // namespace orvane::keycloak
