/*
 * Logs in as the administrator, keeps the latest answer in an atomic pointer and renews it from a
 * background thread. NewTokenRefresher sets the order: Refresh stores a first token, the lifespan
 * update uses it, and StartTask passes its lifetime to Run, which sleeps and calls Refresh in
 * turn. GetToken reads without a lock; mu_ and cv_ serve only the interruptible sleep.
 */
#include "internal/infra/keycloak/token/token_refresher.h"

#include "internal/infra/log/log.h"

namespace orvane::keycloak::token {

Error MissingTokenError() { return kelvoro::NewAPIError(401, "admin token not found", ""); }

// Integer division: 86400 gives 43200, while 1, 0 or a negative lifetime gives 1.
int64_t RefreshWait(int64_t expires_in) {
  // Half the lifetime; a floor of one second keeps a very short-lived token
  // from turning the task into a busy loop.
  return std::max<int64_t>(expires_in / 2, 1);
}

TokenRefresher::TokenRefresher(std::shared_ptr<kelvoro::Kelvoro> client, std::string admin, std::string password,
                               RefresherOptions options)
    : client_(std::move(client)), admin_(std::move(admin)), password_(std::move(password)), options_(options) {}

TokenRefresher::~TokenRefresher() { Close(); }

Result<kelvoro::JWT> TokenRefresher::Refresh() {
  auto jwt = client_->LoginAdmin(Context::Background(), admin_, password_, realm_);
  if (!jwt) return Fail(jwt.error());
  // Reached only after a successful login, so a failed renewal leaves the previous token in place
  // for GetToken.
  token_.store(std::make_shared<const kelvoro::JWT>(*jwt));
  return *jwt;
}

Result<kelvoro::JWT> TokenRefresher::GetToken() const {
  auto t = token_.load();
  if (!t) return Fail(MissingTokenError());
  return *t;
}

void TokenRefresher::Close() {
  std::call_once(closeOnce_, [this] {
    task_.request_stop();
    cv_.notify_all();
    // Waits for a login already under way, which the stop request does not interrupt. A thread
    // cannot join itself, so a call from the task skips this.
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  });
}

Result<void> TokenRefresher::setMasterRealmDefaultAccessTokenLifespan() {
  auto token = GetToken();
  if (!token) return Fail(token.error());
  // The whole realm is read, changed in three fields and sent back, so its other settings return
  // as they were read.
  auto realm = client_->GetRealm(Context::Background(), token->AccessToken, realm_);
  if (!realm) return Fail(realm.error());
  realm->SetAccessTokenLifespan(options_.master_lifespan_seconds);
  realm->SetSsoSessionIdleTimeout(options_.master_lifespan_seconds);
  realm->SetSsoSessionMaxLifespan(options_.master_lifespan_seconds);
  return client_->UpdateRealm(Context::Background(), token->AccessToken, *realm);
}

void TokenRefresher::StartTask(int64_t expires_in) {
  task_ = std::jthread([this, wait = RefreshWait(expires_in)](std::stop_token stop) { Run(stop, wait); });
}

void TokenRefresher::Run(std::stop_token stop, int64_t first_wait) {
  int64_t wait = first_wait;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      // The constant false predicate sends stray wake-ups back to sleep; only the timeout or a
      // stop request ends the wait, and the check below tells them apart.
      if (cv_.wait_for(lock, stop, std::chrono::seconds(wait), [] { return false; })) return;
    }
    if (stop.stop_requested()) return;
    auto jwt = Refresh();
    if (!jwt) {
      log::Warnf("refresh keycloak token failed: %v", jwt.error());
      wait = 1;
    } else {
      wait = RefreshWait(jwt->ExpiresIn);
    }
  }
}

Result<std::shared_ptr<TokenRefresher>> NewTokenRefresher(std::shared_ptr<kelvoro::Kelvoro> client,
                                                          std::string admin, std::string password,
                                                          RefresherOptions options) {
  auto r = std::make_shared<TokenRefresher>(std::move(client), std::move(admin), std::move(password), options);
  auto first = r->Refresh();
  if (!first) return Fail(first.error());
  if (options.set_master_lifespans) {
    if (auto set = r->setMasterRealmDefaultAccessTokenLifespan(); !set) return Fail(set.error());
  }
  r->StartTask(first->ExpiresIn);
  return r;
}

}  // namespace orvane::keycloak::token
