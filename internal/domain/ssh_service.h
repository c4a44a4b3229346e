// SSH public keys of users: table ssh_key_config. The key text is kept
// exactly as submitted (base64 of the submitted authorized_keys text); only
// verification parses it. A key's enabled flag follows its owner's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct SSHKey {
  int64_t Id = 0;  // assigned by the database
  std::string UserID;
  std::string SSHKeyName;
  std::string PublicKeyBase64;
  bool Enabled = false;
  std::optional<types::Time> ExpiredAt;  // none: never expires
  types::Time CreatedAt;
  types::Time UpdatedAt;
};

// The store's operations; the service passes each call through unchanged.
class ISSHRepository {
 public:
  virtual ~ISSHRepository() = default;

  // Inserts the record; the database assigns the id, both times are now.
  virtual Result<void> CreateUserSSHKey(const Context& ctx, const SSHKey& key) = 0;
  // Deletes every key of the user.
  virtual Result<void> DeleteAllUserSSHKey(const Context& ctx, const std::string& userID) = 0;
  // Deletes the user's key of that id; none is no error.
  virtual Result<void> DeleteUserSSHKey(const Context& ctx, const std::string& userID, int64_t sshKeyID) = 0;
  // The user's keys with no expiry or one after now; disabled ones included.
  virtual Result<std::vector<SSHKey>> ListNonExpiredUserSSHKeys(const Context& ctx, const std::string& userID) = 0;
  // Every key of the user.
  virtual Result<std::vector<SSHKey>> ListUserSSHKeys(const Context& ctx, const std::string& userID) = 0;
  // The enabled keys of these users, expired ones included.
  virtual Result<std::vector<SSHKey>> ListUsersSSHKeys(const Context& ctx, const std::vector<std::string>& userIDs) = 0;
  // Sets the name and the key text (each only when not empty) of the user's
  // key of that id; none matching is no error.
  virtual Result<void> UpdateUserSSHKey(const Context& ctx, int64_t sshKeyID, const std::string& userID,
                                        const std::string& sshKeyName, const std::string& pubKeyBase64) = 0;
  // Sets the enabled flag of every key of the user.
  virtual Result<void> UpdateUserSSHKeys(const Context& ctx, const std::string& userID, bool enabled) = 0;
};

class ISSHService : public ISSHRepository {};

}  // namespace orvane::domain
