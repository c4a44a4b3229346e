// The SSH-key service: the store's operations passed through unchanged, and
// the checked writes of a user's own key texts (AddUserSSHKey,
// ChangeUserSSHKey), which refuse texts that hold no valid key, hold a line
// that is no key, or repeat a key the user has already registered.
#pragma once

#include <functional>

#include <memory>

#include "internal/domain/ssh_service.h"
#include "internal/service/member_guard.h"

namespace orvane::service {

// The longest key text a user may submit (bytes before base64): far above a
// file of a few dozen keys and certificates, and its base64 still fits the
// column on every engine.
inline constexpr size_t kMaxSSHKeyTextBytes = 32 * 1024;

class SSHService : public domain::ISSHService {
 public:
  explicit SSHService(std::shared_ptr<domain::ISSHRepository> sshrepo) : sshrepo(std::move(sshrepo)) {}

  Result<void> CreateUserSSHKey(const Context& ctx, const domain::SSHKey& key) override;
  Result<void> DeleteAllUserSSHKey(const Context& ctx, const std::string& userID) override;
  Result<void> DeleteUserSSHKey(const Context& ctx, const std::string& userID, int64_t sshKeyID) override;
  Result<std::vector<domain::SSHKey>> ListNonExpiredUserSSHKeys(const Context& ctx, const std::string& userID) override;
  Result<std::vector<domain::SSHKey>> ListUserSSHKeys(const Context& ctx, const std::string& userID) override;
  Result<std::vector<domain::SSHKey>> ListUsersSSHKeys(const Context& ctx,
                                                       const std::vector<std::string>& userIDs) override;
  Result<void> UpdateUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                const std::string& sshKeyName, const std::string& pubKeyBase64) override;
  Result<void> UpdateUserSSHKeys(const Context& ctx, const std::string& userID, bool enabled) override;
  Result<void> CreateCheckedUserSSHKey(const Context& ctx, const domain::SSHKey& key,
                                       const KeysCheck& check) override;
  Result<void> UpdateCheckedUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                       const std::string& sshKeyName, const std::string& pubKeyBase64,
                                       const KeysCheck& check) override;

  Result<void> AddUserSSHKey(const Context& ctx, const domain::SSHKey& key) override;
  Result<void> ChangeUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                const std::string& sshKeyName, const std::string& pubKeyBase64) override;

  // Serializes the key writes with the other changes of the same user, and
  // refuses new keys for an account that is gone or disabled (see
  // member_guard.h); null in assemblies that serialize nothing.
  std::shared_ptr<const MemberGuard> Guard;

 private:
  Result<void> withLiveUser(const Context& ctx, const std::string& userId,
                            const std::function<Result<void>(const Context&)>& fn) const;

  const std::shared_ptr<domain::ISSHRepository> sshrepo;
};

}  // namespace orvane::service
