/*
 * Takes, renews and releases a Lease through the Kubernetes API, one read-then-write attempt at a
 * time. Run calls TryAcquireOrRenew every retry period, first until it returns true and then to
 * keep the term alive, while the leading callback works on its own thread. Each attempt compares
 * the fetched record with the observed_ fields, guarded by mu_, which remember what was last seen
 * and when on the local monotonic clock. The atomics let other threads ask for the state without
 * taking that lock.
 */
#include "pkg/controller/leader_election.h"

#include <condition_variable>
#include <ctime>
#include <thread>

#include "pkg/base/gofmt.h"
#include "pkg/klog/klog.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller {

namespace {

// The predicate is constantly false, so the wait ends only by timeout or by stop. A false result
// means stop was requested, and callers leave their loop on it.
bool Sleep(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

std::string Str(const nlohmann::json& spec, const char* k) {
  auto it = spec.find(k);
  return it != spec.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Splits microseconds into whole seconds for strftime and a six-digit remainder: 1500000 after the
// epoch gives 1970-01-01T00:00:01.500000Z.
std::string FormatMicroTime(std::chrono::system_clock::time_point t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return gofmt::Sprintf("%s.%06dZ", std::string(buf), static_cast<int>(us % 1000000));
}

LeaderElector::LeaderElector(kube::ResourceClient leases, LeaderElectionConfig config, LeaderCallbacks callbacks)
    : leases_(std::move(leases)), cfg_(std::move(config)), callbacks_(std::move(callbacks)) {}

std::string LeaderElector::Leader() const {
  std::lock_guard lock(mu_);
  return observed_holder_;
}

// True means this candidate holds the lease, false that another holds a live one, and an error
// that an API call failed. Run depends on the difference: during a term it gives up at once on
// false but tolerates errors until the renew deadline.
Result<bool> LeaderElector::TryAcquireOrRenew() {
  // One timeout covers both the read and the write. The context is independent of Run's stop
  // token, so a stop waits for an attempt already under way.
  auto ctx = Context::Background().WithTimeout(cfg_.retry_period);
  auto now = std::chrono::system_clock::now();
  // Whole seconds, rounded down but at least 1: 15000 ms gives 15, 500 ms gives 1. The Lease API
  // accepts no zero duration.
  int64_t duration_s = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(cfg_.lease_duration).count());
  auto current = leases_.Get(ctx, cfg_.lock_name);
  if (!current) {
    if (!kube::IsNotFound(current.error())) return Fail(current.error());
    {
      // A lease deleted while another held it: that holder may still lead
      // until its lease would have run out, so wait as if it were there.
      std::lock_guard lock(mu_);
      if (!observed_holder_.empty() && observed_holder_ != cfg_.identity &&
          observed_time_ + observed_duration_ > std::chrono::steady_clock::now()) {
        return false;
      }
    }
    kube::Object lease{{"metadata", {{"name", cfg_.lock_name}, {"namespace", cfg_.lock_namespace}}},
                       {"spec",
                        {{"holderIdentity", cfg_.identity},
                         {"leaseDurationSeconds", duration_s},
                         {"acquireTime", FormatMicroTime(now)},
                         {"renewTime", FormatMicroTime(now)},
                         {"leaseTransitions", 0}}}};
    auto created = leases_.Create(ctx, lease);
    if (!created) return Fail(created.error());
    std::lock_guard lock(mu_);
    observed_holder_ = cfg_.identity;
    observed_renew_ = FormatMicroTime(now);
    observed_time_ = std::chrono::steady_clock::now();
    observed_duration_ = cfg_.lease_duration;
    return true;
  }
  // Editing a copy of the fetched object keeps its resourceVersion, so the API server refuses the
  // Update if another candidate wrote in between.
  kube::Object lease = *current;
  if (!lease.contains("spec") || !lease["spec"].is_object()) lease["spec"] = nlohmann::json::object();
  auto& spec = lease["spec"];
  std::string holder = Str(spec, "holderIdentity");
  std::string renew = Str(spec, "renewTime");
  auto mono_now = std::chrono::steady_clock::now();
  std::chrono::milliseconds held_for = cfg_.lease_duration;
  if (spec.contains("leaseDurationSeconds") && spec["leaseDurationSeconds"].is_number_integer()) {
    held_for = std::chrono::seconds(spec["leaseDurationSeconds"].get<int64_t>());
  }
  {
    // Expiry is judged by our own clock: from when we last saw the record change.
    std::lock_guard lock(mu_);
    // A changed holder or renewTime restarts the wait; an unchanged record keeps the old
    // observed_time_. With a 15 s lease, a candidate that first sees a foreign holder must see the
    // same record for 15 s before it takes over, however old renewTime is. The clocks of different
    // machines are thus not compared.
    if (holder != observed_holder_ || renew != observed_renew_) {
      // The callback runs with mu_ held, so it must not call Leader(), which takes the same mutex.
      if (holder != observed_holder_ && callbacks_.on_new_leader && !holder.empty()) callbacks_.on_new_leader(holder);
      observed_holder_ = holder;
      observed_renew_ = renew;
      observed_time_ = mono_now;
    }
    observed_duration_ = held_for;
    bool mine = holder == cfg_.identity;
    if (!holder.empty() && !mine && observed_time_ + held_for > mono_now) return false;
  }
  int64_t transitions = spec.value("leaseTransitions", 0);
  if (holder != cfg_.identity) {
    spec["acquireTime"] = FormatMicroTime(now);
    // Counts changes of holder: a lease with no holder and a count of 0 stays at 0, while a
    // released one at 3 goes to 4. A renewal by the same holder leaves the count and acquireTime
    // alone.
    spec["leaseTransitions"] = holder.empty() && transitions == 0 ? transitions : transitions + 1;
  }
  spec["holderIdentity"] = cfg_.identity;
  spec["leaseDurationSeconds"] = duration_s;
  spec["renewTime"] = FormatMicroTime(now);
  auto updated = leases_.Update(ctx, lease);
  if (!updated) return Fail(updated.error());
  std::lock_guard lock(mu_);
  observed_holder_ = cfg_.identity;
  observed_renew_ = Str((*updated)["spec"], "renewTime");
  observed_time_ = std::chrono::steady_clock::now();
  return true;
}

Result<void> LeaderElector::Release() {
  // A fresh context, since Run calls this after stop was requested and the write must still go
  // out.
  auto ctx = Context::Background().WithTimeout(cfg_.retry_period);
  auto current = leases_.Get(ctx, cfg_.lock_name);
  if (!current) return Fail(current.error());
  kube::Object lease = *current;
  if (Str(lease["spec"], "holderIdentity") != cfg_.identity) return Ok();
  auto now = FormatMicroTime(std::chrono::system_clock::now());
  // An empty holder skips the expiry test in TryAcquireOrRenew, so the next candidate to look can
  // take the lease at once.
  lease["spec"]["holderIdentity"] = "";
  lease["spec"]["leaseDurationSeconds"] = 1;
  lease["spec"]["renewTime"] = now;
  lease["spec"]["acquireTime"] = now;
  auto updated = leases_.Update(ctx, lease);
  if (!updated) return Fail(updated.error());
  return Ok();
}

bool LeaderElector::Run(std::stop_token stop) {
  // Campaign.
  while (!stop.stop_requested()) {
    auto r = TryAcquireOrRenew();
    standing_by_.store(r && !*r);
    if (r && *r) break;
    if (!r) klog::Error(gofmt::Sprintf("error retrieving resource lock %s/%s: %v", cfg_.lock_namespace, cfg_.lock_name, r.error()));
    if (!Sleep(stop, cfg_.retry_period)) return true;
  }
  if (stop.stop_requested()) return true;
  klog::Info(gofmt::Sprintf("successfully acquired lease %s/%s", cfg_.lock_namespace, cfg_.lock_name));
  leading_.store(true);
  std::stop_source leading;
  std::jthread work;
  if (callbacks_.on_started_leading) {
    work = std::jthread([cb = callbacks_.on_started_leading, tok = leading.get_token()] { cb(tok); });
  }
  // Renew.
  bool stopped = false;
  auto last_renew = std::chrono::steady_clock::now();
  while (true) {
    if (!Sleep(stop, cfg_.retry_period)) {
      stopped = true;
      break;
    }
    if (std::chrono::steady_clock::now() - last_renew >= cfg_.renew_deadline) {
      // The process did not run for a while (stopped, swapped out): the
      // lease may be another's by now, and this term is over either way.
      klog::Error(gofmt::Sprintf("failed to renew lease %s/%s: the last renewal is older than the renew deadline",
                                 cfg_.lock_namespace, cfg_.lock_name));
      break;
    }
    auto r = TryAcquireOrRenew();
    if (r && *r) {
      last_renew = std::chrono::steady_clock::now();
      continue;
    }
    if (!r) klog::Error(gofmt::Sprintf("failed to renew lease %s/%s: %v", cfg_.lock_namespace, cfg_.lock_name, r.error()));
    // Errors alone are retried until renew_deadline has passed since the last success. With a 2 s
    // retry, a 10 s deadline and calls that fail at once, the attempts at 2, 4, 6 and 8 s fail and
    // the check before the next attempt ends the term at 10 s.
    if (std::chrono::steady_clock::now() - last_renew >= cfg_.renew_deadline || (r && !*r)) {
      klog::Error(gofmt::Sprintf("failed to renew lease %s/%s: timed out waiting for the condition",
                                 cfg_.lock_namespace, cfg_.lock_name));
      break;
    }
  }
  // Stop the work, wait for it, and only then release: freeing the lease earlier would let a
  // successor start while this term's tasks still run. The callback must therefore return when its
  // token fires, or Run hangs here.
  leading.request_stop();
  if (work.joinable()) work.join();
  leading_.store(false);
  standing_by_.store(false);
  // A lost term is not released, since the lease may already belong to another.
  if (stopped && cfg_.release_on_cancel) {
    if (auto r = Release(); !r) klog::Error(gofmt::Sprintf("failed to release lock: %v", r.error()));
  }
  if (callbacks_.on_stopped_leading) callbacks_.on_stopped_leading();
  return stopped;
}

}  // namespace orvane::controller
