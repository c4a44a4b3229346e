// The contract of the user API's member changes that run whole under the
// member's lock (a delete, an update with the tokens and keys following the
// account), with the records they answer and the refusal of a write that only
// an enabled account may make. The service side implements it; the user API
// only calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/user.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// One step of a member change that failed; the other steps ran.
struct MemberStepFailure {
  std::string step;  // "access tokens", "account", "SSH keys", ...
  Error error;
  bool internal = false;  // a store of ours failed (not the request)
};
using MemberStepFailures = std::vector<MemberStepFailure>;

// The fields of the user API's update: the texts the request named are
// written (empty ones included), the others kept; the flag always is.
struct UserAccountFields {
  std::optional<std::string> email, description, firstname, lastname;
  bool enabled = true;

  // Whether the update would change any of the account's texts.
  bool ChangesProfileOf(const User& user) const;
};

// What a member change may veto the account with, as read under the lock.
using MemberRefusal = std::function<Result<void>(const User&)>;

class IMemberLifeService {
 public:
  virtual ~IMemberLifeService() = default;
  // The user API's delete of account `id`. The account is read under the
  // lock first: an unknown (or already deleted) id gives that error and
  // changes nothing; `refuse` may veto the account as read (the configured
  // administrator). Otherwise the failed steps, empty when all went.
  virtual Result<MemberStepFailures> DeleteUser(const Context& ctx, const std::string& id,
                                                const MemberRefusal& refuse) = 0;
  // The user API's update of account `id`: the account is written first,
  // and an account write that fails is the error itself, with the tokens
  // and keys left as they were. Then disabling disables the tokens and the
  // keys, each step run even when the other failed; enabling enables them
  // and stops at the first failure (the one failure listed). `refuse` as
  // for DeleteUser, checked for every update against the account as read
  // under the lock.
  virtual Result<MemberStepFailures> UpdateUser(const Context& ctx, const std::string& id,
                                                const UserAccountFields& fields, const MemberRefusal& refuse) = 0;
};

// "user is disabled": a write that only an enabled account may make, refused
// under the member's lock.
const Error& ErrMemberDisabled();

}  // namespace orvane::domain
