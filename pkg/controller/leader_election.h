// Leader election on a coordination.k8s.io/v1 Lease: a candidate takes the
// lease when it is free or its holder has not renewed it within the lease
// duration, renews it every retry period, gives leadership up when it could
// not renew within the renew deadline, and releases the lease on stop so a
// successor need not wait for it to expire. Leadership given up ends the
// leading task and waits for it before Run returns, so the caller can
// campaign again with nothing of the old term still running.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "pkg/base/result.h"
#include "pkg/kube/resource_client.h"

namespace orvane::controller {

struct LeaderElectionConfig {
  std::string lock_name;
  std::string lock_namespace;
  std::string identity;
  std::chrono::milliseconds lease_duration{15000};
  std::chrono::milliseconds renew_deadline{10000};
  std::chrono::milliseconds retry_period{2000};
  bool release_on_cancel = true;
};

struct LeaderCallbacks {
  // Runs on a task of its own while leading; its token fires when leadership ends.
  std::function<void(std::stop_token)> on_started_leading;
  std::function<void()> on_stopped_leading;
  std::function<void(const std::string& identity)> on_new_leader;
};

class LeaderElector {
 public:
  // `leases`: a client of Lease objects in the lock namespace.
  LeaderElector(kube::ResourceClient leases, LeaderElectionConfig config, LeaderCallbacks callbacks);

  // Campaigns until leading, then renews until `stop` or a failed renewal.
  // Returns true when it ended because of `stop`, false when leadership was
  // lost (the lease taken by another, deleted and re-made by another, or not
  // renewed within the renew deadline: the API away, the process stalled).
  bool Run(std::stop_token stop);
  bool IsLeader() const { return leading_.load(); }
  // True when the last campaign attempt reached the API and found another
  // candidate holding a live lease: this one stands by, as it should.
  bool StandingBy() const { return standing_by_.load(); }
  std::string Leader() const;

  // One attempt to take or keep the lease.
  Result<bool> TryAcquireOrRenew();
  // Gives the lease up if this candidate holds it.
  Result<void> Release();

 private:
  kube::ResourceClient leases_;
  LeaderElectionConfig cfg_;
  LeaderCallbacks callbacks_;
  std::atomic<bool> leading_{false};
  std::atomic<bool> standing_by_{false};

  mutable std::mutex mu_;
  std::string observed_holder_;
  std::string observed_renew_;
  std::chrono::steady_clock::time_point observed_time_{};
  std::chrono::milliseconds observed_duration_{0};
};

// Lease time stamps: RFC 3339 in UTC with microseconds.
std::string FormatMicroTime(std::chrono::system_clock::time_point t);

}  // namespace orvane::controller
