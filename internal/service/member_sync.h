// The periodic comparison of the platform's member records with the identity
// server's users and groups: it catches the deletions, disables and enables
// that no event reported (a listener that was down, an event that was lost).
//
// Each run, under the distributed lock kMemberSyncLockName so that one API
// server at a time compares:
//   1. reads every user and every group of the product realm, page by page;
//      a failed page ends the run (nothing is removed on a partial read);
//   2. reads the member ids the platform's tables hold;
//   3. for each user id held that the listing lacks, asks for that user
//      by id, and only the identity server's 404 makes it deleted (another
//      error leaves it for the next run): MemberCleanup::UserDeleted; the
//      same for groups;
//   4. for each disabled user holding an enabled token or key:
//      MemberCleanup::UserDisabled; for each enabled user holding a
//      disabled one (enabled again there): MemberCleanup::UserEnabled;
//   5. bindings without an id under a name that no user (or group) of the
//      listing carries: MemberCleanup::UnkeyedBindingsLeft.
// A failed run is logged and the next one comes after the interval. Stop
// ends a run at its next step (between two pages of the listing, between
// two members): what it has not reached waits for the next run of any API
// server, and a run ended while it lists removes nothing.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "internal/domain/distributed_lock.h"
#include "internal/domain/member_records.h"
#include "internal/infra/keycloak/keycloak_interface.h"
#include "internal/service/member_cleanup.h"

namespace orvane::service {

inline constexpr char kMemberSyncLockName[] = "MEMBER_SYNC";

// What one run found and did.
struct MemberSyncReport {
  int UsersDeleted = 0;
  int UsersDisabled = 0;
  int UsersEnabled = 0;
  int GroupsDeleted = 0;
  int UnkeyedBindingsRemoved = 0;
  int Unconfirmed = 0;  // missing from the listing, but not confirmed gone
};

class MemberSync {
 public:
  static constexpr std::chrono::seconds kDefaultInterval{60};
  static constexpr int64_t kPageSize = 500;

  // `lock` may be null (one process, tests). An interval of zero or less is
  // the default; so is a page size of zero or less.
  MemberSync(std::shared_ptr<keycloak::KeycloakInterface> identity,
             std::shared_ptr<domain::IMemberRecordsRepository> records, std::shared_ptr<MemberCleanup> cleanup,
             std::shared_ptr<domain::IDistributedLockService> lock, std::chrono::milliseconds interval,
             int64_t pageSize = kPageSize);
  ~MemberSync();

  // One comparison, now, on the caller's task; it ends at its next step
  // once `ctx` is done.
  Result<MemberSyncReport> RunOnce(const Context& ctx);

  // Runs a comparison every interval on a task of its own until Stop (or
  // destruction); the first after one interval. Stop ends a running
  // comparison at its next step and waits for it.
  void Start();
  void Stop();

 private:
  Result<MemberSyncReport> compare(const Context& ctx);
  void loop(std::stop_token stop);

  std::shared_ptr<keycloak::KeycloakInterface> identity_;
  std::shared_ptr<domain::IMemberRecordsRepository> records_;
  std::shared_ptr<MemberCleanup> cleanup_;
  std::shared_ptr<domain::IDistributedLockService> lock_;
  std::chrono::milliseconds interval_;
  int64_t pageSize_;
  std::jthread task_;
};

}  // namespace orvane::service
