// The admin session: logs in to realm "master" as the configured
// administrator and keeps a current admin token, renewed by a background task
// at half of each token's lifetime (every second after a failed renewal).
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/infra/keycloak/kelvoro/client.h"
#include "pkg/base/result.h"

namespace orvane::keycloak::token {

struct RefresherOptions {
  // At every session start the master realm's access-token, idle and maximum
  // session lifespans are set to `master_lifespan_seconds`, as deployments
  // expect; switch off to leave the master realm as the operator set it.
  bool set_master_lifespans = true;
  int64_t master_lifespan_seconds = 86400;
};

// The error of an operation that finds no stored admin token (code 401, but
// without a status line, so it is never retried).
Error MissingTokenError();

class TokenRefresher {
 public:
  TokenRefresher(std::shared_ptr<kelvoro::Kelvoro> client, std::string admin, std::string password,
                 RefresherOptions options);
  ~TokenRefresher();
  TokenRefresher(const TokenRefresher&) = delete;
  TokenRefresher& operator=(const TokenRefresher&) = delete;

  // One admin login; on success the answer replaces the stored one.
  Result<kelvoro::JWT> Refresh();
  // A copy of the stored answer, or MissingTokenError().
  Result<kelvoro::JWT> GetToken() const;
  // Stops the refresh task; later calls do nothing.
  void Close();

  Result<void> setMasterRealmDefaultAccessTokenLifespan();
  void StartTask(int64_t expires_in);

 private:
  void Run(std::stop_token stop, int64_t first_wait);

  std::shared_ptr<kelvoro::Kelvoro> client_;
  std::string admin_, password_;
  const std::string realm_ = "master";
  RefresherOptions options_;
  std::atomic<std::shared_ptr<const kelvoro::JWT>> token_;
  std::once_flag closeOnce_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread task_;
};

// Logs in, applies the master-realm lifespans, then starts the refresh task.
// The first failure is returned and no task is left running.
Result<std::shared_ptr<TokenRefresher>> NewTokenRefresher(std::shared_ptr<kelvoro::Kelvoro> client,
                                                          std::string admin, std::string password,
                                                          RefresherOptions options = {});

// Seconds to wait before the next scheduled login: half the lifetime, whole
// seconds, never below one second.
int64_t RefreshWait(int64_t expires_in);

}  // namespace orvane::keycloak::token
