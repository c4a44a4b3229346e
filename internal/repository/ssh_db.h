// The SSH-key store over table ssh_key_config, with the lock rows of
// ssh_key_owners that serialize the checked writes of one user's keys.
#pragma once

#include <memory>

#include "internal/domain/ssh_service.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

// Holds no keys or other state between calls, only the database handle, from which each call takes
// its own session or transaction. Success of an update or delete does not mean that a row was
// changed: an id that is unknown or belongs to another user is no error.
class SSHDBRepository : public domain::ISSHRepository {
 public:
  explicit SSHDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<void> CreateUserSSHKey(const Context& ctx, const domain::SSHKey& key) override;
  Result<void> DeleteAllUserSSHKey(const Context& ctx, const std::string& userID) override;
  Result<void> DeleteUserSSHKey(const Context& ctx, const std::string& userID, int64_t sshKeyID) override;
  Result<std::vector<domain::SSHKey>> ListNonExpiredUserSSHKeys(const Context& ctx, const std::string& userID) override;
  Result<std::vector<domain::SSHKey>> ListUserSSHKeys(const Context& ctx, const std::string& userID) override;
  // Filters on the enabled flag and not on expiry, the reverse of ListNonExpiredUserSSHKeys.
  Result<std::vector<domain::SSHKey>> ListUsersSSHKeys(const Context& ctx,
                                                       const std::vector<std::string>& userIDs) override;
  Result<void> UpdateUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                const std::string& sshKeyName, const std::string& pubKeyBase64) override;
  Result<void> UpdateUserSSHKeys(const Context& ctx, const std::string& userID, bool enabled) override;
  // The check gets the owner's stored keys and refuses by returning an error. It runs while the
  // owner's lock is held, so a slow check holds up that user's other checked writes.
  Result<void> CreateCheckedUserSSHKey(const Context& ctx, const domain::SSHKey& key,
                                       const KeysCheck& check) override;
  Result<void> UpdateCheckedUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                       const std::string& sshKeyName, const std::string& pubKeyBase64,
                                       const KeysCheck& check) override;

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
